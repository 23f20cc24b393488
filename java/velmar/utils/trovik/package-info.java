/**
 * Trovik: start commands from Java with their standard streams on pipes, and interrupt them with a real Ctrl-C
 * (Linux and Windows), terminate them with all their descendants, and wait for their exit codes.
 *
 * <p>{@link velmar.utils.trovik.TrovikBuilder} starts a command; the {@link velmar.utils.trovik.Trovik} it returns
 * is a {@link java.lang.Process} with one method more, {@link velmar.utils.trovik.Trovik#interrupt()}. The natives
 * come inside {@code trovik.jar} for linux-x86_64, linux-aarch64, windows-x86 and windows-x86_64 and are extracted at first use
 * into the user's cache folder; the system property {@code trovik.library.path} names an installed copy instead.
 *
 * <p>System properties of the natives loader:
 * <ul>
 * <li>{@code trovik.cache.dir}: the folder to extract into, instead of {@code $XDG_CACHE_HOME/trovik} or
 * {@code ~/.cache/trovik} ({@code %LOCALAPPDATA%	rovik} on Windows). On Linux every folder from {@code /} down
 * to it must be this user's (or root's, above it) and writable by no other user unless sticky and root's; a
 * folder that is not, or that cannot be written or executed from, is refused by name and a fresh private folder
 * under {@code java.io.tmpdir} is used instead, removed at the JVM's exit.</li>
 * <li>{@code trovik.library.path}: a folder holding an installed library with its console helper, used as it
 * is (and so, on Linux, only where no other user can change it).</li>
 * <li>{@code trovik.debug=true}: logs what the loader did through {@link java.lang.System.Logger} (logger
 * {@code velmar.utils.trovik}).</li>
 * </ul>
 * A failure to load raises {@link java.lang.UnsatisfiedLinkError} from the first use of the classes, with a
 * message that names each place tried and why it failed, or what this system lacks (glibc 2.17 and Linux 3.10 at
 * the least; musl is not supported). Classes loaded again by a further class loader get their own copy of the
 * library.
 *
 * <p>Maven coordinates: {@code velmar.utils:trovik}; the jar is the module {@code velmar.utils.trovik}, which
 * exports this package alone. JDK 22 and later restrict the natives' load: start the JVM with
 * {@code --enable-native-access=ALL-UNNAMED} (class path) or {@code --enable-native-access=velmar.utils.trovik}
 * (module path), or JDK 24 and later warn, and refuse with the flag named under
 * {@code --illegal-native-access=deny}.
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
 * <p>Under a SecurityManager (up to JDK 23), a start asks the caller exactly what
 * {@link java.lang.ProcessBuilder#start()} asks ({@code FilePermission} "execute" on the program, the rights to
 * open its redirect files); the loader and the program's lookup run on the rights of the library's own code, which
 * the policy must grant.
 *
 * <h2 id="not-done">What Trovik does not do that ProcessBuilder does</h2>
 * The native contract of the library sets these limits; everything else behaves as {@link java.lang.ProcessBuilder}
 * and {@link java.lang.Process} do (messages, exceptions, streams), or is listed at the method that differs.
 * <ul>
 * <li>No {@code startPipeline}: commands cannot be joined pipe to pipe; read one's output and write it to the
 * next, or run a shell.</li>
 * <li>No process id: {@code pid()}, {@code toHandle()}, {@code info()}, {@code children()} and
 * {@code descendants()} throw {@link java.lang.UnsupportedOperationException}; the library knows a process by its
 * serial ({@link velmar.utils.trovik.Trovik#serial()}). Only
 * {@link velmar.utils.trovik.TrovikBuilder#startDetached()} gives an operating-system id.</li>
 * <li>A command line of at most 1024 bytes, the console helper's part of about 100 bytes included, and an
 * environment of at most 4096 bytes; a start over either fails with an {@link java.io.IOException} that says
 * so.</li>
 * <li>At most 100 commands started through the helper at a time; the next start fails with "Too many
 * processes" until one has ended.</li>
 * <li>No {@code available()} of the pipe: {@code available()} counts only the bytes that the stream itself holds.</li>
 * <li>One terminate request: {@code destroy()} and {@code destroyForcibly()} make the same request, which ends the
 * command and all its descendants (on Linux SIGTERM to its process group and the helper's children, then SIGKILL
 * after a short grace to every descendant, also those that left the group; on Windows its job is terminated).</li>
 * <li>A redirect to or from a file is a copy made by a thread of the library: the command sees a pipe, not the
 * file (it cannot seek, lock or size it). {@code INHERIT} gives the command the JVM's own descriptors, but on
 * Windows a console's handle is copied the same way. {@link velmar.utils.trovik.TrovikBuilder} says exactly how that
 * differs.</li>
 * <li>On Linux the command's {@code argv[0]} is the path of the program that the library found (the JDK keeps the
 * word as given).</li>
 * </ul>
 *
 * <p>The package {@code velmar.utils.trovik.tool} holds the jar's command-line tool
 * ({@code java -jar trovik.jar --help}).
 */
package velmar.utils.trovik;
