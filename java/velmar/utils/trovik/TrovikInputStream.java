package velmar.utils.trovik;

import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.Cleaner;
import java.util.Objects;

/**
 * The reading end of a command's standard output or standard error, as {@link Trovik#getInputStream()} and
 * {@link Trovik#getErrorStream()} hand it out.
 *
 * <p>Each read returns what one system read delivers, at most {@value #CHUNK} bytes, and so never waits for more
 * data once some have arrived; it blocks only while the pipe is empty and the command (or a descendant) still
 * holds its writing end. A read of {@code b} from offset 0 lands in {@code b} directly; a read at another offset,
 * and {@link #read()}, go through a small buffer of the stream. {@link #available()} tells how many bytes that
 * buffer holds: those can be read without blocking, and the stream claims no others.
 *
 * <p>Reads are serialized by the stream. {@link #close()} is idempotent and may be called from any thread at any
 * time; it never blocks. A read that is blocked in the system call when another thread closes the stream goes on
 * until data or the end of the data arrive (the command ending is enough), and the handle is closed when it
 * returns; every read that begins after the close throws {@code IOException("Stream closed")}, also when the
 * stream's buffer still holds bytes. A stream that becomes unreachable without having been closed has its handle
 * closed by a cleaner. Unlike the JDK's process streams, the pipe is not emptied into memory and closed when the
 * command ends: it stays open, with what it holds, until the stream is closed or dropped (the library can only
 * read a pipe by waiting, and a descendant of the command may still hold its writing end).
 *
 * <p>Two other forms, as {@link TrovikBuilder}'s redirects give them: the null stream of a redirected output or
 * error (always at its end, {@code available()} 0, closing does nothing, like the JDK's), and under
 * {@code redirectErrorStream(true)} with a piped output the join of stdout and stderr, whose bytes two threads of
 * the library copy from the two pipes in the order they arrive; {@link #available()} then counts what they have
 * copied.
 */
public final class TrovikInputStream extends InputStream {
    /** The natives' chunk: at most this many bytes move in one system call. */
    static final int CHUNK = 1024;

    /**
     * Reads into {@code buf} from index 0, at most {@code len} bytes, in system reads of at most 1024 bytes; goes
     * on only while each read fills its chunk. Returns the count, 0 at the end of the data. Throws
     * {@code IOException} with the system's text when the read fails.
     */
    static native int read0(int fd, byte[] buf, int len) throws IOException;

    /** Closes the handle: 0, or -1 when it could not be closed. Raises nothing. */
    static native int close0(int fd);

    static {
        NativeLibrary.load();
    }

    /** The stream of a redirected output or error: always at its end. */
    static final TrovikInputStream NULL = new TrovikInputStream(null, null);

    private final Channel channel; // the pipe end; null for the null stream and the joined stream
    private final Redirects.Merge merge; // the joined stdout and stderr; null otherwise
    private final Cleaner.Cleanable cleanable; // null for the null stream
    private final Object readLock = new Object();
    // The buffer of read() and of reads at an offset other than 0. Guarded by readLock.
    private final byte[] buffer = new byte[CHUNK];
    private int position; // guarded by readLock
    private int limit; // guarded by readLock
    // limit - position, written under readLock and read without it by available(), which must not block
    // behind a read in progress.
    private volatile int buffered;

    /** Takes over {@code fd}, a reading end that a launch handed out. */
    TrovikInputStream(int fd) {
        channel = new Channel(fd, TrovikInputStream::close0);
        merge = null;
        cleanable = Channel.CLEANER.register(this, channel::close);
    }

    private TrovikInputStream(Channel channel, Redirects.Merge merge) {
        this.channel = channel;
        this.merge = merge;
        this.cleanable = merge == null ? null : Channel.CLEANER.register(this, merge::close);
    }

    /** The stream over the join of stdout and stderr; closing it (or dropping it) closes both pipes. */
    static TrovikInputStream merged(Redirects.Merge merge) {
        return new TrovikInputStream(null, merge);
    }

    private boolean isClosed() {
        return channel != null ? channel.isClosed() : merge != null && merge.isClosed();
    }

    /** One read of the source into {@code dst} from index 0: the count, 0 at the end of the data. */
    private int readSource(byte[] dst, int len) throws IOException {
        if (merge != null) {
            return merge.take(dst, len);
        }
        if (channel == null) {
            return 0;
        }
        channel.acquireOrThrow();
        try {
            return read0(channel.fd(), dst, len);
        } finally {
            channel.release();
        }
    }

    /** Hands the handle over to the caller, for tests of the natives; the stream is closed from then on. */
    int detachFd() {
        if (channel == null) {
            throw new IllegalStateException("not a pipe stream");
        }
        return channel.detach();
    }

    @Override
    public int read() throws IOException {
        synchronized (readLock) {
            if (isClosed()) {
                throw new IOException("Stream closed");
            }
            if (position == limit && fillBuffer() == 0) {
                return -1;
            }
            int b = buffer[position++] & 0xff;
            buffered = limit - position;
            return b;
        }
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
        Objects.checkFromIndexSize(off, len, b.length);
        synchronized (readLock) {
            if (isClosed()) {
                throw new IOException("Stream closed");
            }
            if (len == 0) {
                return 0;
            }
            if (position < limit) {
                return takeBuffered(b, off, len);
            }
            if (off != 0) {
                return fillBuffer() == 0 ? -1 : takeBuffered(b, off, len);
            }
            int n = readSource(b, Math.min(len, CHUNK));
            return n == 0 ? -1 : n;
        }
    }

    /** Refills the empty buffer with one native read; returns the count, 0 at the end of the data. */
    private int fillBuffer() throws IOException {
        int n = readSource(buffer, CHUNK);
        position = 0;
        limit = n;
        buffered = n;
        return n;
    }

    private int takeBuffered(byte[] b, int off, int len) {
        int n = Math.min(len, limit - position);
        System.arraycopy(buffer, position, b, off, n);
        position += n;
        buffered = limit - position;
        return n;
    }

    /**
     * The number of bytes that the stream's own buffer holds, which a read returns without blocking. Bytes that
     * still wait in the pipe are not counted: the library offers no way to learn their number.
     *
     * @throws IOException "Stream closed" after {@link #close()}
     */
    @Override
    public int available() throws IOException {
        if (isClosed()) {
            throw new IOException("Stream closed");
        }
        return merge != null ? buffered + merge.available() : buffered;
    }

    /** Closes the stream; see the class description for a read in progress. Idempotent, never blocks. */
    @Override
    public void close() {
        if (cleanable != null) {
            cleanable.clean();
        }
    }
}
