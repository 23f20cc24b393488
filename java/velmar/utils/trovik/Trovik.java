package velmar.utils.trovik;

import java.io.IOException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.TimeUnit;

/**
 * A command started through the Trovik library, with its standard input, output and error on pipes; used like
 * any {@link Process}. Start one with {@link TrovikBuilder}.
 *
 * <p>What Trovik adds to a {@code Process}: {@link #interrupt()} sends the command a Ctrl-C, on Windows as well as
 * on Linux, and reports whether the command's console helper delivered it. The helper ({@code ombrix}) stands
 * between the JVM and the command and carries out interrupts and terminations; the library never ends a process
 * itself.
 *
 * <p><b>Process id.</b> The library names the process by a <em>serial</em> ({@link #serial()}), a positive number
 * of its own, and never learns the operating system's id of the command. So {@link #pid()} and
 * {@link #toHandle()} throw {@link UnsupportedOperationException}, as {@code Process} does by default, and with
 * them {@link #info()}, {@link #children()} and {@link #descendants()}. The detached launch,
 * {@link TrovikBuilder#startDetached()}, is the one that gives an operating-system id.
 *
 * <p><b>Exit code.</b> The exit code is the command's; on Linux 128 + N when it died of signal N. It is -1 when
 * the library could not learn it: the library frees a process's slot as soon as the process has ended and keeps
 * the exit codes of the latest 256 ended processes for a wait that comes after that; the class begins its wait
 * right after the launch returns, so only a wait that falls behind by that many ended launches finds none. On Linux
 * no command has -1 as its exit code otherwise.
 *
 * <p><b>Threads.</b> Every method may be called from any thread. The launch runs on the thread that calls
 * {@code start()}; each running process then has one daemon thread of the class waiting for its end, and one
 * daemon thread per stream redirected to or from a file (or {@code DISCARD}) copying it until the end of its
 * data.
 *
 * <p><b>Streams.</b> The input stream is a {@code BufferedOutputStream} of 8 KiB, as the JDK's is: call
 * {@code flush()} to send what was written before waiting for the command's answer ({@link TrovikOutputStream}).
 * The output and error streams buffer as {@link TrovikInputStream} describes. Close them when done (or let them
 * become unreachable: a cleaner closes them then). The end of the command closes its input stream's pipe and, on
 * Linux, releases its output and error pipes, as the JDK does: what they hold can still be read, and no descriptor
 * waits for a close (a pipe that a descendant still holds stays until a read meets its end or the stream is
 * closed). A redirected stream's getter gives a null stream ({@link TrovikBuilder} describes the redirects).
 *
 * <p>What the library does not do that {@code Process} does (pipelines, the process id, and its limits) is listed
 * in the <a href="package-summary.html#not-done">package description</a>.
 */
public final class Trovik extends Process {
    private static final int SIGNAL_PROBE = 0;
    private static final int SIGNAL_INTERRUPT = 2;
    private static final int SIGNAL_KILL = 9;
    private static final int SIGNAL_TERMINATE = 15;

    private static native int exec0(String[] cmdarray, String[] envp, String dir, int[] channels) throws Exception;

    private static native int exec1(String[] cmdarray, String[] envp, String dir) throws Exception;

    private static native int raise(int serial, int sig);

    private static native int waitFor(int serial);

    static {
        NativeLibrary.load();
        // The JVM binds a native method at its first call, which takes a symbol lookup. Bind the two that run
        // between a launch and the start of its wait now (serial 0 names no process: both just return -1), so
        // that the first launch goes from exec0 to waitFor as fast as later ones.
        waitFor(0);
        raise(0, SIGNAL_PROBE);
    }

    /** The exit waiters: one thread per running process, created on demand and kept a minute when idle. */
    private static final ExitWaiters EXIT_WAITERS = new ExitWaiters(ExitWaiters.IDLE_NANOS);

    /**
     * After the command's end, how long {@link #waitFor()} waits at most for the copies of redirected output to
     * reach the end of their pipes, which a descendant of the command may hold open.
     */
    static final long DRAIN_MILLIS = 500;

    private final int serial;
    private final TrovikOutputStream stdin;
    private final TrovikInputStream stdout;
    private final TrovikInputStream stderr;
    /** Completed with the exit code by the process's exit waiter; never with a failure. */
    private final Completion<Integer> exitCode;
    /** The exit code once the command has ended and its redirected output is copied (or the drain time is up). */
    private final Completion<Integer> ended;
    /** The copies of the redirected output (see {@link #onRedirectsDone()}); null when nothing is redirected. */
    private final Redirects redirects;

    private Trovik(int serial, int[] channels, TrovikOutputStream in, TrovikInputStream out, TrovikInputStream err,
            Completion<Integer> exitCode, Redirects redirects) {
        this.serial = serial;
        this.exitCode = exitCode;
        this.redirects = redirects;
        // Writes fail once the command has ended; its input's handle need not wait for the cleaner. Runs on the
        // exit waiter, or here when the command has already ended.
        if (redirects == null) {
            exitCode.whenDone(new AtTheEnd(in, null));
            stdin = in;
            stdout = out;
            stderr = err;
            ended = exitCode;
            return;
        }
        Redirects.Streams streams = redirects.start(serial, in, out, err, channels);
        exitCode.whenDone(new AtTheEnd(in, redirects)); // after the start, which may subscribe the input
        stdin = streams.stdin;
        stdout = streams.stdout;
        stderr = streams.stderr;
        // After the end, an exit waiter waits a bounded time for the copies; no timer thread is needed.
        ended = new Completion<>();
        exitCode.whenDone(new Drain(exitCode, redirects, ended));
    }

    // The steps after a launch are classes rather than lambdas: the first use of each lambda costs a cold JVM a
    // class made at run time, and the first lambda of all the method-handle machinery, at a tool's start or a
    // program's first launch. For the same reason they meet in a Completion, not a CompletableFuture.

    /** An exit waiter's work: the native wait for the end of the process {@code serial}. */
    private static final class ExitWait implements Runnable {
        private final int serial;
        private final Completion<Integer> exitCode;

        ExitWait(int serial, Completion<Integer> exitCode) {
            this.serial = serial;
            this.exitCode = exitCode;
        }

        @Override
        public void run() {
            exitCode.complete(waitFor(serial));
        }
    }

    /** Tells the input stream, and the redirects when there are any, that the command has ended. */
    private static final class AtTheEnd implements Runnable {
        private final TrovikOutputStream in;
        private final Redirects redirects;

        AtTheEnd(TrovikOutputStream in, Redirects redirects) {
            this.in = in;
            this.redirects = redirects;
        }

        @Override
        public void run() {
            in.commandEnded();
            if (redirects != null) {
                redirects.commandEnded();
            }
        }
    }

    /**
     * After the end, the bounded wait for the copies of the redirected output, then {@code ended}. Handed to an
     * exit waiter, never run where the end is learnt: that may be the launching thread, when the command has
     * ended before its start returned. When no waiter can be had, the thread at hand waits.
     */
    private static final class Drain implements Runnable {
        private final Completion<Integer> exitCode;
        private final Redirects redirects;
        private final Completion<Integer> ended;
        private boolean handedOver; // read and written by the thread that runs it, first to hand it over

        Drain(Completion<Integer> exitCode, Redirects redirects, Completion<Integer> ended) {
            this.exitCode = exitCode;
            this.redirects = redirects;
            this.ended = ended;
        }

        @Override
        public void run() {
            if (!handedOver) {
                handedOver = true;
                try {
                    EXIT_WAITERS.execute(this);
                    return;
                } catch (RuntimeException | Error e) {
                    // no thread to be had: this one waits
                }
            }
            try {
                redirects.finished.await(TimeUnit.MILLISECONDS.toNanos(DRAIN_MILLIS));
                // false: a descendant holds a pipe open; its later output is still copied, after the end
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            ended.complete(exitCode.valueOr(-1));
        }
    }

    /** Completes a future of the API with the process, for {@link #onExit()}: in the common pool, as the JDK's. */
    private static final class ExitFuture implements Runnable {
        private final CompletableFuture<Process> future;
        private final Trovik process;

        ExitFuture(CompletableFuture<Process> future, Trovik process) {
            this.future = future;
            this.process = process;
        }

        @Override
        public void run() {
            future.completeAsync(new java.util.function.Supplier<Process>() {
                @Override
                public Process get() {
                    return process;
                }
            });
        }
    }

    /**
     * Completes a future of the API with the outcome of the copies, for {@link #onRedirectsDone()}: the process,
     * or the first failure in a {@code CompletionException}, as a dependent future would have it.
     */
    private static final class RedirectsFuture implements Runnable {
        private final CompletableFuture<Trovik> future;
        private final Completion<Void> outcome;
        private final Trovik process;

        RedirectsFuture(CompletableFuture<Trovik> future, Completion<Void> outcome, Trovik process) {
            this.future = future;
            this.outcome = outcome;
            this.process = process;
        }

        @Override
        public void run() {
            Throwable failure = outcome.failure();
            if (failure == null) {
                future.complete(process);
            } else {
                future.completeExceptionally(new CompletionException(failure));
            }
        }
    }

    /**
     * Launches through the console helper on the calling thread, then hands the wait for the end to an exit
     * waiter, so that start() costs no hand-over between threads. The launch is not interruptible: an abandoned
     * launch would leave a process that nobody owns. When no waiter can be had, the command is asked to end and
     * the launch fails, for the same reason.
     */
    static Trovik launch(String[] words, String[] envp, String dir, String program, Redirects redirects)
            throws IOException {
        // The long form of the channels array: what each standard stream gets, and the system's error code of
        // a failure.
        // Three pipes: all zero (CHANNEL_PIPE). A launch without redirects loads nothing of that class.
        int[] channels = redirects == null ? new int[Redirects.CHANNELS] : redirects.channelsRequest();
        int serial;
        try {
            serial = exec0(words, envp, dir, channels);
        } catch (Exception e) {
            if (redirects != null) {
                redirects.close();
            }
            int code = channels[Redirects.CHANNEL_REASON];
            throw launchFailure(code != 0 ? ProgramLookup.failure(code, e.getMessage()) : e, program, dir);
        }
        Completion<Integer> exitCode = new Completion<>();
        try {
            EXIT_WAITERS.execute(new ExitWait(serial, exitCode));
        } catch (RuntimeException | Error e) {
            // The command is ended, and its end waited for here (the helper's grace, then its SIGKILL), before the
            // failure reaches the caller: nothing of a failed start runs on.
            raise(serial, SIGNAL_TERMINATE);
            waitFor(serial);
            for (int i = 0; i < 3; i++) {
                if (channels[3 + i] == Redirects.CHANNEL_PIPE) {
                    TrovikInputStream.close0(channels[i]);
                }
            }
            if (redirects != null) {
                redirects.close();
            }
            throw noThread(program, dir, "no thread to wait for its end", e);
        }
        // A stream that the natives gave no pipe (the JVM's own, or stderr with stdout) has a null stream.
        TrovikOutputStream in = channels[3] == Redirects.CHANNEL_PIPE ? new TrovikOutputStream(channels[0])
                : TrovikOutputStream.NULL;
        TrovikInputStream out = channels[4] == Redirects.CHANNEL_PIPE ? new TrovikInputStream(channels[1])
                : TrovikInputStream.NULL;
        TrovikInputStream err = channels[5] == Redirects.CHANNEL_PIPE ? new TrovikInputStream(channels[2])
                : TrovikInputStream.NULL;
        try {
            return new Trovik(serial, channels, in, out, err, exitCode, redirects);
        } catch (RuntimeException | Error e) {
            // A copying thread of a redirect that cannot start (a process limit): the command is ended and its end
            // waited for, as above; the copies that did start meet the end of their pipes, and the streams close.
            raise(serial, SIGNAL_TERMINATE);
            exitCode.awaitUninterruptibly();
            in.close();
            out.close();
            err.close();
            if (redirects != null) {
                redirects.close();
            }
            throw noThread(program, dir, "no thread to copy its redirected streams", e);
        }
    }

    /** A launch that failed for want of a thread, with the JVM's reason (a process limit, memory). */
    private static IOException noThread(String program, String dir, String what, Throwable cause) {
        String reason = cause.getMessage() == null ? cause.toString() : cause.getMessage();
        return new IOException("Cannot run program " + CommandLine.printable(program)
                + (dir == null ? "" : " (in directory " + CommandLine.printable(dir) + ")") + ": " + what + " ("
                + reason + ")", cause);
    }

    /**
     * The checked failures of a launch as {@code IOException}, named after the program as
     * {@code ProcessBuilder} does. The natives' {@code java.lang.Exception} for a command line over 1024 bytes or
     * an environment over 4096 bytes becomes an {@code IOException} whose message says so; the original is the
     * cause.
     */
    static IOException launchFailure(Throwable cause, String program, String dir) {
        if (cause instanceof RuntimeException) {
            throw (RuntimeException) cause;
        }
        if (cause instanceof Error) {
            throw (Error) cause;
        }
        String where = "Cannot run program " + CommandLine.printable(program)
                + (dir == null ? "" : " (in directory " + CommandLine.printable(dir) + ")");
        SecurityException refused = cause instanceof IOException ? Privileged.readRefused(program) : null;
        if (refused != null) {
            return new IOException(where, refused); // the JDK's: no reason for a program the caller may not read
        }
        String reason = cause.getMessage() == null ? cause.toString()
                : ProgramLookup.withoutLineEnd(cause.getMessage());
        if (!(cause instanceof IOException)) {
            if ("Too long command line".equals(reason)) {
                reason += " (the library's limit is 1024 bytes for the whole line, its helper's part included)";
            } else if ("Too many environment variables".equals(reason)) {
                reason += " (the library's limit is 4096 bytes for the whole environment)";
            }
        } else if ("Launching failed".equals(reason)) {
            reason += " (the console helper could not start the command)";
        }
        return new IOException(where + ": " + reason, cause);
    }

    /** The direct launch in a new console: the operating system's process id. */
    static long launchDetached(String[] words, String[] envp, String dir, String program) throws IOException {
        try {
            return exec1(words, envp, dir);
        } catch (Exception e) {
            throw launchFailure(e, program, dir);
        }
    }

    /**
     * The library's name for this process.
     *
     * @return the serial: positive, and unique among the processes that this JVM's library started
     */
    public int serial() {
        return serial;
    }

    /** The command's standard input; see {@link TrovikOutputStream}. */
    @Override
    public TrovikOutputStream getOutputStream() {
        return stdin;
    }

    /** The command's standard output; see {@link TrovikInputStream}. */
    @Override
    public TrovikInputStream getInputStream() {
        return stdout;
    }

    /** The command's standard error; see {@link TrovikInputStream}. */
    @Override
    public TrovikInputStream getErrorStream() {
        return stderr;
    }

    /**
     * Waits for the command to end. With output or error redirected to a file, the JVM's own streams or
     * {@code DISCARD}, it then also waits until their copies have reached the end of the pipes, so that a file
     * holds the command's whole output when this returns; but at most {@value #DRAIN_MILLIS} ms, since a
     * descendant that outlives the command may hold the pipe open (its later output is still copied).
     *
     * @return the exit code (see the class description)
     * @throws InterruptedException when the waiting thread is interrupted; the command runs on
     */
    @Override
    public int waitFor() throws InterruptedException {
        return ended.await();
    }

    /**
     * Waits at most {@code timeout} for the command to end (and, with redirected output, for its copies, as
     * {@link #waitFor()} says).
     *
     * @return true when it has ended, false when the time ran out first
     * @throws InterruptedException when the waiting thread is interrupted
     * @throws NullPointerException when {@code unit} is null, always
     */
    @Override
    public boolean waitFor(long timeout, TimeUnit unit) throws InterruptedException {
        long nanos = unit.toNanos(timeout);
        if (ended.isDone()) {
            return true;
        }
        if (nanos <= 0) {
            return false;
        }
        return ended.await(nanos);
    }

    /**
     * The exit code of the ended command.
     *
     * @throws IllegalThreadStateException while the command runs
     */
    @Override
    public int exitValue() {
        if (!exitCode.isDone()) {
            if (raise(serial, SIGNAL_PROBE) == 0) {
                throw new IllegalThreadStateException("process hasn't exited"); // the JDK's words
            }
            // The probe found the process gone: its waiter is returning from the native wait right now.
        }
        return exitCode.awaitUninterruptibly();
    }

    /** Whether the command still runs: the library's probe, which never blocks. */
    @Override
    public boolean isAlive() {
        return !exitCode.isDone() && raise(serial, SIGNAL_PROBE) == 0;
    }

    /**
     * A future completed with this process when the command ends; it is completed by the process's exit waiter,
     * without polling, and its dependent actions run in the common pool. Each call gives a new future.
     */
    @Override
    public CompletableFuture<Process> onExit() {
        CompletableFuture<Process> future = new CompletableFuture<>();
        ended.whenDone(new ExitFuture(future, this));
        return future;
    }

    /**
     * The copies of the redirected output and error ({@link TrovikBuilder#redirectOutput}, ...): completed with
     * this process when every copy has reached the end of its pipe, that is when the command and every descendant
     * that shares the pipe have closed it; completed exceptionally, at once, with the {@code IOException} of the
     * first copy whose target failed (a broken pipe on the JVM's stdout, a full disk). Such a copy has closed the
     * command's pipe, so that the command's next write to it fails as it would on the target itself. Completed at
     * once when nothing is redirected, or only to {@code PIPE}. Each call gives a new future.
     *
     * @return the future of the copies
     */
    public CompletableFuture<Trovik> onRedirectsDone() {
        if (redirects == null) {
            return CompletableFuture.completedFuture(this);
        }
        CompletableFuture<Trovik> future = new CompletableFuture<>();
        redirects.outcome.whenDone(new RedirectsFuture(future, redirects.outcome, this));
        return future;
    }

    /**
     * Sends the command a Ctrl-C (on Linux SIGINT to its process group, on Windows a console Ctrl-C event) through
     * the console helper. The command may catch it and go on, or end; use {@link #waitFor()} to learn which.
     *
     * @return true when the helper delivered it and acknowledged within 100 ms; false when it did not (also when
     *         the command has ended)
     */
    public boolean interrupt() {
        return raise(serial, SIGNAL_INTERRUPT) == 1;
    }

    /**
     * Asks the console helper to end the command with all its descendants, and returns at once. On Linux the
     * helper sends SIGTERM to the command's process group and its own children and, after a short grace period,
     * SIGKILL to every descendant, also those that left the group or the session (the helper is their child
     * subreaper); on Windows it terminates the command's job. Does nothing when the command has ended.
     */
    @Override
    public void destroy() {
        raise(serial, SIGNAL_TERMINATE);
    }

    /**
     * The same terminate request as {@link #destroy()}: the library has one request, which ends the command also
     * when it ignores or catches SIGTERM.
     *
     * @return this process
     */
    @Override
    public Process destroyForcibly() {
        raise(serial, SIGNAL_KILL);
        return this;
    }

    /**
     * True on Linux, where {@link #destroy()} gives the command a SIGTERM it can handle before it is killed;
     * false on Windows, where the command is terminated at once.
     */
    @Override
    public boolean supportsNormalTermination() {
        return !NativeLibrary.runningOnWindows();
    }

    /**
     * Not supported: the library knows the process by its serial only.
     *
     * @throws UnsupportedOperationException always
     */
    @Override
    public long pid() {
        throw new UnsupportedOperationException(
                "Trovik processes have a library serial (serial() = " + serial + "), not a known process id");
    }

    /**
     * Not supported: the library knows the process by its serial only.
     *
     * @throws UnsupportedOperationException always
     */
    @Override
    public ProcessHandle toHandle() {
        throw new UnsupportedOperationException(
                "Trovik processes have a library serial (serial() = " + serial + "), not a process handle");
    }

    /**
     * The JDK's form with the serial in place of the process id: {@code Trovik[serial=3, exitValue="not exited"]}
     * while the command runs, {@code Trovik[serial=3, exitValue=0]} once it has ended.
     */
    @Override
    public String toString() {
        Integer code = exitCode.valueOr(null);
        return "Trovik[serial=" + serial + ", exitValue=" + (code == null ? "\"not exited\"" : code) + "]";
    }
}
