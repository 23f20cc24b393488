package velmar.utils.trovik;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.IntUnaryOperator;

/**
 * One pipe end held by a stream: the native handle and the rule that guards its close.
 *
 * <p>A handle value that has been closed can be handed out again by the system at once, to a file that another
 * thread opens. A read or write that is still in the system call when another thread closes the handle could then
 * read or write that other file. So a close never closes the handle under a call in progress: every read, write
 * or other use takes a use with {@link #acquire()} and gives it back with {@link #release()}; {@link #close()}
 * marks the channel, and whoever brings the count of uses to zero with the mark set (the closing thread itself
 * when nothing is in progress, else the last user) closes the handle. Nobody waits for anybody: a close from
 * another thread returns at once, and a read blocked in the system call goes on until data or the end of the data
 * arrive.
 *
 * <p>{@code state} holds the closing mark in bit 30 and the number of uses in progress below it. All accesses are
 * those of {@link AtomicInteger}, sequentially consistent. The mark is set once; after it no use is taken, so the
 * count falls to zero exactly once and the handle is closed exactly once.
 */
final class Channel implements Runnable {
    private static final int CLOSING = 1 << 30;

    // The closes and the cleaner's threads are classes rather than lambdas or method references: each of those
    // costs a cold JVM a class made at run time (the first of all, the method-handle machinery) at its first launch.

    /** The natives' close of the stream classes' pipe ends. */
    static final IntUnaryOperator CLOSE_INPUT = new NativeClose(false);
    static final IntUnaryOperator CLOSE_OUTPUT = new NativeClose(true);

    private static final class NativeClose implements IntUnaryOperator {
        private final boolean output;

        NativeClose(boolean output) {
            this.output = output;
        }

        @Override
        public int applyAsInt(int fd) {
            return output ? TrovikOutputStream.close0(fd) : TrovikInputStream.close0(fd);
        }
    }

    /** The cleaner's one thread: a daemon with a small stack. */
    private static final class CleanerThreads implements java.util.concurrent.ThreadFactory {
        @Override
        public Thread newThread(Runnable runnable) {
            Thread thread = new Thread(null, runnable, "trovik-cleaner", 64 * 1024, false);
            thread.setDaemon(true);
            return thread;
        }
    }

    /**
     * Closes the handles of streams that become unreachable without having been closed. One daemon thread, made at
     * the first stream that can have it: null until then.
     */
    private static volatile Cleaner cleaner;

    /**
     * Registers {@code channel}'s close ({@link #run}) to run once {@code stream} has become unreachable. Where no
     * thread can be had for the cleaner (a process limit), the stream is closed only by its owner or at the
     * command's end, and a later stream tries again: the launch that needs it never fails for it.
     */
    static Cleaner.Cleanable closeWhenUnreachable(Object stream, Channel channel) {
        Cleaner c = cleaner;
        if (c == null) {
            synchronized (Channel.class) {
                c = cleaner;
                if (c == null) {
                    try {
                        c = Cleaner.create(new CleanerThreads());
                    } catch (OutOfMemoryError e) { // "unable to create native thread"
                        return channel::close;
                    }
                    cleaner = c;
                }
            }
        }
        return c.register(stream, channel);
    }

    /** The cleaner's action for an unreachable stream: {@link #close()}. */
    @Override
    public void run() {
        close();
    }

    private final int fd;
    private final IntUnaryOperator closer;
    private final AtomicInteger state = new AtomicInteger();

    /**
     * @param fd     the native handle, owned from now on by this channel
     * @param closer the native close ({@code close0}) of the stream class that holds the channel
     */
    Channel(int fd, IntUnaryOperator closer) {
        this.fd = fd;
        this.closer = closer;
    }

    /** The handle, for the native call of a use taken with {@link #acquire()}. */
    int fd() {
        return fd;
    }

    /** Takes a use; false when the channel is closed (or closing), in which case no use was taken. */
    boolean acquire() {
        for (;;) {
            int s = state.get();
            if ((s & CLOSING) != 0) {
                return false;
            }
            if (state.compareAndSet(s, s + 1)) {
                return true;
            }
        }
    }

    /** Takes a use or throws the JDK streams' {@code IOException("Stream closed")}. */
    void acquireOrThrow() throws IOException {
        if (!acquire()) {
            throw new IOException("Stream closed");
        }
    }

    /** Gives back a use taken with {@link #acquire()}; the last one after a close closes the handle. */
    void release() {
        if (state.decrementAndGet() == CLOSING) {
            closer.applyAsInt(fd);
        }
    }

    /** True once {@link #close()} has been called, whether or not the handle itself is closed yet. */
    boolean isClosed() {
        return (state.get() & CLOSING) != 0;
    }

    /**
     * Gives the handle up without closing it; from now on the channel counts as closed and never closes it.
     * For tests that drive the natives on the handle itself.
     *
     * @throws IllegalStateException when a use is in progress or the channel is closed
     */
    int detach() {
        if (!state.compareAndSet(0, CLOSING)) {
            throw new IllegalStateException("channel in use or closed");
        }
        return fd;
    }

    /**
     * Marks the channel closed; closes the handle now when no use is in progress, otherwise the last use does.
     * Idempotent and safe from any thread; never blocks.
     */
    void close() {
        for (;;) {
            int s = state.get();
            if ((s & CLOSING) != 0) {
                return;
            }
            if (state.compareAndSet(s, s | CLOSING)) {
                if (s == 0) {
                    closer.applyAsInt(fd);
                }
                return;
            }
        }
    }
}
