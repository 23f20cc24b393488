package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The stream natives read0, write0 and close0 on real pipe ends, taken over from a launch of the test child
 * (the streams give their handles up, so that only the test closes them).
 */
class StreamNativesTest {
    /** A launched child whose three handles the test owns; closes those the test has not closed. */
    static final class Pipes implements AutoCloseable {
        final Trovik process;
        final int stdin;
        final int stdout;
        final int stderr;
        private final java.util.Set<Integer> open = new java.util.HashSet<>();

        private Pipes(Trovik process, int stdin, int stdout, int stderr) {
            this.process = process;
            this.stdin = stdin;
            this.stdout = stdout;
            this.stderr = stderr;
            open.addAll(java.util.List.of(stdin, stdout, stderr));
        }

        /**
         * The child in a mode, with the three handles taken over from its streams. The command waits for a line
         * on its input before it runs the mode: the library closes the input stream when the command ends, and a
         * command that ended first would leave no handle to take over.
         */
        static Pipes of(String... modeAndArgs) throws IOException {
            java.util.List<String> words = new java.util.ArrayList<>(
                    java.util.List.of("sh", "-c", "read -r gate; exec \"$0\" \"$@\"", TestChild.path()));
            words.addAll(java.util.List.of(modeAndArgs));
            Trovik p = new TrovikBuilder(words).start();
            Pipes pipes = new Pipes(p, p.getOutputStream().detachFd(), p.getInputStream().detachFd(),
                    p.getErrorStream().detachFd());
            TrovikOutputStream.write0(pipes.stdin, new byte[] {'\n'}, 1);
            return pipes;
        }

        /** close0 through the given class, noting that the handle is no longer the test's to close. */
        int close0(int fd, boolean throughInputStream) {
            open.remove(fd);
            return throughInputStream ? TrovikInputStream.close0(fd) : TrovikOutputStream.close0(fd);
        }

        @Override
        public void close() throws InterruptedException {
            for (int fd : open) {
                assertEquals(0, TrovikInputStream.close0(fd));
            }
            process.destroy();
            process.waitFor();
        }
    }

    /**
     * A child that wrote {@code written} bytes and ended leaves them all in the pipe behind a closed writing end:
     * read0 then gives its chunk rule exactly.
     */
    @ParameterizedTest(name = "{0} bytes waiting, len {1}: {2}")
    @CsvSource({
        "3000, 3000, 3000", // reads of 1024, 1024 and 952
        "40, 100, 40",      // one short read ends the call
        "1023, 2048, 1023", // one byte short of a chunk: no second read
        "1024, 2048, 1024", // a full chunk, then the closed writing end: the running count
        "5000, 2048, 2048", // len reached after two full chunks
    })
    void readsFollowTheChunkRule(int written, int len, int expected) throws Exception {
        try (Pipes pipes = Pipes.of("write", Integer.toString(written))) {
            assertEquals(0, pipes.process.waitFor());
            byte[] buf = new byte[len];
            assertEquals(expected, TrovikInputStream.read0(pipes.stdout, buf, len));
            assertArrayEquals(TestChild.pattern(expected), Arrays.copyOf(buf, expected));
            int rest = 0;
            for (int n; (n = TrovikInputStream.read0(pipes.stdout, buf, len)) > 0; ) {
                rest += n;
            }
            assertEquals(written - expected, rest);
            assertEquals(0, TrovikInputStream.read0(pipes.stdout, buf, len), "end of data stays the end");
        }
    }

    @ParameterizedTest
    @ValueSource(ints = {0, -1, -1024})
    void lengthZeroOrLessMakesNoSystemCall(int len) throws Exception {
        // The handle names nothing: a system call would fail with an exception.
        byte[] buf = new byte[8];
        assertEquals(0, TrovikInputStream.read0(-1, buf, len));
        assertEquals(0, TrovikOutputStream.write0(-1, buf, len));
    }

    @Test
    void writtenBytesComeBackThroughTheEchoingChild() throws Exception {
        byte[] data = TestChild.pattern(1024 + 1024 + 452);
        try (Pipes pipes = Pipes.of("echo")) {
            assertEquals(0, TrovikOutputStream.write0(pipes.stdin, data, data.length));
            assertEquals(0, pipes.close0(pipes.stdin, false));
            byte[] echoed = new byte[0];
            byte[] buf = new byte[4096];
            for (int n; (n = TrovikInputStream.read0(pipes.stdout, buf, buf.length)) > 0; ) {
                echoed = concat(echoed, Arrays.copyOf(buf, n));
            }
            assertArrayEquals(data, echoed);
            assertEquals(0, pipes.process.waitFor());
        }
    }

    @Test
    void closeGivesZeroThenMinusOneThroughEitherClass() throws Exception {
        try (Pipes pipes = Pipes.of("echo")) {
            // The second close follows at once: nothing can have taken the number in between.
            assertEquals(0, pipes.close0(pipes.stdin, false));
            assertEquals(-1, TrovikOutputStream.close0(pipes.stdin));
            assertEquals(0, pipes.close0(pipes.stderr, true));
            assertEquals(-1, TrovikInputStream.close0(pipes.stderr));
        }
    }

    /** Handles that cannot serve the call give IOException with the system's text for EBADF. */
    @Test
    void badHandlesGiveTheSystemsText() throws Exception {
        byte[] buf = new byte[16];
        try (Pipes pipes = Pipes.of("echo")) {
            assertEquals(0, pipes.close0(pipes.stderr, true));
            int[] notReadable = {-1, Integer.MAX_VALUE, pipes.stderr, pipes.stdin};
            for (int fd : notReadable) {
                IOException e = assertThrows(IOException.class, () -> TrovikInputStream.read0(fd, buf, 16), "fd " + fd);
                assertEquals("Bad file descriptor", e.getMessage(), "fd " + fd);
            }
            int[] notWritable = {-1, Integer.MAX_VALUE, pipes.stderr, pipes.stdout};
            for (int fd : notWritable) {
                IOException e = assertThrows(IOException.class, () -> TrovikOutputStream.write0(fd, buf, 16), "fd " + fd);
                assertEquals("Bad file descriptor", e.getMessage(), "fd " + fd);
            }
            assertEquals(-1, TrovikInputStream.close0(-1));
        }
    }

    @Test
    void writeToAnEndedCommandIsBrokenPipeNotADeadJvm() throws Exception {
        try (Pipes pipes = Pipes.of("exit", "0")) {
            assertEquals(0, pipes.process.waitFor());
            byte[] buf = new byte[2048];
            IOException e = assertThrows(IOException.class, () -> TrovikOutputStream.write0(pipes.stdin, buf, 2048));
            assertEquals("Broken pipe", e.getMessage());
        }
    }

    @Test
    void readOfTheErrorPipe() throws Exception {
        try (Pipes pipes = Pipes.of("stderr", "on the error pipe")) {
            byte[] buf = new byte[100];
            int n = TrovikInputStream.read0(pipes.stderr, buf, 100);
            assertEquals("on the error pipe", new String(buf, 0, n, java.nio.charset.StandardCharsets.UTF_8));
            assertEquals(0, TrovikInputStream.read0(pipes.stderr, buf, 100));
            assertEquals(0, TrovikInputStream.read0(pipes.stdout, buf, 100));
        }
    }

    private static byte[] concat(byte[] a, byte[] b) {
        byte[] c = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, c, a.length, b.length);
        return c;
    }
}
