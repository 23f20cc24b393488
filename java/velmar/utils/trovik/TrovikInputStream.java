package velmar.utils.trovik;

import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.Cleaner;
import java.util.Objects;

/**
 * The reading end of a command's standard output or standard error, as {@link Trovik#getInputStream()} and
 * {@link Trovik#getErrorStream()} hand it out.
 *
 * <p>A read returns what is there, up to the length asked for: what the library's read-ahead holds and what the
 * pipe holds at that moment, in native chunks of {@value #CHUNK} bytes, and so never waits for more data once
 * some have arrived; it blocks only while the pipe is empty and the command (or a descendant) still holds its
 * writing end. A read of {@code b} from offset 0 lands in {@code b} directly; a read at another offset, and
 * {@link #read()}, go through a buffer of the stream. {@link #available()} tells how many bytes that buffer
 * holds: those can be read without blocking, and the stream claims no others.
 *
 * <p>Reads are serialized by the stream. {@link #close()} is idempotent and may be called from any thread at any
 * time; it never blocks. A read that is blocked in the system call when another thread closes the stream goes on
 * until data or the end of the data arrive (the command ending is enough), and the handle is closed when it
 * returns; every read that begins after the close throws {@code IOException("Stream closed")}, also when the
 * stream's buffer still holds bytes. A stream that becomes unreachable without having been closed has its handle
 * closed by a cleaner.
 *
 * <p>On Linux, as the JDK's process streams do, the pipe is released when the command ends: the library takes what the pipe
 * still holds into memory (at most the pipe's size beside what its read-ahead holds) and lets go of the system's
 * descriptor, so that commands whose streams are never closed leave no descriptor behind; later reads give those
 * bytes, then the end of the data. A pipe that a descendant of the command still holds stays open, and is
 * released when a read meets its end of the data or when the stream is closed. Any stream lets go of its handle
 * when a read meets the end of the data; it reads as ended from then on.
 *
 * <p>The null stream of a redirected output or error is always at its end, {@code available()} 0, and closing it
 * does nothing, like the JDK's.
 */
public final class TrovikInputStream extends InputStream {
    /** The natives' chunk: at most this many bytes move in one system call. */
    static final int CHUNK = 1024;

    /** The stream's own buffer, for {@link #read()} and reads at an offset, as the JDK's 8 KiB. */
    private static final int BUFFER = 8192;

    /** The largest read at an offset that goes through a buffer of its own rather than the stream's. */
    private static final int SCRATCH_MAX = 64 * 1024;

    /**
     * Reads into {@code buf} from index 0, at most {@code len} bytes, in system reads of at most 1024 bytes; after
     * a full chunk it goes on only while more bytes are there at once. Returns the count, 0 at the end of the
     * data. Throws {@code IOException} with the system's text when the read fails.
     */
    static native int read0(int fd, byte[] buf, int len) throws IOException;

    /** Closes the handle: 0, or -1 when it could not be closed. Raises nothing. */
    static native int close0(int fd);

    static {
        NativeLibrary.load();
    }

    /** The stream of a redirected output or error: always at its end. */
    static final TrovikInputStream NULL = new TrovikInputStream();

    private final Channel channel; // the pipe end; null for the null stream
    private final Cleaner.Cleanable cleanable; // null for the null stream
    private final Object readLock = new Object();
    // The buffer of read() and of reads at an offset other than 0, made at its first use. Guarded by readLock.
    private byte[] buffer;
    private int position; // guarded by readLock
    private int limit; // guarded by readLock
    private boolean atEnd; // guarded by readLock: a read met the end of the data; the handle is let go
    // limit - position, written under readLock and read without it by available(), which must not block
    // behind a read in progress.
    private volatile int buffered;
    private volatile boolean closed; // close() or detachFd() was called

    /** Takes over {@code fd}, a reading end that a launch handed out. */
    TrovikInputStream(int fd) {
        channel = new Channel(fd, Channel.CLOSE_INPUT);
        cleanable = Channel.closeWhenUnreachable(this, channel);
    }

    private TrovikInputStream() {
        channel = null;
        cleanable = null;
    }

    /** One read of the source into {@code dst} from index 0: the count, 0 at the end of the data. */
    private int readSource(byte[] dst, int len) throws IOException {
        if (channel == null || atEnd) {
            return 0;
        }
        int n;
        channel.acquireOrThrow();
        try {
            n = read0(channel.fd(), dst, len);
        } finally {
            channel.release();
        }
        if (n == 0) {
            atEnd = true;
            cleanable.clean(); // the handle goes now; the stream stays open, at its end
        }
        return n;
    }

    /** Hands the handle over to the caller, for tests of the natives; the stream is closed from then on. */
    int detachFd() {
        if (channel == null) {
            throw new IllegalStateException("not a pipe stream");
        }
        int fd = channel.detach();
        closed = true;
        return fd;
    }

    @Override
    public int read() throws IOException {
        synchronized (readLock) {
            if (closed) {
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
            if (closed) {
                throw new IOException("Stream closed");
            }
            if (len == 0) {
                return 0;
            }
            if (position < limit) {
                return takeBuffered(b, off, len);
            }
            if (off == 0) {
                int n = readSource(b, len);
                return n == 0 ? -1 : n;
            }
            if (len <= BUFFER) {
                return fillBuffer() == 0 ? -1 : takeBuffered(b, off, len);
            }
            byte[] scratch = new byte[Math.min(len, SCRATCH_MAX)];
            int n = readSource(scratch, scratch.length);
            if (n == 0) {
                return -1;
            }
            System.arraycopy(scratch, 0, b, off, n);
            return n;
        }
    }

    /** Refills the empty buffer with one native read; returns the count, 0 at the end of the data. */
    private int fillBuffer() throws IOException {
        if (buffer == null) {
            buffer = new byte[BUFFER];
        }
        int n = readSource(buffer, BUFFER);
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
     * still wait in the pipe or the library's read-ahead are not counted: the library offers no way to learn
     * their number.
     *
     * @throws IOException "Stream closed" after {@link #close()}
     */
    @Override
    public int available() throws IOException {
        if (closed) {
            throw new IOException("Stream closed");
        }
        return buffered;
    }

    /** Closes the stream; see the class description for a read in progress. Idempotent, never blocks. */
    @Override
    public void close() {
        if (cleanable != null) {
            closed = true;
            cleanable.clean();
        }
    }
}
