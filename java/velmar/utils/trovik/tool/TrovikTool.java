package velmar.utils.trovik.tool;

import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import velmar.utils.trovik.Trovik;
import velmar.utils.trovik.TrovikBuilder;

/**
 * The command-line tool of {@code trovik.jar}: runs a command through the library with its standard streams
 * connected to the tool's, and passes Ctrl-C on to it as an interrupt. {@code java -jar trovik.jar --help} says
 * how to use it; the text is {@link #HELP}.
 *
 * <p>Exit codes: the command's own exit code when it ran; {@value #EXIT_USAGE} for a usage error;
 * {@value #EXIT_CANNOT_START} when the command could not be started; {@value #EXIT_NO_LIBRARY} when the library
 * could not be loaded; 0 after {@code --help}, after {@code --detach} has started the command, and after a demo
 * that went as it should (1 otherwise).
 */
public final class TrovikTool {
    /** Usage error. */
    public static final int EXIT_USAGE = 2;
    /** The library could not be loaded. */
    public static final int EXIT_NO_LIBRARY = 125;
    /** The command could not be started. */
    public static final int EXIT_CANNOT_START = 127;

    /** Said on stderr when a Ctrl-C has been passed on. */
    static final String CTRL_C_PASSED_ON = "trovik: Ctrl-C passed on to the command (another within 2 s terminates it)";

    /** A second Ctrl-C within this time asks for termination instead of a second interrupt. */
    private static final long SECOND_CTRL_C_NANOS = TimeUnit.SECONDS.toNanos(2);
    /** After the command's end, how long its output may take to drain before the tool gives up on it. */
    private static final long DRAIN_MILLIS = 2000;

    static final String HELP = String.join("\n",
            "Usage: java -jar trovik.jar [OPTION]... [--] COMMAND [ARG]...",
            "       java -jar trovik.jar --demo",
            "",
            "Runs COMMAND through the Trovik library, with its standard input, output and error",
            "connected to this tool's, and exits with the command's exit code.",
            "",
            "While the command runs:",
            "  Ctrl-C                      is passed to the command as an interrupt (Ctrl-C), which",
            "                              it may catch; the command decides whether to end.",
            "  a second Ctrl-C within 2 s  asks for the command's termination, and so does a SIGTERM",
            "                              to this tool: the command and its descendants are ended.",
            "",
            "Options:",
            "  --dir DIR          run the command in DIR",
            "  --env NAME=VALUE   set an environment variable for the command (repeatable)",
            "  --clear-env        start from an empty environment instead of this tool's",
            "  --detach           start the command in a new console (Linux: a new session) without",
            "                     pipes, print its process id and exit at once",
            "  --demo             show the interrupt at work on a command that prints a line every",
            "                     200 ms (takes no COMMAND)",
            "  --help             show this text",
            "  --                 end of options: what follows is COMMAND and its arguments",
            "",
            "Each ARG reaches the command's argv as it stands, blanks and quotes included.",
            "Limits of the library: 1024 bytes for the command line, 4096 for the environment.",
            "",
            "Exit codes: the command's own (on Linux 128+N when it died of signal N);",
            "  " + EXIT_USAGE + "    usage error",
            "  " + EXIT_NO_LIBRARY + "  the Trovik natives could not be loaded",
            "  " + EXIT_CANNOT_START + "  the command could not be started",
            "",
            "Natives: extracted from the jar into the user's cache folder (-Dtrovik.cache.dir=DIR names",
            "another; a fresh private folder under java.io.tmpdir when it cannot be used);",
            "-Dtrovik.library.path=DIR loads an installed copy from DIR instead; -Dtrovik.debug=true logs",
            "what the loader did. JVM options go before -jar, or into JAVA_OPTS for dist/trovik.",
            "");

    /** Whether the JVM runs on Windows. */
    static final boolean WINDOWS = System.getProperty("os.name", "").startsWith("Windows");
    /** The pumps' buffer: the natives move at most this many bytes in one system call. */
    static final int CHUNK = 1024;

    private TrovikTool() {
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
     * Runs the tool and exits the JVM with its exit code.
     *
     * @param args the tool's command line, as {@link #HELP} describes it
     */
    public static void main(String[] args) {
        System.exit(run(args));
    }

    /** The parsed command line of the tool. */
    private static final class Options {
        String dir;
        final List<String> env = new ArrayList<>();
        boolean clearEnv;
        boolean detach;
        boolean demo;
        boolean help;
        boolean ticker;
        List<String> command = new ArrayList<>();
    }

    private static final class UsageException extends Exception {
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
            System.err.println("Try 'java -jar trovik.jar --help'.");
            return EXIT_USAGE;
        }
        if (options.help) {
            System.out.print(HELP);
            System.out.flush();
            return 0;
        }
        if (options.ticker) {
            return Ticker.run();
        }
        try {
            return options.demo ? Demo.run(System.out) : runCommand(options);
        } catch (LinkageError e) {
            System.err.println("trovik: " + e.getMessage());
            return EXIT_NO_LIBRARY;
        }
    }

    private static Options parse(String[] args) throws UsageException {
        Options o = new Options();
        int i = 0;
        for (; i < args.length; i++) {
            String a = args[i];
            if (a.equals("--")) {
                i++;
                break;
            } else if (a.equals("--help") || a.equals("-h")) {
                o.help = true;
            } else if (a.equals("--demo")) {
                o.demo = true;
            } else if (a.equals("--ticker")) {
                o.ticker = true;
            } else if (a.equals("--detach")) {
                o.detach = true;
            } else if (a.equals("--clear-env")) {
                o.clearEnv = true;
            } else if (a.equals("--dir") || a.equals("--env")) {
                if (i + 1 == args.length) {
                    throw new UsageException(a + " needs a value");
                }
                optionValue(o, a, args[++i]);
            } else if (a.startsWith("--dir=") || a.startsWith("--env=")) {
                optionValue(o, a.substring(0, 5), a.substring(6));
            } else if (a.startsWith("-") && a.length() > 1) {
                throw new UsageException("unknown option " + a);
            } else {
                break;
            }
        }
        o.command = new ArrayList<>(Arrays.asList(args).subList(i, args.length));
        if (o.help || o.ticker) {
            return o;
        }
        if (o.demo && !o.command.isEmpty()) {
            throw new UsageException("--demo takes no command");
        }
        if (!o.demo && o.command.isEmpty()) {
            throw new UsageException("no command given");
        }
        return o;
    }

    private static void optionValue(Options o, String option, String value) throws UsageException {
        if (option.equals("--dir")) {
            o.dir = value;
            return;
        }
        // Windows names its per-drive directory variables "=C:", so the separator is searched from index 1.
        if (value.indexOf('=', 1) < 0) {
            throw new UsageException("--env needs NAME=VALUE, not " + value);
        }
        o.env.add(value);
    }

    private static int runCommand(Options o) {
        TrovikBuilder builder = new TrovikBuilder(o.command);
        if (o.dir != null) {
            builder.directory(new File(o.dir));
        }
        if (o.clearEnv) {
            builder.environment().clear();
        }
        for (String entry : o.env) {
            int eq = entry.indexOf('=', 1);
            builder.environment().put(entry.substring(0, eq), entry.substring(eq + 1));
        }
        try {
            if (o.detach) {
                System.out.println(builder.startDetached());
                return 0;
            }
            return attach(builder.start());
        } catch (IOException | IllegalArgumentException e) {
            System.err.println("trovik: " + e.getMessage());
            return EXIT_CANNOT_START;
        }
    }

    /** Connects the streams and the signals to the running command; returns its exit code. */
    private static int attach(Trovik process) {
        CtrlC ctrlC = new CtrlC(process);
        Signals.handle("INT", ctrlC::pressed);
        Signals.handle("TERM", process::destroy);
        Thread out = pump(process.getInputStream(), new FileOutputStream(FileDescriptor.out), "trovik-stdout", false);
        Thread err = pump(process.getErrorStream(), new FileOutputStream(FileDescriptor.err), "trovik-stderr", false);
        pump(new FileInputStream(FileDescriptor.in), process.getOutputStream(), "trovik-stdin", true);
        int code = uninterruptibleWaitFor(process);
        joinQuietly(out);
        joinQuietly(err);
        process.getInputStream().close();
        process.getErrorStream().close();
        process.getOutputStream().close();
        return code == -1 ? 255 : code;
    }

    /** First Ctrl-C: interrupt; another within two seconds: terminate. Runs on the JVM's signal threads. */
    private static final class CtrlC {
        private final Trovik process;
        private long last; // guarded by this
        private boolean armed; // guarded by this: an interrupt was sent less than two seconds ago

        CtrlC(Trovik process) {
            this.process = process;
        }

        void pressed() {
            boolean terminate;
            synchronized (this) {
                long now = System.nanoTime();
                terminate = armed && now - last < SECOND_CTRL_C_NANOS;
                armed = !terminate;
                last = now;
            }
            if (terminate) {
                System.err.println("trovik: second Ctrl-C, terminating the command");
                process.destroy();
            } else if (process.interrupt()) {
                System.err.println(CTRL_C_PASSED_ON);
            } else if (process.isAlive()) {
                System.err.println("trovik: the command's helper did not acknowledge the interrupt");
            }
        }
    }

    /**
     * Copies {@code from} to {@code to} on a daemon thread until the end of the data. With {@code closeTarget} the
     * target is closed at the end (the command's input, so that it sees its end).
     */
    private static Thread pump(InputStream from, OutputStream to, String name, boolean closeTarget) {
        Thread t = new Thread(() -> {
            byte[] buf = new byte[CHUNK];
            try {
                for (int n; (n = from.read(buf)) > 0; ) {
                    to.write(buf, 0, n);
                    to.flush();
                }
            } catch (IOException e) {
                // The other side is gone (the command ended, or our own stream was closed): nothing to copy.
            } finally {
                if (closeTarget) {
                    try {
                        to.close();
                    } catch (IOException ignored) {
                        // Closing our end of the command's input raises nothing worth reporting.
                    }
                }
            }
        }, name);
        t.setDaemon(true);
        t.start();
        return t;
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

    /** Waits a little for a pump: descendants of the command may hold its pipes open long after its end. */
    private static void joinQuietly(Thread t) {
        try {
            t.join(DRAIN_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
