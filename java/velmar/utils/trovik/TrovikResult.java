package velmar.utils.trovik;

import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.Reader;
import java.nio.charset.Charset;
import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;

/**
 * What {@link TrovikBuilder#run(Duration)} gives: the command's exit code, its standard output and error as text,
 * and whether its time ran out.
 *
 * <pre>{@code
 * TrovikResult r = new TrovikBuilder("git", "status", "--short").run(Duration.ofSeconds(10));
 * if (r.timedOut() || r.exitCode() != 0) {
 *     throw new IOException("git failed (" + r.exitCode() + "): " + r.stderr());
 * }
 * for (String line : r.stdout().split("\n")) { ... }
 * }</pre>
 */
public final class TrovikResult {
    private final int exitCode;
    private final String stdout;
    private final String stderr;
    private final boolean timedOut;

    TrovikResult(int exitCode, String stdout, String stderr, boolean timedOut) {
        this.exitCode = exitCode;
        this.stdout = stdout;
        this.stderr = stderr;
        this.timedOut = timedOut;
    }

    /**
     * The command's exit code, as {@link Trovik#waitFor()} gives it: on Linux 128+N when it died of signal N (so
     * 130 after an interrupt it did not catch, 143 after the terminate request's SIGTERM).
     *
     * @return the exit code
     */
    public int exitCode() {
        return exitCode;
    }

    /**
     * Everything the command wrote to its standard output, decoded as JDK 17's {@code Process.inputReader()}
     * decodes it (the {@code native.encoding} charset); empty when the builder redirected the output elsewhere.
     *
     * @return the output, line ends as the command wrote them
     */
    public String stdout() {
        return stdout;
    }

    /**
     * Everything the command wrote to its standard error, decoded as {@link #stdout()}; empty when the builder
     * redirected it (with {@code redirectErrorStream(true)} it is part of {@link #stdout()}).
     *
     * @return the error output
     */
    public String stderr() {
        return stderr;
    }

    /**
     * Whether the time ran out and the command was interrupted, and terminated when it still ran after the
     * grace; {@link #exitCode()} then tells how it ended.
     *
     * @return true when the timeout fired
     */
    public boolean timedOut() {
        return timedOut;
    }

    @Override
    public String toString() {
        return "TrovikResult[exitCode=" + exitCode + (timedOut ? ", timed out" : "") + ", stdout " + stdout.length()
                + " chars, stderr " + stderr.length() + " chars]";
    }

    /** The grace of {@link TrovikBuilder#run(Duration)} between the interrupt and the terminate request. */
    static final Duration DEFAULT_GRACE = Duration.ofSeconds(TrovikBuilder.DEFAULT_GRACE_SECONDS);

    /**
     * The one-call run: starts the command with its input closed, reads both outputs on threads of their own (so
     * neither pipe can fill and block the command), and waits; when {@code timeout} passes, interrupts it, and
     * after {@code grace} terminates it. Output still coming from a descendant after the command's end is taken
     * for at most {@value Trovik#DRAIN_MILLIS} ms, as the redirects take it.
     */
    static TrovikResult run(TrovikBuilder builder, Duration timeout, Duration grace, Consumer<String> outputLines,
            Consumer<String> errorLines) throws IOException, InterruptedException {
        Objects.requireNonNull(timeout, "timeout");
        Objects.requireNonNull(grace, "grace");
        Trovik process = builder.start();
        Collector out = new Collector(process, process.getInputStream(), outputLines);
        Collector err = new Collector(process, process.getErrorStream(), errorLines);
        try {
            process.getOutputStream().close();
            out.start("trovik-run-stdout");
            err.start("trovik-run-stderr");
            boolean timedOut = false;
            if (!timeout.isZero() && !timeout.isNegative() && !process.waitFor(nanos(timeout), TimeUnit.NANOSECONDS)) {
                timedOut = true;
                process.interrupt();
                if (!process.waitFor(nanos(grace), TimeUnit.NANOSECONDS)) {
                    process.destroy();
                }
            }
            int code = process.waitFor();
            long drainEnd = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Trovik.DRAIN_MILLIS);
            String stdout = out.finish(drainEnd);
            String stderr = err.finish(drainEnd);
            return new TrovikResult(code, stdout, stderr, timedOut);
        } catch (InterruptedException | IOException | RuntimeException | Error e) {
            // The caller gives up on the run: the command goes with it.
            process.destroy();
            throw e;
        } finally {
            out.close();
            err.close();
        }
    }

    private static long nanos(Duration d) {
        try {
            return d.toNanos();
        } catch (ArithmeticException tooLong) {
            return Long.MAX_VALUE;
        }
    }

    /** The charset of Process.inputReader(): native.encoding (JDK 17 and later), else the default. */
    private static Charset outputCharset() {
        String name = System.getProperty("native.encoding");
        try {
            return name == null ? Charset.defaultCharset() : Charset.forName(name);
        } catch (IllegalArgumentException unknown) {
            return Charset.defaultCharset();
        }
    }

    /** Reads one stream to its end on a daemon thread: the whole text, and its lines to a consumer as they come. */
    private static final class Collector implements Runnable {
        private final Trovik process;
        private final InputStream in;
        private final Consumer<String> lines;
        private final StringBuilder text = new StringBuilder(); // guarded by this
        private int lineStart; // guarded by this: where the line not yet handed out begins in text
        private boolean finished; // guarded by this: the run has returned, nothing more goes to the consumer
        private Throwable failure; // guarded by this: the read's or the consumer's
        private boolean ended; // guarded by this: the read reached the end of the stream

        Collector(Trovik process, InputStream in, Consumer<String> lines) {
            this.process = process;
            this.in = in;
            this.lines = lines;
        }

        void start(String name) {
            Thread thread = new Thread(this, name);
            thread.setDaemon(true);
            thread.start();
        }

        @Override
        public void run() {
            try (Reader reader = new InputStreamReader(in, outputCharset())) {
                char[] buffer = new char[8192];
                for (int n; (n = reader.read(buffer)) > 0;) {
                    synchronized (this) {
                        text.append(buffer, 0, n);
                        handLines(false);
                    }
                }
                synchronized (this) {
                    handLines(true);
                    ended = true;
                }
            } catch (IOException | RuntimeException | Error e) {
                boolean first;
                synchronized (this) {
                    first = !finished && failure == null;
                    if (first) {
                        failure = e;
                    }
                }
                if (first) {
                    process.destroy(); // a consumer that failed ends the run; so does a read that failed
                }
            } finally {
                synchronized (this) {
                    notifyAll();
                }
            }
        }

        /** Hands the complete lines (and at the end the last one) to the consumer. Caller holds this. */
        private void handLines(boolean atEnd) {
            if (lines == null || finished) {
                return;
            }
            for (int newline; (newline = text.indexOf("\n", lineStart)) >= 0;) {
                int end = newline > lineStart && text.charAt(newline - 1) == '\r' ? newline - 1 : newline;
                String line = text.substring(lineStart, end);
                lineStart = newline + 1;
                lines.accept(line);
            }
            if (atEnd && lineStart < text.length()) {
                String line = text.substring(lineStart);
                lineStart = text.length();
                lines.accept(line);
            }
        }

        /** Waits until the stream's end, or until {@code drainEnd}; gives the text and stops the consumer. */
        synchronized String finish(long drainEnd) throws IOException, InterruptedException {
            for (long left; !ended && failure == null && (left = drainEnd - System.nanoTime()) > 0;) {
                TimeUnit.NANOSECONDS.timedWait(this, left);
            }
            finished = true;
            if (failure instanceof IOException) {
                throw (IOException) failure;
            }
            if (failure instanceof RuntimeException) {
                throw (RuntimeException) failure;
            }
            if (failure instanceof Error) {
                throw (Error) failure;
            }
            return text.toString();
        }

        void close() {
            try {
                in.close();
            } catch (IOException ignored) {
                // the stream is given up either way
            }
        }
    }
}
