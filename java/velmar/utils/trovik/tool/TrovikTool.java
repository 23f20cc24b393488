package velmar.utils.trovik.tool;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletionException;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BiConsumer;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import velmar.utils.trovik.Trovik;
import velmar.utils.trovik.TrovikBuilder;

/**
 * The command-line tool of {@code trovik.jar}: runs a command through the library with its standard streams
 * connected to the tool's (the builder's {@code inheritIO()}: the command gets the tool's own descriptors, a
 * terminal stays a terminal; on Windows a console's are copied by the library), and passes Ctrl-C on
 * to it as an interrupt. {@code java -jar trovik.jar --help} says how to use it; the text is {@link #help()}.
 *
 * <p>Exit codes, as env(1) and timeout(1) give them: the command's own when it ran (128+N when it died of signal
 * N); {@value #EXIT_TIMEOUT} when {@code --timeout} fired; {@value #EXIT_TOOL} for the tool's own failures (a usage
 * error, a bad {@code --dir}, natives that cannot be loaded); {@value #EXIT_CANNOT_RUN} when the command was
 * found but cannot be run; {@value #EXIT_NOT_FOUND} when it was not found; {@value #EXIT_BROKEN_PIPE} when the
 * tool's own stdout or stderr was closed (the command is then ended); 0 after {@code --help}, {@code --version},
 * after {@code --detach} has started the command, and after a demo that went as it should (1 otherwise).
 *
 * <p>Signals: SIGINT is passed on as an interrupt, a second one within 2 s and SIGTERM and SIGHUP terminate the
 * command; the tool then exits with the command's code. SIGQUIT cannot be taken over by Java code: the JVM
 * prints a thread dump on it, into the JVM's stdout, which is the command's output here. The JVM options
 * {@link #QUIET_VM_OPTIONS} send that dump nowhere; {@code scripts/run} and the {@code dist/trovik} launcher pass them.
 */
public final class TrovikTool {
    /** The command timed out ({@code --timeout}). */
    public static final int EXIT_TIMEOUT = 124;
    /** The tool's own failure: a usage error, a bad {@code --dir}, natives that cannot be loaded. */
    public static final int EXIT_TOOL = 125;
    /** A usage error. */
    public static final int EXIT_USAGE = EXIT_TOOL;
    /** The library could not be loaded. */
    public static final int EXIT_NO_LIBRARY = EXIT_TOOL;
    /** The command was found but cannot be run. */
    public static final int EXIT_CANNOT_RUN = 126;
    /** The command was not found. */
    public static final int EXIT_NOT_FOUND = 127;
    /** The tool's stdout or stderr is a broken pipe: 128 + SIGPIPE, as a shell reports it. */
    public static final int EXIT_BROKEN_PIPE = 141;

    /**
     * The JVM options that keep the JVM's own output (the thread dump on SIGQUIT, VM warnings) out of the tool's
     * stdout, which carries the command's output.
     */
    public static final String QUIET_VM_OPTIONS = "-XX:+UnlockDiagnosticVMOptions -XX:-DisplayVMOutput";

    /** Said on stderr when a Ctrl-C has been passed on. */
    static final String CTRL_C_PASSED_ON = "trovik: Ctrl-C passed on to the command (another within 2 s terminates it)";

    /** Whether the JVM runs on Windows. */
    static final boolean WINDOWS = System.getProperty("os.name", "").startsWith("Windows");

    /** A second Ctrl-C within this time asks for termination instead of a second interrupt. */
    private static final long SECOND_CTRL_C_NANOS = TimeUnit.SECONDS.toNanos(2);

    /**
     * The text of {@code --help}, with the tool named as it was started ({@link #toolName()}).
     */
    static String help() {
        return HELP.replace("TOOL", toolName());
    }

    private static final String HELP = String.join("\n",
            "Usage: TOOL [OPTION]... [--] COMMAND [ARG]...",
            "       TOOL --demo",
            "",
            "Runs COMMAND through the Trovik library, with its standard input, output and error",
            "connected to this tool's, and exits with the command's exit code.",
            "",
            "While the command runs:",
            "  Ctrl-C                      is passed to the command as an interrupt (Ctrl-C), which",
            "                              it may catch; the command decides whether to end.",
            "  a second Ctrl-C within 2 s  asks for the command's termination, and so does a SIGTERM",
            "                              or SIGHUP to this tool: the command and its descendants end.",
            "  Ctrl-Z (SIGTSTP)            stops the command with this tool; fg (SIGCONT) continues both.",
            "",
            "Options:",
            "  --dir DIR             run the command in DIR",
            "  --env NAME=VALUE      set an environment variable for the command (repeatable); a",
            "                        PATH set here (or removed by --clear-env) finds COMMAND, as",
            "                        env(1) finds it",
            "  --clear-env           start from an empty environment instead of this tool's",
            "  --timeout DURATION    interrupt the command (Ctrl-C) when it still runs after DURATION",
            "  --kill-after DURATION with --timeout: terminate it when it still runs DURATION after",
            "                        that interrupt",
            "  -q, --quiet           leave out the tool's own notes (\"Ctrl-C passed on\", ...)",
            "  --detach              start the command in a new console (Linux: a new session) without",
            "                        pipes, print its process id and exit at once",
            "  --demo                show the interrupt at work on a command that prints a line every",
            "                        200 ms (takes no COMMAND)",
            "  --version             print the version",
            "  -h, --help            show this text",
            "  --                    end of options: what follows is COMMAND and its arguments",
            "",
            "DURATION is a number as timeout(1) reads it (2, 1.5, .5, 1e3, 0x10, inf) with an",
            "optional unit: s (seconds, the default), m, h or d; 0 turns the limit off.",
            "Each ARG reaches the command's argv as it stands, blanks and quotes included.",
            "Limits of the library: 1024 bytes for the command line, 4096 for the environment.",
            "",
            "Exit codes: the command's own (on Linux 128+N when it died of signal N);",
            "  " + EXIT_TIMEOUT + "  --timeout fired (after --kill-after's termination: 128+N)",
            "  " + EXIT_TOOL + "  the tool failed: a usage error, a bad --dir, natives that cannot load",
            "  " + EXIT_CANNOT_RUN + "  COMMAND was found but cannot be run",
            "  " + EXIT_NOT_FOUND + "  COMMAND was not found",
            "  " + EXIT_BROKEN_PIPE + "  this tool's stdout or stderr was closed (the command is ended)",
            "",
            "Natives: extracted from the jar into the user's cache folder (-Dtrovik.cache.dir=DIR names",
            "another; a fresh private folder under java.io.tmpdir when it cannot be used);",
            "-Dtrovik.library.path=DIR loads an installed copy from DIR instead; -Dtrovik.debug=true logs",
            "what the loader did. JVM options go before -jar, or into JAVA_OPTS for dist/trovik;",
            "on JDK 24 and later java -jar needs no option for the natives, while -cp and -p need",
            "--enable-native-access=ALL-UNNAMED or =velmar.utils.trovik.",
            "the options " + QUIET_VM_OPTIONS + " keep the JVM's",
            "thread dump on SIGQUIT out of the command's output.",
            "");

    private TrovikTool() {
    }

    /**
     * Runs the tool and exits the JVM with its exit code.
     *
     * @param args the tool's command line, as {@link #help()} describes it
     */
    public static void main(String[] args) {
        System.exit(run(args));
    }

    /**
     * Loads the natives now, by initializing the class that declares them; throws the loader's
     * {@code LinkageError} when they cannot be loaded.
     */
    static void loadNatives() {
        try {
            Class.forName(Trovik.class.getName(), true, Trovik.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new NoClassDefFoundError(e.getMessage());
        }
    }

    /**
     * The version: the jar manifest's Implementation-Version; else the version that the jar's natives carry;
     * else "(development build)" for classes outside a jar.
     */
    static String version() {
        Package p = TrovikTool.class.getPackage();
        String version = p == null ? null : p.getImplementationVersion();
        if (version != null && !version.isEmpty()) {
            return version;
        }
        try (InputStream in = Trovik.class.getResourceAsStream("natives/VERSION")) {
            if (in != null) {
                String natives = new String(in.readAllBytes(), StandardCharsets.UTF_8).trim();
                if (!natives.isEmpty()) {
                    return natives;
                }
            }
        } catch (IOException e) {
            // No readable version beside the natives: a development build.
        }
        return "(development build)";
    }

    /** System property by which a launcher names the tool in its texts ({@code dist/trovik} passes "trovik"). */
    static final String NAME_PROPERTY = "trovik.tool.name";

    /**
     * How the user started the tool, for the usage text: the launcher's name ({@value #NAME_PROPERTY}), else
     * {@code java -jar JAR}, {@code java -m MODULE} or {@code java CLASS} as the JVM was started.
     */
    static String toolName() {
        String named = System.getProperty(NAME_PROPERTY);
        if (named != null && !named.isEmpty()) {
            return named;
        }
        String module = System.getProperty("jdk.module.main");
        if (module != null) {
            return "java -m " + module;
        }
        String command = System.getProperty("sun.java.command", "");
        String first = command.split(" ", 2)[0];
        if (first.endsWith(".jar")) {
            return "java -jar " + Paths.get(first).getFileName();
        }
        return "java " + TrovikTool.class.getName();
    }

    /** The parsed command line of the tool. */
    private static final class Options {
        String dir;
        final List<String> env = new ArrayList<>();
        boolean clearEnv;
        boolean detach;
        boolean demo;
        boolean help;
        boolean version;
        boolean ticker;
        boolean quiet;
        long timeoutNanos;
        long killAfterNanos;
        List<String> command = new ArrayList<>();
    }

    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    static int run(String[] args) {
        Options options;
        try {
            options = parse(args);
        } catch (UsageException e) {
            System.err.println("trovik: " + e.getMessage());
            System.err.println("Try '" + toolName() + " --help'.");
            return EXIT_USAGE;
        }
        if (options.help) {
            System.out.print(help());
            System.out.flush();
            return 0;
        }
        if (options.version) {
            System.out.println("trovik " + version());
            System.out.flush();
            return 0;
        }
        if (options.ticker) {
            return Ticker.run();
        }
        try {
            return options.demo ? Demo.run(System.out) : runCommand(options);
        } catch (LinkageError e) {
            Throwable reason = e.getMessage() == null && e.getCause() != null ? e.getCause() : e;
            System.err.println("trovik: " + (reason.getMessage() != null ? reason.getMessage() : reason.toString()));
            return EXIT_NO_LIBRARY;
        }
    }

    private static Options parse(String[] args) throws UsageException {
        Options o = new Options();
        int i = 0;
        for (; i < args.length; i++) {
            String a = args[i];
            String name = a.startsWith("--") && a.indexOf('=') > 2 ? a.substring(0, a.indexOf('=')) : a;
            boolean takesValue = name.equals("--dir") || name.equals("--env") || name.equals("--timeout")
                    || name.equals("--kill-after");
            if (a.equals("--")) {
                i++;
                break;
            } else if (takesValue) {
                String value;
                if (!name.equals(a)) {
                    value = a.substring(name.length() + 1);
                } else if (i + 1 == args.length) {
                    throw new UsageException(a + " needs a value");
                } else {
                    value = args[++i];
                }
                optionValue(o, name, value);
            } else if (a.equals("--help") || a.equals("-h")) {
                o.help = true;
            } else if (a.equals("--version")) {
                o.version = true;
            } else if (a.equals("--demo")) {
                o.demo = true;
            } else if (a.equals("--ticker")) {
                o.ticker = true;
            } else if (a.equals("--detach")) {
                o.detach = true;
            } else if (a.equals("--clear-env")) {
                o.clearEnv = true;
            } else if (a.equals("--quiet") || a.equals("-q")) {
                o.quiet = true;
            } else if (a.startsWith("-") && a.length() > 1) {
                throw new UsageException("unknown option " + a);
            } else {
                break;
            }
        }
        o.command = new ArrayList<>(Arrays.asList(args).subList(i, args.length));
        if (o.help || o.version || o.ticker) {
            return o;
        }
        if (o.demo && !o.command.isEmpty()) {
            throw new UsageException("--demo takes no command");
        }
        if (!o.demo && o.command.isEmpty()) {
            throw new UsageException("no command given");
        }
        if (o.killAfterNanos > 0 && o.timeoutNanos == 0) {
            throw new UsageException("--kill-after needs --timeout");
        }
        if (o.detach && o.timeoutNanos > 0) {
            throw new UsageException("--timeout cannot watch a --detach command");
        }
        return o;
    }

    private static void optionValue(Options o, String option, String value) throws UsageException {
        switch (option) {
            case "--dir":
                o.dir = value;
                return;
            case "--timeout":
                o.timeoutNanos = duration(value);
                return;
            case "--kill-after":
                o.killAfterNanos = duration(value);
                return;
            default:
                // Windows names its per-drive directory variables "=C:", so the separator is searched from 1.
                if (value.indexOf('=', 1) < 0) {
                    throw new UsageException("--env needs NAME=VALUE, not " + value);
                }
                o.env.add(value);
        }
    }

    /**
     * The numbers that timeout(1) reads with strtod(3): decimal with an optional exponent, hexadecimal with an
     * optional binary exponent, and infinity; then one unit letter.
     */
    private static final class Durations {
        // In a class of its own, compiled at the first --timeout: a regular expression costs a cold JVM
        // milliseconds that a run without one would pay at the tool's start.
        static final Pattern DURATION = Pattern.compile("\\+?((?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?"
                + "|0[xX](?:[0-9a-fA-F]+\\.?[0-9a-fA-F]*|\\.[0-9a-fA-F]+)(?:[pP][+-]?\\d+)?|(?i:inf(?:inity)?))([smhd]?)");
    }

    /** A DURATION as timeout(1) takes it: a number with an optional unit; in nanoseconds. */
    static long duration(String text) throws UsageException {
        Matcher m = Durations.DURATION.matcher(text);
        if (!m.matches()) {
            throw new UsageException("invalid time interval '" + text + "'");
        }
        String number = m.group(1);
        if (number.length() > 1 && (number.charAt(1) == 'x' || number.charAt(1) == 'X')
                && number.indexOf('p') < 0 && number.indexOf('P') < 0) {
            number += "p0"; // Java's hexadecimal form needs the exponent that strtod's may leave out
        }
        double seconds = number.toLowerCase(java.util.Locale.ROOT).startsWith("inf") ? Double.POSITIVE_INFINITY
                : Double.parseDouble(number);
        switch (m.group(2)) {
            case "m":
                seconds *= 60;
                break;
            case "h":
                seconds *= 3600;
                break;
            case "d":
                seconds *= 86400;
                break;
            default:
                break;
        }
        double nanos = Math.ceil(seconds * 1e9);
        return nanos >= Long.MAX_VALUE ? Long.MAX_VALUE : (long) nanos;
    }

    private static int runCommand(Options o) {
        TrovikBuilder builder = new TrovikBuilder(o.command).inheritIO();
        if (o.dir != null) {
            String problem = directoryProblem(Paths.get(o.dir));
            if (problem != null) {
                System.err.println("trovik: cannot change directory to '" + o.dir + "': " + problem);
                return EXIT_TOOL;
            }
            builder.directory(new File(o.dir));
        }
        try {
            if (o.clearEnv) {
                builder.environment().clear();
            }
            for (String entry : o.env) {
                int eq = entry.indexOf('=', 1);
                builder.environment().put(entry.substring(0, eq), entry.substring(eq + 1));
            }
        } catch (IllegalArgumentException e) {
            System.err.println("trovik: --env: " + e.getMessage());
            return EXIT_USAGE;
        }
        if (!WINDOWS && (o.clearEnv || setsPath(o.env))) {
            // As env(1): the command's own PATH finds it, and a name it does not find is not found.
            String program = o.command.get(0);
            String found = ProgramSearch.find(program, builder.environment().get("PATH"), o.dir);
            if (found == null) {
                System.err.println("trovik: cannot run '" + program + "': No such file or directory");
                return EXIT_NOT_FOUND;
            }
            builder.command().set(0, found);
        }
        try {
            if (o.detach) {
                System.out.println(builder.startDetached());
                return 0;
            }
            // The handlers go in before the start: the command's output flows from the start on, and a caller
            // that sees it may send its Ctrl-C at once.
            CtrlC ctrlC = new CtrlC(o.quiet);
            Signals.handle("INT", new OnSignal(ctrlC, false));
            Signals.handle("TERM", new OnSignal(ctrlC, true));
            Signals.handle("HUP", new OnSignal(ctrlC, true));
            JobControl.install();
            Trovik process = builder.start();
            ctrlC.started(process);
            return attach(process, o);
        } catch (IOException e) {
            return cannotRun(o.command.get(0), e);
        } catch (IllegalArgumentException e) {
            System.err.println("trovik: " + e.getMessage());
            return EXIT_USAGE;
        }
    }

    private static boolean setsPath(List<String> env) {
        for (String entry : env) {
            if (entry.startsWith("PATH=")) {
                return true;
            }
        }
        return false;
    }

    /** Why the tool cannot run a command in {@code dir}, in the system's words; null when it can. */
    static String directoryProblem(Path dir) {
        if (!Files.exists(dir)) {
            return "No such file or directory";
        }
        if (!Files.isDirectory(dir)) {
            return "Not a directory";
        }
        return Files.isExecutable(dir) ? null : "Permission denied";
    }

    /**
     * The reason of the library's {@code error=N, text} (on Windows after "CreateProcess "; from JDK 25 on
     * {@code Exec failed, error: N (text) }), with the number in group 1 or 3 and the text in group 2 or 4.
     */
    private static final class Errno {
        // Only a failed start needs it: compiled then (see Durations).
        static final Pattern ERRNO = Pattern.compile(
                "(?:CreateProcess )?error=(\\d+), (.*)|Exec failed, error: (\\d+) \\((.*)\\) ?", Pattern.DOTALL);
    }

    /**
     * Says why the command cannot run and gives the exit code: 127 for a program that does not exist (error 2),
     * 126 for one that exists but cannot run (any other error, or a command line or environment over the
     * library's limit). A launch that failed in the helper without a reason ("Launching failed") counts as not
     * found on Windows, where the helper's CreateProcess looks the program up, and as found on Linux, where the
     * library has looked it up before; "Too many processes" is the tool's own failure.
     */
    static int cannotRun(String program, IOException e) {
        Throwable cause = e.getCause() != null ? e.getCause() : e;
        String reason = cause.getMessage() == null ? cause.toString() : cause.getMessage().trim();
        int code;
        Matcher m = Errno.ERRNO.matcher(reason);
        if (m.matches()) {
            boolean older = m.group(1) != null;
            reason = older ? m.group(2) : m.group(4);
            code = Integer.parseInt(older ? m.group(1) : m.group(3)) == 2 ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN;
        } else if (reason.startsWith("Launching failed")) {
            code = WINDOWS ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN;
        } else if (reason.startsWith("Too many processes") || reason.startsWith("CreatePipe")) {
            code = EXIT_TOOL;
        } else {
            // The limits of the command line and the environment, a redirect's file, ...
            reason = e.getMessage().replaceFirst("^Cannot run program \"[^\"]*\"(?: \\(in directory [^)]*\\))?: ", "");
            code = EXIT_CANNOT_RUN;
        }
        System.err.println("trovik: cannot run '" + program + "': " + reason);
        return code;
    }

    /** Connects the signals, the timeout and the output's failures to the running command; gives the exit code. */
    private static int attach(Trovik process, Options o) {
        OutputFailure outputFailed = new OutputFailure(process);
        process.onRedirectsDone().whenComplete(outputFailed);
        Timeout timeout = o.timeoutNanos > 0 ? new Timeout(process, o.timeoutNanos, o.killAfterNanos) : null;
        int code = uninterruptibleWaitFor(process);
        if (timeout != null) {
            timeout.cancel();
        }
        if (outputFailed.code.get() != 0) {
            return outputFailed.code.get();
        }
        if (timeout != null && timeout.interrupted.get() && !timeout.terminated.get()) {
            return EXIT_TIMEOUT;
        }
        return code == -1 ? 255 : code;
    }

    // The tool's handlers are classes rather than lambdas or method references: the first of those would cost the
    // tool's start the method-handle machinery of a cold JVM, about ten milliseconds.

    /**
     * A copy to the tool's stdout or stderr failed: that copy has closed the command's pipe; the command is ended,
     * and {@link #code} is the tool's exit code for it (0 while no copy failed).
     */
    private static final class OutputFailure implements BiConsumer<Trovik, Throwable> {
        final AtomicInteger code = new AtomicInteger();
        private final Trovik process;

        OutputFailure(Trovik process) {
            this.process = process;
        }

        @Override
        public void accept(Trovik ignored, Throwable e) {
            if (e == null) {
                return;
            }
            Throwable cause = e instanceof CompletionException && e.getCause() != null ? e.getCause() : e;
            // A closed descriptor 1 or 2 (`>&-`) fails the copy with EBADF: the same case for the caller.
            boolean brokenPipe = "Broken pipe".equals(cause.getMessage())
                    || "Bad file descriptor".equals(cause.getMessage());
            code.set(brokenPipe ? EXIT_BROKEN_PIPE : EXIT_TOOL);
            process.destroy();
            if (!brokenPipe) {
                System.err.println("trovik: copying the command's output failed: " + cause.getMessage());
            }
        }
    }

    /** A signal's handler: {@link CtrlC#pressed} for SIGINT, {@link CtrlC#terminate} for SIGTERM and SIGHUP. */
    private static final class OnSignal implements Runnable {
        private final CtrlC ctrlC;
        private final boolean terminate;

        OnSignal(CtrlC ctrlC, boolean terminate) {
            this.ctrlC = ctrlC;
            this.terminate = terminate;
        }

        @Override
        public void run() {
            if (terminate) {
                ctrlC.terminate();
            } else {
                ctrlC.pressed();
            }
        }
    }

    /**
     * {@code --timeout} and {@code --kill-after}, as timeout(1) has them, with the library's two requests: an
     * interrupt when the time is up, then, {@code --kill-after} later, the terminate request.
     */
    private static final class Timeout {
        final AtomicBoolean interrupted = new AtomicBoolean();
        final AtomicBoolean terminated = new AtomicBoolean();
        private final ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(r -> {
            Thread t = new Thread(r, "trovik-timeout");
            t.setDaemon(true);
            return t;
        });

        Timeout(Trovik process, long timeoutNanos, long killAfterNanos) {
            timer.schedule(() -> {
                if (process.isAlive()) {
                    interrupted.set(true);
                    process.interrupt();
                    if (killAfterNanos > 0) {
                        timer.schedule(() -> {
                            if (process.isAlive()) {
                                terminated.set(true);
                                process.destroy();
                            }
                        }, killAfterNanos, TimeUnit.NANOSECONDS);
                    }
                }
            }, timeoutNanos, TimeUnit.NANOSECONDS);
        }

        void cancel() {
            timer.shutdownNow();
        }
    }

    /**
     * The tool's signals: the first Ctrl-C interrupts, another within two seconds terminates, and so do SIGTERM
     * and SIGHUP. Runs on the JVM's signal threads. A signal that comes while the command is being started is
     * kept and acted on once it runs.
     */
    private static final class CtrlC {
        private final boolean quiet;
        private Trovik process; // guarded by this; null until the start has returned
        private int pendingInterrupts; // guarded by this: Ctrl-Cs that came before the start returned
        private boolean pendingTerminate; // guarded by this
        private long last; // guarded by this
        private boolean armed; // guarded by this: an interrupt was sent less than two seconds ago

        CtrlC(boolean quiet) {
            this.quiet = quiet;
        }

        /** The command runs: acts on what came meanwhile. */
        void started(Trovik started) {
            int interrupts;
            boolean terminate;
            synchronized (this) {
                process = started;
                interrupts = pendingInterrupts;
                terminate = pendingTerminate;
            }
            if (terminate) {
                terminate();
            }
            for (int i = 0; i < interrupts; i++) {
                pressed();
            }
        }

        void terminate() {
            Trovik p;
            synchronized (this) {
                p = process;
                if (p == null) {
                    pendingTerminate = true;
                    return;
                }
            }
            p.destroy();
        }

        void pressed() {
            boolean terminate;
            Trovik process;
            synchronized (this) {
                process = this.process;
                if (process == null) {
                    pendingInterrupts++;
                    return;
                }
                long now = System.nanoTime();
                terminate = armed && now - last < SECOND_CTRL_C_NANOS;
                armed = !terminate;
                last = now;
            }
            if (terminate) {
                note("trovik: second Ctrl-C, terminating the command");
                process.destroy();
            } else if (process.interrupt()) {
                note(CTRL_C_PASSED_ON);
            } else if (process.isAlive()) {
                note("trovik: the command's helper did not acknowledge the interrupt");
            }
        }

        private void note(String text) {
            if (!quiet) {
                System.err.println(text);
            }
        }
    }

    static int uninterruptibleWaitFor(Process process) {
        boolean interrupted = false;
        try {
            for (;;) {
                try {
                    return process.waitFor();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }
}
