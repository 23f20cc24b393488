/**
 * Trovik: start commands from Java with their standard streams on pipes, and interrupt them with a real Ctrl-C
 * (Linux and Windows), terminate them with all their descendants, and wait for their exit codes.
 *
 * <p>{@link velmar.utils.trovik.TrovikBuilder} starts a command; the {@link velmar.utils.trovik.Trovik} it returns
 * is a {@link java.lang.Process} with one method more, {@link velmar.utils.trovik.Trovik#interrupt()}. The natives
 * come inside {@code trovik.jar} for linux-x86_64, windows-x86 and windows-x86_64 and are extracted at first use
 * into the user's cache folder; the system property {@code trovik.library.path} names an installed copy instead.
 *
 * <pre>{@code
 * import velmar.utils.trovik.Trovik;
 * import velmar.utils.trovik.TrovikBuilder;
 *
 * TrovikBuilder builder = new TrovikBuilder("python3", "-c",
 *         "import time\n"
 *       + "try:\n"
 *       + "    time.sleep(60)\n"
 *       + "except KeyboardInterrupt:\n"
 *       + "    print('cleaned up')\n");
 * builder.environment().put("PYTHONUNBUFFERED", "1");
 * Trovik p = builder.start();
 * p.getOutputStream().close();               // no input
 * Thread.sleep(500);
 * boolean delivered = p.interrupt();         // Ctrl-C, as if typed at the command's console
 * String out = new String(p.getInputStream().readAllBytes());   // "cleaned up\n"
 * int code = p.waitFor();                    // 0: the command handled it
 * p.getInputStream().close();
 * p.getErrorStream().close();
 * }</pre>
 *
 * <p>Differences from {@link java.lang.ProcessBuilder} worth knowing: {@code pid()} and {@code toHandle()} are
 * not supported (the library knows a process by its serial); {@code destroy()} and {@code destroyForcibly()} are
 * one request, which ends the whole tree of the command; the command line is limited to 1024 bytes and the
 * environment to 4096; the streams are not buffered. The package {@code velmar.utils.trovik.tool} holds the jar's
 * command-line tool ({@code java -jar trovik.jar --help}).
 */
package velmar.utils.trovik;
