package velmar.utils.trovik;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.TreeMap;

/**
 * Starts commands through the Trovik library, in the manner of {@link ProcessBuilder}: set the command words, and
 * optionally the environment and the working directory, then {@link #start()} as often as needed.
 *
 * <pre>{@code
 * Trovik p = new TrovikBuilder("ping", "-c", "100", "localhost").start();
 * Thread.sleep(1000);
 * p.interrupt();                 // Ctrl-C: ping prints its summary and ends
 * String summary = new String(p.getInputStream().readAllBytes());
 * int code = p.waitFor();
 * }</pre>
 *
 * <p><b>Words.</b> Each word reaches the command's {@code argv} unchanged, blanks, tabs, double quotes,
 * backslashes and empty words included: the builder quotes words by the Windows C runtime's rules, which the
 * library's splitting follows on every platform. A word that contains NUL is refused with
 * {@link IllegalArgumentException}, an empty command with {@link IndexOutOfBoundsException}, both before anything
 * is launched. The first word names the program; on Linux a word without a slash is looked up in the JVM's
 * {@code PATH}.
 *
 * <p><b>Environment.</b> By default the command inherits the JVM's environment. {@link #environment()} gives a
 * modifiable copy of it; once it has been called, the command gets exactly the map's entries (an empty map gives
 * an empty environment). {@link #inheritEnvironment()} goes back to inheriting.
 *
 * <p><b>Limits and failures.</b> The library limits the command line to 1024 bytes, its helper's part of about
 * 100 bytes included, and the environment to 4096 bytes. {@link #start()} and {@link #startDetached()} report a
 * line or an environment over the limit, a program that cannot be started, and every other failure of the
 * launch as {@link IOException} whose message begins with "Cannot run program"; the library's own exception is
 * its cause. The limits count the bytes of the JVM's modified UTF-8 form of the words and entries: one to three
 * bytes for a character of the Basic Multilingual Plane, six for one beyond it.
 *
 * <p><b>Characters.</b> Words, environment entries and the directory reach the command as the characters they
 * hold, whatever the platform's default charset: on Linux in UTF-8 (a lone surrogate, which UTF-8 cannot carry,
 * becomes {@code '?'}, as with {@link ProcessBuilder}); on Windows in UTF-16 through the system's wide calls,
 * whatever the ANSI code page, so the command sees them through its own wide API ({@code wmain},
 * {@code GetCommandLineW}), while a program that reads the narrow form gets them in its ANSI code page.
 *
 * <p>A builder is not thread-safe; the processes it starts are independent of it.
 */
public final class TrovikBuilder {
    private List<String> command;
    private Map<String, String> environment; // null: inherit the JVM's
    private File directory;

    /**
     * A builder for the given command words.
     *
     * @param command the program, then its arguments
     */
    public TrovikBuilder(String... command) {
        command(command);
    }

    /**
     * A builder for the given command words; the list is used as it is, not copied, as in ProcessBuilder.
     *
     * @param command the program, then its arguments
     */
    public TrovikBuilder(List<String> command) {
        command(command);
    }

    /**
     * Sets the command words; the list is used as it is.
     *
     * @param command the program, then its arguments
     * @return this builder
     */
    public TrovikBuilder command(List<String> command) {
        this.command = Objects.requireNonNull(command, "command");
        return this;
    }

    /**
     * Sets the command words.
     *
     * @param command the program, then its arguments
     * @return this builder
     */
    public TrovikBuilder command(String... command) {
        this.command = new ArrayList<>(Arrays.asList(command));
        return this;
    }

    /**
     * The command words.
     *
     * @return the modifiable list of words that {@link #start()} uses
     */
    public List<String> command() {
        return command;
    }

    /**
     * The environment for the commands started from now on: at the first call a modifiable copy of the JVM's
     * environment, after which the commands get exactly the map's entries. On Windows names are compared without
     * regard to case. Names must be non-empty and hold no '='; names and values must not hold NUL; the checks run
     * at {@link #start()}.
     *
     * @return the modifiable environment map
     */
    public Map<String, String> environment() {
        if (environment == null) {
            environment = NativeLibrary.runningOnWindows() ? new TreeMap<>(String.CASE_INSENSITIVE_ORDER)
                    : new HashMap<>();
            environment.putAll(System.getenv());
        }
        return environment;
    }

    /**
     * Lets the commands started from now on inherit the JVM's environment again, as a new builder does.
     *
     * @return this builder
     */
    public TrovikBuilder inheritEnvironment() {
        environment = null;
        return this;
    }

    /**
     * The working directory.
     *
     * @return the directory, or null for the JVM's current directory
     */
    public File directory() {
        return directory;
    }

    /**
     * Sets the working directory.
     *
     * @param directory the directory, or null for the JVM's current directory
     * @return this builder
     */
    public TrovikBuilder directory(File directory) {
        this.directory = directory;
        return this;
    }

    /**
     * Starts the command through the console helper, with its standard streams on pipes. Returns once the
     * command runs.
     *
     * @return the running process
     * @throws IOException               when the command cannot be started (see the class description)
     * @throws IndexOutOfBoundsException when the command is empty
     * @throws IllegalArgumentException  when a word, an environment entry or the directory holds NUL, or a name is
     *                                   invalid
     * @throws NullPointerException      when a word, name or value is null
     */
    public Trovik start() throws IOException {
        String[] words = checkedWords();
        String[] envp = CommandLine.environmentEntries(environment, NativeLibrary.runningOnWindows());
        return Trovik.launch(words, envp, directoryPath(), command.get(0));
    }

    /**
     * Starts the command directly, in a new console of its own (on Linux: in a new session, outside the JVM's
     * process group, with the JVM's standard streams), without pipes and without the console helper. The
     * library keeps nothing of it: it cannot be interrupted, terminated or waited for through Trovik.
     *
     * @return the operating system's process id of the command
     * @throws IOException when the command cannot be started; the other exceptions are those of {@link #start()}
     */
    public long startDetached() throws IOException {
        String[] words = checkedWords();
        String[] envp = CommandLine.environmentEntries(environment, NativeLibrary.runningOnWindows());
        return Trovik.launchDetached(words, envp, directoryPath(), command.get(0));
    }

    private String[] checkedWords() {
        if (command.isEmpty()) {
            throw new IndexOutOfBoundsException("the command is empty");
        }
        return CommandLine.quoteAll(command);
    }

    private String directoryPath() {
        if (directory == null) {
            return null;
        }
        String path = directory.getPath();
        if (path.indexOf('\0') >= 0) {
            throw new IllegalArgumentException("the directory contains NUL: " + CommandLine.printable(path));
        }
        return path;
    }
}
