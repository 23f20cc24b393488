package velmar.utils.trovik;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.ref.Cleaner;
import java.util.Objects;

/**
 * The writing end of a command's standard input, as {@link Trovik#getOutputStream()} hands it out: a
 * {@link BufferedOutputStream} of {@value #BUFFER} bytes over the pipe, as the JDK's process stream is, with its
 * rules.
 *
 * <p><b>Flush.</b> Bytes written go into the buffer and reach the command only when the buffer is full, at
 * {@link #flush()}, or at {@link #close()}. A program that writes a request and then waits for the command's
 * answer must call {@code flush()} first, or both wait for ever. A write of at least {@value #BUFFER} bytes
 * flushes the buffer and goes to the pipe directly. A pipe write blocks while the pipe is full; one to a command
 * that no longer reads its input fails with {@code IOException} and the system's text (on Linux "Broken pipe"),
 * and it never kills the JVM. A failed flush keeps the buffer's bytes, so the next flush fails the same way.
 *
 * <p><b>Close.</b> {@link #close()} flushes the buffer, then closes the pipe, which is how the command learns that
 * its input has ended; it closes the pipe also when the flush fails, and throws the flush's failure then. A second
 * close does nothing. After a close, writes still fill the buffer without an error, as the JDK's do, and the
 * write that would send them (a flush, a full buffer, a write of at least {@value #BUFFER} bytes) throws
 * {@code IOException("Stream Closed")}, the JDK's text for its closed pipe. When the command has ended, the
 * library closes the pipe itself, as the JDK does, so that its handle does not wait for a cleaner: what the buffer
 * holds never reaches the command, and every write that reaches the pipe from then on throws
 * {@code IOException("Stream closed")}, the text of the JDK's null stream that takes the pipe's place then.
 * A stream that becomes unreachable without having been closed has its pipe closed by a cleaner, without a flush.
 *
 * <p><b>Threads.</b> Writes, flushes and closes are serialized by the stream's monitor, as
 * {@code BufferedOutputStream}'s are, so the bytes of two writes from two threads never interleave; a write that
 * waits on a full pipe holds up the others. The close at the command's end takes no lock: a pipe write in
 * progress finishes first, and the handle is closed when it returns.
 *
 * <p>The stream of a redirected input is a null stream, like the JDK's: every write of a byte or more throws
 * {@code IOException("Stream closed")}, and flushing or closing it does nothing.
 */
public final class TrovikOutputStream extends BufferedOutputStream {
    /** Writes {@code buf[0..len)} fully, in system writes of at most 1024 bytes; returns 0. Throws on failure. */
    static native int write0(int fd, byte[] buf, int len) throws IOException;

    /** Closes the handle: 0, or -1 when it could not be closed. Raises nothing. */
    static native int close0(int fd);

    static {
        NativeLibrary.load();
    }

    /** The size of the buffer: the JDK's for its process streams. */
    static final int BUFFER = 8192;

    /** The stream of a redirected input: every write fails. */
    static final TrovikOutputStream NULL = new TrovikOutputStream();

    private final Pipe pipe; // null for the null stream
    private final Cleaner.Cleanable cleanable; // null for the null stream

    /** Takes over {@code fd}, a writing end that a launch handed out. */
    TrovikOutputStream(int fd) {
        this(new Pipe(fd));
    }

    private TrovikOutputStream(Pipe pipe) {
        super(pipe, BUFFER);
        this.pipe = pipe;
        this.cleanable = Channel.closeWhenUnreachable(this, pipe.channel);
    }

    private TrovikOutputStream() {
        super(OutputStream.nullOutputStream(), 1);
        pipe = null;
        cleanable = null;
    }

    /** Hands the handle over to the caller, for tests of the natives; the stream is closed from then on. */
    int detachFd() {
        if (pipe == null) {
            throw new IllegalStateException("not a pipe stream");
        }
        return pipe.channel.detach();
    }

    // The overrides below take no monitor of their own: the pipe is final, and the methods that they hand over to
    // take the stream's monitor, so a write costs one monitor, as the JDK's does.

    @Override
    public void write(int b) throws IOException {
        if (pipe == null) {
            throw new IOException("Stream closed");
        }
        super.write(b);
    }

    @Override
    public void write(byte[] b, int off, int len) throws IOException {
        if (pipe == null) {
            Objects.checkFromIndexSize(off, len, b.length);
            if (len > 0) { // the JDK's null stream fails byte by byte: an empty write passes
                throw new IOException("Stream closed");
            }
            return;
        }
        super.write(b, off, len);
    }

    @Override
    public void flush() throws IOException {
        if (pipe != null) {
            super.flush();
        }
    }

    /** Flushes the buffer and closes the pipe, which ends the command's input. A second close does nothing. */
    @Override
    public void close() throws IOException {
        if (pipe == null) {
            return;
        }
        try {
            super.close();
        } finally {
            cleanable.clean();
        }
    }

    /**
     * The command has ended: closes the pipe without a flush and without the stream's monitor, so that the exit
     * waiter never waits for a writer (the JDK's exit thread takes the monitor and may); the buffer's bytes never
     * go out. Runs on the exit waiter.
     */
    void commandEnded() {
        if (pipe != null) {
            pipe.ended = true;
            cleanable.clean();
        }
    }

    /** The pipe under the buffer: unbuffered writes through the natives. */
    private static final class Pipe extends OutputStream {
        final Channel channel;
        /** Set when the command has ended: its writes fail with the JDK's text for that case. */
        volatile boolean ended;
        private final byte[] chunk = new byte[TrovikInputStream.CHUNK]; // guarded by the stream's monitor

        Pipe(int fd) {
            channel = new Channel(fd, Channel.CLOSE_OUTPUT);
        }

        @Override
        public void write(int b) throws IOException {
            chunk[0] = (byte) b;
            writeChunk(chunk, 1);
        }

        /** A write at offset 0 goes to the native write directly; one at another offset through {@link #chunk}. */
        @Override
        public void write(byte[] b, int off, int len) throws IOException {
            Objects.checkFromIndexSize(off, len, b.length);
            if (len == 0) {
                return;
            }
            if (off == 0) {
                writeChunk(b, len);
                return;
            }
            for (int done = 0; done < len; ) {
                int n = Math.min(chunk.length, len - done);
                System.arraycopy(b, off + done, chunk, 0, n);
                writeChunk(chunk, n);
                done += n;
            }
        }

        private void writeChunk(byte[] b, int len) throws IOException {
            if (!channel.acquire()) {
                // The JDK's texts: its null stream's after the end, its closed file stream's after a close.
                throw new IOException(ended ? "Stream closed" : "Stream Closed");
            }
            try {
                write0(channel.fd(), b, len);
            } finally {
                channel.release();
            }
        }

        /** Nothing to do: the monitor's close path closes through the cleaner. */
        @Override
        public void close() {
        }
    }
}
