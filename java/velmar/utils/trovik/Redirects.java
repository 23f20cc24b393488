package velmar.utils.trovik;

import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ProcessBuilder.Redirect;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The redirects of one start, built on the command's three pipes: the files are opened before the launch, as the
 * JDK opens them; after it, a daemon thread per redirected stream (a pump) copies between the pipe and its
 * target, and the getter of a redirected stream gives a null stream.
 *
 * <ul>
 * <li>Input from a file: copied into the command's stdin, which is closed at the end of the file. When the
 * command no longer reads (it closed its input or ended), the copy stops. Input from the JVM's standard input
 * ({@code INHERIT}): see {@link InheritedInput}.</li>
 * <li>Output or error to a file, the JVM's own stdout or stderr ({@code INHERIT}, written to the descriptor, not
 * to {@code System.out}), or nowhere ({@code DISCARD}, read and dropped). When a write to the target fails (a
 * broken pipe, a full disk), the pump closes the command's pipe, so that the command's next write fails as it
 * would on the target itself, and the failure completes {@link #outcome} exceptionally.</li>
 * <li>{@code redirectErrorStream(true)}: stdout and stderr go to the one target in the order in which their
 * chunks arrive; with {@code PIPE}, {@link Merge} joins them for {@code getInputStream()}.</li>
 * </ul>
 *
 * <p>Threads: the pumps run until the end of their source; they hold no lock but their target's while they
 * write one chunk. A file opened here is closed by the last pump that writes to it, or by {@link #close()} when
 * the launch fails.
 */
final class Redirects {
    private static final int CHUNK = TrovikInputStream.CHUNK;

    /**
     * The JVM's own standard output and error, made once: every stream made on a {@code FileDescriptor} is
     * recorded in it for good, so a stream per start would pile up. Never closed.
     */
    private static final class Inherited {
        // Made on the library's rights: the JDK's INHERIT asks the caller for nothing.
        static final FileOutputStream OUT = Privileged.run(() -> new FileOutputStream(FileDescriptor.out));
        static final FileOutputStream ERR = Privileged.run(() -> new FileOutputStream(FileDescriptor.err));
    }

    /**
     * The JVM's standard input for the commands that inherit it: one daemon thread of the library reads it, for
     * all of them, so that no thread per command is left waiting in a read of a terminal or of a pipe that never
     * ends. Each chunk goes to the oldest command that still takes it; a command that has ended or closed its
     * input is passed over. The reader reads only while some command inherits the input; a chunk that its last
     * read brings when none does any more is kept for the next one. At the end of the JVM's input every such
     * command's input is closed, at once for those that come later.
     *
     * <p>Lock: {@code lock} guards the fields; a write to a command is made without it, so that a command that
     * does not read holds up the reader, as a shared descriptor would, but never a start or an end.
     */
    static final class InheritedInput {
        private static final Object lock = new Object();
        private static final java.util.ArrayDeque<TrovikOutputStream> takers = new java.util.ArrayDeque<>();
        private static boolean ended; // guarded by lock: the JVM's input has ended
        private static boolean reading; // guarded by lock: the reader thread runs
        private static byte[] kept; // guarded by lock: a chunk that no command took

        private InheritedInput() {
        }

        /** The command's input comes from the JVM's from now on. */
        static void subscribe(TrovikOutputStream stdin) {
            synchronized (lock) {
                if (!ended) {
                    takers.addLast(stdin);
                    lock.notifyAll();
                    if (!reading) {
                        reading = true;
                        daemon("trovik-stdin", InheritedInput::read);
                    }
                    return;
                }
            }
            closeQuietly(stdin);
        }

        /** The command has ended: it takes nothing more. */
        static void unsubscribe(TrovikOutputStream stdin) {
            synchronized (lock) {
                takers.remove(stdin);
            }
        }

        private static void read() {
            byte[] buf = new byte[CHUNK];
            FileInputStream in = Privileged.run(() -> new FileInputStream(FileDescriptor.in));
            for (;;) {
                byte[] chunk;
                synchronized (lock) {
                    while (takers.isEmpty()) {
                        try {
                            lock.wait();
                        } catch (InterruptedException e) {
                            // Nobody interrupts this thread; waiting on is what it is for.
                        }
                    }
                    chunk = kept;
                    kept = null;
                }
                if (chunk == null) {
                    int n;
                    try {
                        n = in.read(buf);
                    } catch (IOException e) {
                        n = -1; // a failed input counts as its end
                    }
                    if (n < 0) {
                        end();
                        return;
                    }
                    chunk = java.util.Arrays.copyOf(buf, n);
                }
                deliver(chunk);
            }
        }

        /** Gives the chunk to the oldest command that takes it, or keeps it when none does. */
        private static void deliver(byte[] chunk) {
            for (;;) {
                TrovikOutputStream taker;
                synchronized (lock) {
                    taker = takers.peekFirst();
                    if (taker == null) {
                        kept = chunk;
                        return;
                    }
                }
                try {
                    taker.write(chunk, 0, chunk.length);
                    taker.flush();
                    return;
                } catch (IOException e) {
                    // It ended or closed its input: the next one gets the chunk.
                    unsubscribe(taker);
                }
            }
        }

        private static void end() {
            java.util.List<TrovikOutputStream> last;
            synchronized (lock) {
                ended = true;
                last = new java.util.ArrayList<>(takers);
                takers.clear();
            }
            for (TrovikOutputStream stdin : last) {
                closeQuietly(stdin);
            }
        }
    }

    private static final AtomicInteger PUMPS = new AtomicInteger();

    private final Redirect[] redirects;
    private final boolean mergeError;
    private InputStream inputFile; // opened for a from(File) input, else null
    private Target outputTarget; // null for PIPE
    private Target errorTarget; // null for PIPE or when merged
    private TrovikOutputStream inheritedInput; // the command's stdin when it takes the JVM's input, else null

    /** Completed when every output pump has ended, whatever the outcome. */
    final CompletableFuture<Void> finished = new CompletableFuture<>();
    /** Completed when every output pump has ended; exceptionally at once with the first failure of one. */
    final CompletableFuture<Void> outcome = new CompletableFuture<>();
    private final AtomicInteger running = new AtomicInteger();

    private Redirects(Redirect[] redirects, boolean mergeError) {
        this.redirects = redirects;
        this.mergeError = mergeError;
    }

    /** Whether a start with these redirects needs no pump at all. */
    static boolean allPipes(Redirect[] redirects, boolean mergeError) {
        return !mergeError && redirects[0].type() == Redirect.Type.PIPE && redirects[1].type() == Redirect.Type.PIPE
                && redirects[2].type() == Redirect.Type.PIPE;
    }

    /**
     * Opens the files of the redirects, in the JDK's order (input, output, error); on a failure closes those
     * already open and throws the file's {@code FileNotFoundException}.
     */
    static Redirects open(Redirect[] redirects, boolean mergeError) throws IOException {
        Redirects r = new Redirects(redirects.clone(), mergeError);
        try {
            if (redirects[0].type() == Redirect.Type.READ) {
                r.inputFile = new FileInputStream(redirects[0].file());
            }
            r.outputTarget = Target.of(redirects[1], false);
            if (!mergeError) {
                r.errorTarget = Target.of(redirects[2], true);
            } else if (redirects[2].file() != null) {
                // Merged, the error's file is not written, but the JDK still opens it (creates or truncates it,
                // and fails the start when it cannot), and so does this start.
                new FileOutputStream(redirects[2].file(), redirects[2].type() == Redirect.Type.APPEND).close();
            }
        } catch (IOException | RuntimeException e) {
            r.close();
            throw e;
        }
        return r;
    }

    /** Closes what {@link #open} opened; for a launch that failed. */
    void close() {
        closeQuietly(inputFile);
        if (outputTarget != null) {
            outputTarget.closeOwned();
        }
        if (errorTarget != null) {
            errorTarget.closeOwned();
        }
    }

    /** The streams that the process's getters give. */
    static final class Streams {
        final TrovikOutputStream stdin;
        final TrovikInputStream stdout;
        final TrovikInputStream stderr;

        Streams(TrovikOutputStream stdin, TrovikInputStream stdout, TrovikInputStream stderr) {
            this.stdin = stdin;
            this.stdout = stdout;
            this.stderr = stderr;
        }
    }

    /** After the launch: starts the pumps on the three pipe streams; gives the streams for the getters. */
    Streams start(int serial, TrovikOutputStream in, TrovikInputStream out, TrovikInputStream err) {
        TrovikOutputStream stdin = in;
        if (inputFile != null) {
            pumpInput(inputFile, in, "trovik-" + serial + "-stdin");
            stdin = TrovikOutputStream.NULL;
        } else if (redirects[0].type() != Redirect.Type.PIPE) {
            inheritedInput = in;
            InheritedInput.subscribe(in);
            stdin = TrovikOutputStream.NULL;
        }
        int outputs = (outputTarget != null ? 1 : 0) + (errorTarget != null ? 1 : 0)
                + (mergeError && outputTarget != null ? 1 : 0);
        running.set(outputs);
        if (outputs == 0) {
            finished.complete(null);
            outcome.complete(null);
        }
        TrovikInputStream stdout = out;
        TrovikInputStream stderr = err;
        if (mergeError) {
            stderr = TrovikInputStream.NULL;
            if (outputTarget == null) {
                stdout = TrovikInputStream.merged(new Merge(out, err, serial));
            } else {
                outputTarget.users = 2;
                pumpOutput(out, outputTarget, "trovik-" + serial + "-stdout");
                pumpOutput(err, outputTarget, "trovik-" + serial + "-stderr");
                stdout = TrovikInputStream.NULL;
            }
        } else {
            if (outputTarget != null) {
                pumpOutput(out, outputTarget, "trovik-" + serial + "-stdout");
                stdout = TrovikInputStream.NULL;
            }
            if (errorTarget != null) {
                pumpOutput(err, errorTarget, "trovik-" + serial + "-stderr");
                stderr = TrovikInputStream.NULL;
            }
        }
        return new Streams(stdin, stdout, stderr);
    }

    /** Where an output pump writes; shared by two pumps when stderr is merged into a redirected stdout. */
    private static final class Target {
        final OutputStream stream; // null: DISCARD
        final boolean owned; // a file of this start, closed by its last pump
        int users = 1; // guarded by this

        private Target(OutputStream stream, boolean owned) {
            this.stream = stream;
            this.owned = owned;
        }

        /** The target of an output redirect (the error's when {@code error}), or null for PIPE; opens a file. */
        static Target of(Redirect redirect, boolean error) throws IOException {
            if (redirect.type() == Redirect.Type.PIPE) {
                return null;
            }
            if (redirect == Redirect.DISCARD) {
                return new Target(null, false);
            }
            if (redirect.type() == Redirect.Type.INHERIT) {
                return new Target(error ? Inherited.ERR : Inherited.OUT, false);
            }
            File file = redirect.file();
            return new Target(new FileOutputStream(file, redirect.type() == Redirect.Type.APPEND), true);
        }

        synchronized void write(byte[] b, int n) throws IOException {
            if (stream != null) {
                stream.write(b, 0, n);
            }
        }

        /** One pump is done with the target; the last one closes an owned file. */
        void release() {
            synchronized (this) {
                if (--users > 0) {
                    return;
                }
            }
            closeOwned();
        }

        void closeOwned() {
            if (owned) {
                closeQuietly(stream);
            }
        }
    }

    private static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(null, body, name + "-" + PUMPS.incrementAndGet(), 256 * 1024, false);
        t.setDaemon(true);
        t.start();
        return t;
    }

    /** The command has ended: it takes no more of the JVM's input. Runs on the exit waiter. */
    void commandEnded() {
        if (inheritedInput != null) {
            InheritedInput.unsubscribe(inheritedInput);
        }
    }

    private void pumpInput(InputStream source, TrovikOutputStream stdin, String name) {
        daemon(name, () -> {
            byte[] buf = new byte[CHUNK];
            try {
                for (int n; (n = source.read(buf)) > 0; ) {
                    stdin.write(buf, 0, n);
                    stdin.flush();
                }
            } catch (IOException e) {
                // The command no longer reads (or the source failed): nothing more to copy.
            } finally {
                closeQuietly(stdin);
                closeQuietly(source);
            }
        });
    }

    private void pumpOutput(TrovikInputStream pipe, Target target, String name) {
        daemon(name, () -> {
            byte[] buf = new byte[CHUNK];
            IOException failure = null;
            try {
                for (int n; (n = pipe.read(buf)) > 0; ) {
                    try {
                        target.write(buf, n);
                    } catch (IOException e) {
                        failure = e;
                        break;
                    }
                }
            } catch (IOException e) {
                failure = e; // the pipe itself failed
            } finally {
                pipe.close(); // after a failed write: the command's next write fails too
                target.release();
                ended(failure);
            }
        });
    }

    /** One output pump has ended. */
    private void ended(IOException failure) {
        if (failure != null) {
            outcome.completeExceptionally(failure);
        }
        if (running.decrementAndGet() == 0) {
            outcome.complete(null);
            finished.complete(null);
        }
    }

    private static void closeQuietly(java.io.Closeable c) {
        if (c == null) {
            return;
        }
        try {
            c.close();
        } catch (IOException ignored) {
            // A close of a file that we only read or wrote through unbuffered writes, or of a command's input
            // flushed after each chunk, loses nothing.
        }
    }

    /**
     * stdout and stderr joined for {@code getInputStream()} under {@code redirectErrorStream(true)}: two feeder
     * threads read the pipes and put their chunks into a ring of {@value #RING} bytes, in the order they arrive;
     * the reader takes from it. A full ring holds the feeders, and so the command, as a full pipe would. The
     * stream's end comes when both pipes have ended. {@link #close()} drops what the ring holds, closes both
     * pipes and lets the feeders go.
     */
    static final class Merge {
        static final int RING = 32 * 1024;

        private final byte[] ring = new byte[RING]; // guarded by this
        private int head; // guarded by this: the index of the oldest byte
        private int count; // guarded by this
        private int feeding = 2; // guarded by this: feeders not yet at their end
        private boolean closed; // guarded by this
        private IOException failure; // guarded by this: a feeder's read failure, given to the reader at the end
        private final TrovikInputStream out;
        private final TrovikInputStream err;

        Merge(TrovikInputStream out, TrovikInputStream err, int serial) {
            this.out = out;
            this.err = err;
            daemon("trovik-" + serial + "-stdout", () -> feed(out));
            daemon("trovik-" + serial + "-stderr", () -> feed(err));
        }

        private void feed(TrovikInputStream pipe) {
            byte[] buf = new byte[CHUNK];
            IOException error = null;
            try {
                for (int n; (n = pipe.read(buf)) > 0; ) {
                    if (!put(buf, n)) {
                        break;
                    }
                }
            } catch (IOException e) {
                error = e;
            } finally {
                pipe.close();
                synchronized (this) {
                    feeding--;
                    if (error != null && failure == null && !closed) {
                        failure = error;
                    }
                    notifyAll();
                }
            }
        }

        /** Puts a chunk, waiting while the ring is full; false when the stream was closed meanwhile. */
        private synchronized boolean put(byte[] b, int n) {
            boolean interrupted = false;
            try {
                for (int done = 0; done < n; ) {
                    while (count == ring.length && !closed) {
                        try {
                            wait();
                        } catch (InterruptedException e) {
                            interrupted = true;
                        }
                    }
                    if (closed) {
                        return false;
                    }
                    int tail = (head + count) % ring.length;
                    int k = Math.min(n - done, Math.min(ring.length - count, ring.length - tail));
                    System.arraycopy(b, done, ring, tail, k);
                    count += k;
                    done += k;
                    notifyAll();
                }
                return true;
            } finally {
                if (interrupted) {
                    Thread.currentThread().interrupt();
                }
            }
        }

        /**
         * Takes up to {@code len} bytes into {@code dst} from index 0, waiting while the ring is empty and a feeder
         * is still at work, as a pipe read waits. Returns the count, 0 at the end.
         */
        synchronized int take(byte[] dst, int len) throws IOException {
            boolean interrupted = false;
            try {
                while (count == 0 && feeding > 0 && !closed) {
                    try {
                        wait();
                    } catch (InterruptedException e) {
                        interrupted = true; // pipe reads are not interruptible either
                    }
                }
                if (closed) {
                    throw new IOException("Stream closed");
                }
                if (count == 0) {
                    if (failure != null) {
                        throw failure;
                    }
                    return 0;
                }
                int k = Math.min(len, Math.min(count, ring.length - head));
                System.arraycopy(ring, head, dst, 0, k);
                head = (head + k) % ring.length;
                count -= k;
                notifyAll();
                return k;
            } finally {
                if (interrupted) {
                    Thread.currentThread().interrupt();
                }
            }
        }

        synchronized int available() {
            return count;
        }

        synchronized boolean isClosed() {
            return closed;
        }

        /** Drops what the ring holds and closes both pipes; idempotent, never blocks. */
        void close() {
            synchronized (this) {
                if (closed) {
                    return;
                }
                closed = true;
                count = 0;
                notifyAll();
            }
            out.close();
            err.close();
        }
    }
}
