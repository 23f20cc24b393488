package velmar.utils.trovik;

import java.io.File;
import java.io.IOException;
import java.lang.ProcessBuilder.Redirect;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Objects;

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
 * is launched.
 *
 * <p><b>The program.</b> On Linux the builder finds the program as {@code ProcessBuilder} does, before the
 * launch: a word with a '/' is that path, relative to the working directory given here; a word without one is
 * searched in the JVM's {@code PATH} (not in the {@code PATH} of {@link #environment()}), whose empty and relative
 * entries count from the working directory. The command line then carries the path found, so the command's
 * {@code argv[0]} is that path. On Windows the word goes to the console helper as it stands, and the helper's
 * {@code CreateProcess} finds the program by that call's rules: ".exe" appended to a name without an extension,
 * and a name without a path searched in the helper's folder (the library's), the command's working directory, the
 * system folders, then the {@code PATH} of the helper's environment, which is the command's.
 *
 * <p><b>Environment.</b> By default the command inherits the JVM's environment. {@link #environment()} gives a
 * modifiable copy of it; once it has been called, the command gets exactly the map's entries (an empty map gives
 * an empty environment). {@link #inheritEnvironment()} goes back to inheriting.
 *
 * <p><b>Failures.</b> {@link #start()} and {@link #startDetached()} report every failure of the launch as
 * {@link IOException} in the JDK's form, {@code Cannot run program "X" (in directory "D"): reason}, the reason's
 * own exception being the cause. On Linux the reasons are the JDK's: {@code error=2, No such file or directory}
 * for a program or directory that does not exist, {@code error=13, Permission denied} for one that may not run
 * (a folder, a file without the right to execute it, a {@code #!} interpreter that may not run),
 * {@code error=20, Not a directory}, {@code error=24, Too many open files}, and so on; from JDK 25 on in that
 * JDK's form, {@code Exec failed, error: 2 (No such file or directory) }. Under a SecurityManager a start asks
 * the caller what the JDK's asks (see the package description). On Windows the reason is the system's
 * text for the code, as {@code CreateProcess error=2, The system cannot find the file specified.} A relative
 * working directory counts from the JVM's current directory, as with the JDK. A command line over the library's
 * 1024 bytes or an environment over its 4096 bytes gives a reason that says so; the limits count the bytes of the
 * JVM's modified UTF-8 form of the words and entries: one to three bytes for a character of the Basic
 * Multilingual Plane, six for one beyond it. What the library cannot do at all is listed in the
 * <a href="package-summary.html#not-done">package description</a>.
 *
 * <p><b>Characters.</b> Words, environment entries and the directory reach the command as the characters they
 * hold, whatever the platform's default charset: on Linux in UTF-8 (a lone surrogate, which UTF-8 cannot carry,
 * becomes {@code '?'}, as with {@link ProcessBuilder}); on Windows in UTF-16 through the system's wide calls,
 * whatever the ANSI code page, so the command sees them through its own wide API ({@code wmain},
 * {@code GetCommandLineW}), while a program that reads the narrow form gets them in its ANSI code page.
 *
 * <p><b>Redirects.</b> {@link #redirectInput(Redirect)}, {@link #redirectOutput(Redirect)},
 * {@link #redirectError(Redirect)}, {@link #redirectErrorStream(boolean)} and {@link #inheritIO()} take the JDK's
 * {@link Redirect}s: {@code PIPE}, {@code INHERIT}, {@code DISCARD}, {@code to(File)}, {@code appendTo(File)} and
 * {@code from(File)}, checked as the JDK checks them. The files are opened by {@link #start()} before the launch,
 * as the JDK opens them (a missing input file fails the start with the file's message). The getter of a
 * redirected stream gives a null stream, as the JDK's does: reads are at the end, writes throw
 * {@code IOException("Stream closed")}.
 * <ul>
 * <li>{@code INHERIT} gives the command the JVM's own standard descriptor, as the JDK does: a terminal stays a
 * terminal, and only the command reads an inherited input, only as much as it reads, so the JVM's
 * {@code System.in} and the next command go on from there.</li>
 * <li>{@code redirectErrorStream(true)} gives the command one pipe (or the JVM's stdout, or the output's file) as
 * its stdout and stderr, so the two keep the order of the command's writes and a line written at once stays
 * whole.</li>
 * </ul>
 * Since the library gives a command nothing else but pipes, a file or {@code DISCARD} is a copy between a pipe and
 * the target, made by a daemon thread of the library per redirected stream. Where that differs from the JDK,
 * exactly:
 * <ul>
 * <li>The command sees a pipe, not the file: it cannot seek, lock or size the file.</li>
 * <li>Output that a descendant writes after the command has ended still arrives, for as long as it holds the
 * pipe. {@link Trovik#waitFor()} waits after the command's end until the copies have reached the end of the
 * pipes, so that a file holds the whole output when it returns, but at most {@value Trovik#DRAIN_MILLIS} ms.</li>
 * <li>When writing to a target fails (a full disk), the copy closes the command's pipe, so that the command's next
 * write fails as it would on the target itself, and {@link Trovik#onRedirectsDone()} completes with the
 * failure.</li>
 * <li>On Windows a console's handle cannot serve a command in a console of its own, so an inherited stream that is
 * a console's is copied too: the output and error to the JVM's descriptors (not through {@code System.out}), the
 * input by one thread of the library for all commands that inherit it, while one of them runs: each chunk goes to
 * the oldest of them that still runs, and what that thread has read when the last of them ends is kept for the
 * next one. A file or a pipe of the JVM's serves the command itself.</li>
 * <li>{@link #startDetached()} does not use the redirects.</li>
 * </ul>
 *
 * <p>A builder is not thread-safe; the processes it starts are independent of it.
 */
public final class TrovikBuilder {
    private List<String> command;
    private Map<String, String> environment; // null: inherit the JVM's
    private File directory;
    private final Redirect[] redirects = {Redirect.PIPE, Redirect.PIPE, Redirect.PIPE};
    private boolean redirectErrorStream;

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
     * regard to case. As with {@link ProcessBuilder#environment()} the map refuses bad entries when they go in:
     * a null name or value with {@link NullPointerException}, a name that is empty or holds '=' or NUL, and a value
     * that holds NUL, with {@link IllegalArgumentException}; queries of the map and of its views with a null
     * throw {@link NullPointerException}, and with an object that is no String (no {@code Map.Entry} of Strings for
     * the entry set) {@link ClassCastException}, as the JDK's map does. (The JDK on Linux accepts an empty name.)
     *
     * @return the modifiable environment map
     */
    public Map<String, String> environment() {
        if (environment == null) {
            environment = new EnvironmentMap(NativeLibrary.runningOnWindows());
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
     * Sets the source of the command's standard input: {@link Redirect#PIPE} (the default: the process's
     * {@code getOutputStream()}), {@link Redirect#INHERIT} (the JVM's standard input) or
     * {@link Redirect#from(File)}. See the class description for how a redirect works here.
     *
     * @param source the source
     * @return this builder
     * @throws IllegalArgumentException when the redirect is one for writing
     * @throws NullPointerException     when {@code source} is null
     */
    public TrovikBuilder redirectInput(Redirect source) {
        if (source.type() == Redirect.Type.WRITE || source.type() == Redirect.Type.APPEND) {
            throw new IllegalArgumentException("Redirect invalid for reading: " + source);
        }
        redirects[0] = source;
        return this;
    }

    /**
     * Sets the destination of the command's standard output: {@link Redirect#PIPE} (the default: the process's
     * {@code getInputStream()}), {@link Redirect#INHERIT} (the JVM's standard output), {@link Redirect#DISCARD},
     * {@link Redirect#to(File)} or {@link Redirect#appendTo(File)}.
     *
     * @param destination the destination
     * @return this builder
     * @throws IllegalArgumentException when the redirect is one for reading
     * @throws NullPointerException     when {@code destination} is null
     */
    public TrovikBuilder redirectOutput(Redirect destination) {
        redirects[1] = checkedDestination(destination);
        return this;
    }

    /**
     * Sets the destination of the command's standard error, as {@link #redirectOutput(Redirect)} does for its
     * output. While {@link #redirectErrorStream()} is true nothing is written to it, but a file is still opened by
     * {@link #start()}, as the JDK opens it: created, or truncated unless it is an {@code appendTo}, and a file
     * that cannot be opened fails the start.
     *
     * @param destination the destination
     * @return this builder
     * @throws IllegalArgumentException when the redirect is one for reading
     * @throws NullPointerException     when {@code destination} is null
     */
    public TrovikBuilder redirectError(Redirect destination) {
        redirects[2] = checkedDestination(destination);
        return this;
    }

    private static Redirect checkedDestination(Redirect destination) {
        if (destination.type() == Redirect.Type.READ) {
            throw new IllegalArgumentException("Redirect invalid for writing: " + destination);
        }
        return destination;
    }

    /**
     * The command's standard input from a file: {@code redirectInput(Redirect.from(file))}.
     *
     * @param file the file to read
     * @return this builder
     */
    public TrovikBuilder redirectInput(File file) {
        return redirectInput(Redirect.from(file));
    }

    /**
     * The command's standard output to a file, which is truncated: {@code redirectOutput(Redirect.to(file))}.
     *
     * @param file the file to write
     * @return this builder
     */
    public TrovikBuilder redirectOutput(File file) {
        return redirectOutput(Redirect.to(file));
    }

    /**
     * The command's standard error to a file, which is truncated: {@code redirectError(Redirect.to(file))}.
     *
     * @param file the file to write
     * @return this builder
     */
    public TrovikBuilder redirectError(File file) {
        return redirectError(Redirect.to(file));
    }

    /** @return the source of the command's standard input */
    public Redirect redirectInput() {
        return redirects[0];
    }

    /** @return the destination of the command's standard output */
    public Redirect redirectOutput() {
        return redirects[1];
    }

    /** @return the destination of the command's standard error */
    public Redirect redirectError() {
        return redirects[2];
    }

    /**
     * All three standard streams from and to the JVM's own: {@link Redirect#INHERIT} for each.
     *
     * @return this builder
     */
    public TrovikBuilder inheritIO() {
        Arrays.fill(redirects, Redirect.INHERIT);
        return this;
    }

    /**
     * Whether the command's standard error goes where its standard output goes.
     *
     * @return true when it is merged into the output
     */
    public boolean redirectErrorStream() {
        return redirectErrorStream;
    }

    /**
     * Merges the command's standard error into its standard output (true), or keeps them apart (false, the
     * default). Merged, {@code getErrorStream()} is a null stream and nothing is written to the error's redirect
     * (whose file is still opened, see {@link #redirectError(Redirect)}).
     *
     * @param redirectErrorStream whether to merge
     * @return this builder
     */
    public TrovikBuilder redirectErrorStream(boolean redirectErrorStream) {
        this.redirectErrorStream = redirectErrorStream;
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
        Privileged.checkExec(command.get(0));
        String[] envp = CommandLine.environmentEntries(environment, NativeLibrary.runningOnWindows());
        String dir = directoryPath();
        String program = command.get(0);
        Redirects opened = null;
        try {
            if (!allPipes()) {
                opened = Redirects.open(redirects, redirectErrorStream);
            }
            words[0] = CommandLine.quote(resolvedProgram(program, dir));
        } catch (IOException e) {
            if (opened != null) {
                opened.close();
            }
            throw Trovik.launchFailure(e, program, dir);
        }
        return Trovik.launch(words, envp, dir, program, opened);
    }

    /**
     * Runs the command to its end in one call and gives its exit code with its output and error as text: the
     * common case, for which {@link #start()} needs two reader threads and a timer. The command's input is closed
     * at once; both outputs are read side by side, so that neither pipe can fill and block the command. When the
     * command still runs after {@code timeout}, it is interrupted (a Ctrl-C, which it may catch to end in its own
     * way), and terminated, with its descendants, when it still runs {@value #DEFAULT_GRACE_SECONDS} s after
     * that; {@link TrovikResult#timedOut()} then says so. The redirects of this builder apply: a stream redirected
     * elsewhere gives empty text.
     *
     * <pre>{@code
     * TrovikResult r = new TrovikBuilder("make", "-C", "build", "test").run(Duration.ofMinutes(5));
     * if (r.timedOut()) {
     *     System.err.println("make took too long; it said: " + r.stderr());
     * } else if (r.exitCode() != 0) {
     *     System.err.println("make failed with " + r.exitCode() + ": " + r.stderr());
     * }
     * }</pre>
     *
     * @param timeout how long the command may run before it is interrupted; zero for no limit
     * @return the exit code, the output, the error output, and whether the time ran out
     * @throws IOException          when the command cannot be started, as {@link #start()} throws it, or a read fails
     * @throws InterruptedException when the calling thread is interrupted; the command is then terminated
     */
    public TrovikResult run(java.time.Duration timeout) throws IOException, InterruptedException {
        return TrovikResult.run(this, timeout, TrovikResult.DEFAULT_GRACE, null, null);
    }

    /** The grace of {@link #run(java.time.Duration)}, in seconds. */
    static final long DEFAULT_GRACE_SECONDS = 5;

    /**
     * {@link #run(java.time.Duration)} with the grace between the interrupt and the terminate request given, and
     * each line of the output and of the error handed to a consumer as it comes (without its line end; "\n" and
     * "\r\n" end a line, and the last one may have none). Each consumer is called on the thread that reads its
     * stream, the two at the same time; a slow consumer holds back the command once its pipe is full. A consumer
     * that throws ends the run: the command is terminated and this method throws what the consumer threw. The
     * result holds the whole text as well.
     *
     * <pre>{@code
     * TrovikResult r = new TrovikBuilder("mvn", "-B", "verify")
     *         .run(Duration.ofMinutes(20), Duration.ofSeconds(30), line -> log.info(line), line -> log.warn(line));
     * }</pre>
     *
     * @param timeout     how long the command may run before it is interrupted; zero for no limit
     * @param grace       how long it may run after the interrupt before it is terminated
     * @param outputLines the consumer of the output's lines, or null
     * @param errorLines  the consumer of the error's lines, or null
     * @return the exit code, the output, the error output, and whether the time ran out
     * @throws IOException          when the command cannot be started, as {@link #start()} throws it, or a read fails
     * @throws InterruptedException when the calling thread is interrupted; the command is then terminated
     */
    public TrovikResult run(java.time.Duration timeout, java.time.Duration grace,
            java.util.function.Consumer<String> outputLines, java.util.function.Consumer<String> errorLines)
            throws IOException, InterruptedException {
        return TrovikResult.run(this, timeout, grace, outputLines, errorLines);
    }

    /**
     * The program as the launch gets it. On Linux the path that the JDK would run ({@link ProgramLookup}), or
     * the JDK's reason why none; on Windows the word itself, for CreateProcess's own search.
     */
    private String resolvedProgram(String program, String dir) throws IOException {
        if (NativeLibrary.runningOnWindows()) {
            return program;
        }
        return Privileged.runIo(new Lookup(program, dir, environment != null));
    }

    /** The program's lookup on the library's rights (a class: a lambda costs a cold JVM a made class). */
    private static final class Lookup implements java.security.PrivilegedExceptionAction<String> {
        private final String program;
        private final String dir;
        private final boolean ownEnvironment;

        Lookup(String program, String dir, boolean ownEnvironment) {
            this.program = program;
            this.dir = dir;
            this.ownEnvironment = ownEnvironment;
        }

        @Override
        public String run() throws IOException {
            return ProgramLookup.resolve(program, dir, System.getenv("PATH"), ownEnvironment);
        }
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
        Privileged.checkExec(command.get(0));
        String[] envp = CommandLine.environmentEntries(environment, NativeLibrary.runningOnWindows());
        String dir = directoryPath();
        String program = command.get(0);
        try {
            words[0] = CommandLine.quoteProgram(resolvedProgram(program, dir));
        } catch (IOException e) {
            throw Trovik.launchFailure(e, program, dir);
        }
        return Trovik.launchDetached(words, envp, dir, program);
    }

    /**
     * Whether the start needs nothing of {@link Redirects}: three pipes. Here, so that such a start (the common
     * one) does not load that class.
     */
    private boolean allPipes() {
        return !redirectErrorStream && redirects[0].type() == Redirect.Type.PIPE
                && redirects[1].type() == Redirect.Type.PIPE && redirects[2].type() == Redirect.Type.PIPE;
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
