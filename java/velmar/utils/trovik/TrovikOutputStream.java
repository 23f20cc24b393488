package velmar.utils.trovik;

import java.io.IOException;
import java.io.OutputStream;
import java.lang.ref.Cleaner;
import java.util.Objects;

/**
 * The writing end of a command's standard input, as {@link Trovik#getOutputStream()} hands it out.
 *
 * <p>The stream does not buffer: every write goes to the pipe before it returns, so {@link #flush()} has nothing
 * to do. A write of {@code b} from offset 0 goes to the native write directly; a write at another offset is copied
 * through a buffer of {@value TrovikInputStream#CHUNK} bytes. A write blocks while the pipe is full. A write to a
 * command that no longer reads its input fails with {@code IOException} and the system's text (on Linux
 * "Broken pipe"); it never kills the JVM.
 *
 * <p>Writes are serialized by the stream, so the bytes of two writes from two threads never interleave.
 * {@link #close()} is idempotent, may be called from any thread and never blocks; closing the stream is how the
 * command learns that its input has ended. A write in progress in another thread finishes first, and the handle
 * is closed when it returns; every write that begins after the close throws {@code IOException("Stream closed")}.
 * A stream that becomes unreachable without having been closed has its handle closed by a cleaner. The library
 * closes the stream itself when the command has ended, as the JDK does, so that its handle does not wait for
 * the cleaner; writes fail by then anyway.
 *
 * <p>The stream of a redirected input is a null stream, like the JDK's: every write throws
 * {@code IOException("Stream closed")}, and closing it does nothing.
 */
public final class TrovikOutputStream extends OutputStream {
    /** Writes {@code buf[0..len)} fully, in system writes of at most 1024 bytes; returns 0. Throws on failure. */
    static native int write0(int fd, byte[] buf, int len) throws IOException;

    /** Closes the handle: 0, or -1 when it could not be closed. Raises nothing. */
    static native int close0(int fd);

    static {
        NativeLibrary.load();
    }

    /** The stream of a redirected input: every write fails. */
    static final TrovikOutputStream NULL = new TrovikOutputStream();

    private final Channel channel; // null for the null stream
    private final Cleaner.Cleanable cleanable; // null for the null stream
    private final Object writeLock = new Object();
    private final byte[] buffer = new byte[TrovikInputStream.CHUNK]; // guarded by writeLock

    /** Takes over {@code fd}, a writing end that a launch handed out. */
    TrovikOutputStream(int fd) {
        channel = new Channel(fd, TrovikOutputStream::close0);
        cleanable = Channel.CLEANER.register(this, channel::close);
    }

    private TrovikOutputStream() {
        channel = null;
        cleanable = null;
    }

    /** Hands the handle over to the caller, for tests of the natives; the stream is closed from then on. */
    int detachFd() {
        if (channel == null) {
            throw new IllegalStateException("not a pipe stream");
        }
        return channel.detach();
    }

    @Override
    public void write(int b) throws IOException {
        if (channel == null) {
            throw new IOException("Stream closed");
        }
        synchronized (writeLock) {
            buffer[0] = (byte) b;
            writeFromBuffer(1);
        }
    }

    @Override
    public void write(byte[] b, int off, int len) throws IOException {
        Objects.checkFromIndexSize(off, len, b.length);
        if (len == 0) {
            return; // nothing to write, as the JDK's buffered process stream takes it, also after a close
        }
        if (channel == null) {
            throw new IOException("Stream closed");
        }
        synchronized (writeLock) {
            if (off == 0) {
                channel.acquireOrThrow();
                try {
                    write0(channel.fd(), b, len);
                } finally {
                    channel.release();
                }
                return;
            }
            if (channel.isClosed()) {
                throw new IOException("Stream closed");
            }
            for (int done = 0; done < len; ) {
                int n = Math.min(buffer.length, len - done);
                System.arraycopy(b, off + done, buffer, 0, n);
                writeFromBuffer(n);
                done += n;
            }
        }
    }

    private void writeFromBuffer(int n) throws IOException {
        channel.acquireOrThrow();
        try {
            write0(channel.fd(), buffer, n);
        } finally {
            channel.release();
        }
    }

    /** Nothing to flush: writes are not buffered. Never throws, also after a close. */
    @Override
    public void flush() {
    }

    /** Closes the stream, which ends the command's input. Idempotent, never blocks. */
    @Override
    public void close() {
        if (cleanable != null) {
            cleanable.clean();
        }
    }
}
