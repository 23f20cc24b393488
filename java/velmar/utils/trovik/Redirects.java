package velmar.utils.trovik;

import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ProcessBuilder.Redirect;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The redirects of one start. What the natives give the command itself is asked for in the launch's channels
 * array ({@link #channelsRequest}): the JVM's own standard stream for {@code INHERIT}, and one pipe for stdout
 * and stderr under {@code redirectErrorStream(true)}. The rest is built on the command's pipes: the files are
 * opened before the launch, as the JDK opens them; after it, a daemon thread per redirected stream (a pump)
 * copies between the pipe and its target, and the getter of a redirected stream gives a null stream.
 *
 * <ul>
 * <li>Input from a file: copied into the command's stdin, which is closed at the end of the file. When the
 * command no longer reads (it closed its input or ended), the copy stops.</li>
 * <li>Output or error to a file, or nowhere ({@code DISCARD}, read and dropped). When a write to the target fails
 * (a broken pipe, a full disk), the pump closes the command's pipe, so that the command's next write fails as it
 * would on the target itself, and the failure completes {@link #outcome} at once.</li>
 * <li>{@code INHERIT} where the JVM's own stream cannot serve the command (on Windows a console's handle, since
 * the command has a console of its own): the output and error are copied to the JVM's descriptors 1 and 2 (not
 * through {@code System.out}), and the input from the JVM's standard input through {@link InheritedInput}.</li>
 * </ul>
 *
 * <p>Threads: the pumps run until the end of their source; they hold no lock but their target's while they
 * write one chunk. A file opened here is closed by its pump, or by {@link #close()} when the launch fails.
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
     * The JVM's standard input for the commands that inherit it where it cannot serve them itself (on Windows a
     * console's handle, see {@link #start}): one daemon thread of the library reads it, for all of them, so that no thread per command is left waiting in a read of a terminal or of a pipe that never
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

    /** What a standard stream asks the natives for, and what it got: channels[3..5] of a launch. */
    static final int CHANNEL_PIPE = 0;
    static final int CHANNEL_CALLERS_OWN = 1;
    static final int CHANNEL_WITH_OUTPUT = 2;
    /** The long form of the channels array; channels[6] is the system's error code of a failed launch. */
    static final int CHANNELS = 7;
    static final int CHANNEL_REASON = 6;

    private final Redirect[] redirects;
    private final boolean mergeError;
    private InputStream inputFile; // opened for a from(File) input, else null
    private Target outputTarget; // a file or DISCARD, else null (PIPE, INHERIT)
    private Target errorTarget; // a file or DISCARD, else null (PIPE, INHERIT, or merged)
    private TrovikOutputStream inheritedInput; // the command's stdin when it takes the JVM's input, else null

    /** Completed when every output pump has ended, whatever the outcome. */
    final Completion<Void> finished = new Completion<>();
    /** Completed when every output pump has ended; with the first failure of one, at once. */
    final Completion<Void> outcome = new Completion<>();
    private final AtomicInteger running = new AtomicInteger();

    private Redirects(Redirect[] redirects, boolean mergeError) {
        this.redirects = redirects;
        this.mergeError = mergeError;
    }

    /** The channels array of this start's launch, with what each standard stream asks for. */
    int[] channelsRequest() {
        int[] channels = new int[CHANNELS];
        channels[3] = redirects[0].type() == Redirect.Type.INHERIT ? CHANNEL_CALLERS_OWN : CHANNEL_PIPE;
        channels[4] = redirects[1].type() == Redirect.Type.INHERIT ? CHANNEL_CALLERS_OWN : CHANNEL_PIPE;
        channels[5] = mergeError ? CHANNEL_WITH_OUTPUT
                : redirects[2].type() == Redirect.Type.INHERIT ? CHANNEL_CALLERS_OWN : CHANNEL_PIPE;
        return channels;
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
            r.outputTarget = Target.of(redirects[1]);
            if (!mergeError) {
                r.errorTarget = Target.of(redirects[2]);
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

    /**
     * After the launch: starts the pumps on the pipes that the command got ({@code in}, {@code out} and
     * {@code err} are null streams for a stream without one, {@code channels} says what each got); gives the
     * streams for the getters.
     */
    Streams start(int serial, TrovikOutputStream in, TrovikInputStream out, TrovikInputStream err, int[] channels) {
        TrovikOutputStream stdin = in;
        if (inputFile != null) {
            pumpInput(inputFile, in, "trovik-" + serial + "-stdin");
            stdin = TrovikOutputStream.NULL;
        } else if (redirects[0].type() == Redirect.Type.INHERIT) {
            if (channels[3] == CHANNEL_PIPE) {
                inheritedInput = in;
                InheritedInput.subscribe(in);
            }
            stdin = TrovikOutputStream.NULL;
        }
        Target output = outputTarget;
        if (output == null && redirects[1].type() == Redirect.Type.INHERIT && channels[4] == CHANNEL_PIPE) {
            output = new Target(Inherited.OUT, false);
        }
        Target error = errorTarget;
        if (error == null && !mergeError && redirects[2].type() == Redirect.Type.INHERIT
                && channels[5] == CHANNEL_PIPE) {
            error = new Target(Inherited.ERR, false);
        }
        int outputs = (output != null ? 1 : 0) + (error != null ? 1 : 0);
        running.set(outputs);
        if (outputs == 0) {
            finished.complete(null);
            outcome.complete(null);
        }
        TrovikInputStream stdout = redirects[1].type() == Redirect.Type.PIPE ? out : TrovikInputStream.NULL;
        TrovikInputStream stderr = !mergeError && redirects[2].type() == Redirect.Type.PIPE ? err
                : TrovikInputStream.NULL;
        if (output != null) {
            pumpOutput(out, output, "trovik-" + serial + "-stdout");
        }
        if (error != null) {
            pumpOutput(err, error, "trovik-" + serial + "-stderr");
        }
        return new Streams(stdin, stdout, stderr);
    }

    /** Where an output pump writes. */
    private static final class Target {
        final OutputStream stream; // null: DISCARD
        final boolean owned; // a file of this start, closed by its pump

        private Target(OutputStream stream, boolean owned) {
            this.stream = stream;
            this.owned = owned;
        }

        /**
         * The target of an output redirect to a file or {@code DISCARD}, or null for PIPE and INHERIT (the
         * natives give the JVM's own stream, see {@link #start}); opens a file.
         */
        static Target of(Redirect redirect) throws IOException {
            if (redirect.type() == Redirect.Type.PIPE || redirect.type() == Redirect.Type.INHERIT) {
                return null;
            }
            if (redirect == Redirect.DISCARD) {
                return new Target(null, false);
            }
            File file = redirect.file();
            return new Target(new FileOutputStream(file, redirect.type() == Redirect.Type.APPEND), true);
        }

        synchronized void write(byte[] b, int n) throws IOException {
            if (stream != null) {
                stream.write(b, 0, n);
            }
        }

        /** The pump is done with the target: an owned file is closed. */
        void release() {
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
            outcome.fail(failure);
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
}
