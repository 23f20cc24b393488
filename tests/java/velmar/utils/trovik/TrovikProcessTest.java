package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The public API end to end: real commands through the library in this JVM. */
class TrovikProcessTest {
    @Test
    void outputAndErrorStreamsAreTheCommandsOwn() throws Exception {
        TestChild.Result args = TestChild.run("args", "one", "two");
        assertEquals(new TestChild.Result(0, "one\ntwo\n", ""), args);
        TestChild.Result err = TestChild.run("stderr", "to the error stream");
        assertEquals(new TestChild.Result(0, "", "to the error stream"), err);
    }

    @Test
    void inputFlowsWhileOutputIsRead() throws Exception {
        // More than a pipe holds in either direction: the write and the read must overlap.
        byte[] data = TestChild.pattern(1 << 20);
        assertArrayEquals(data, echoBytes(data));
    }

    /** The echo of {@code data} read back as bytes (UTF-8 text would not survive arbitrary bytes). */
    private static byte[] echoBytes(byte[] data) throws Exception {
        Trovik p = TestChild.start("echo");
        try (var in = p.getOutputStream(); var out = p.getInputStream(); var err = p.getErrorStream()) {
            CompletableFuture<Void> writer = CompletableFuture.runAsync(() -> {
                try {
                    in.write(data, 0, data.length);
                    in.close();
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
            byte[] echoed = out.readAllBytes();
            writer.get();
            assertEquals(0, p.waitFor());
            return echoed;
        }
    }

    static Stream<Arguments> environments() {
        String path = System.getenv("PATH");
        int inherited = System.getenv().size();
        int withExtra = inherited + (System.getenv().containsKey("TROVIK_EXTRA") ? 0 : 1);
        return Stream.of(
                Arguments.of("inherited", (Consumer<TrovikBuilder>) b -> { }, "PATH", path + "\n" + inherited),
                Arguments.of("copy with one more", (Consumer<TrovikBuilder>) b -> b.environment().put("TROVIK_EXTRA", "x y"),
                        "TROVIK_EXTRA", "x y\n" + withExtra),
                Arguments.of("exactly one", (Consumer<TrovikBuilder>) b -> {
                    b.environment().clear();
                    b.environment().put("ONLY", "1");
                }, "ONLY", "1\n1"),
                Arguments.of("cleared", (Consumer<TrovikBuilder>) b -> b.environment().clear(), "PATH", "<unset>\n0"),
                Arguments.of("inherited again", (Consumer<TrovikBuilder>) b -> {
                    b.environment().clear();
                    b.inheritEnvironment();
                }, "PATH", path + "\n" + inherited));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("environments")
    void environmentIsInheritedOrExactlyTheMap(String what, Consumer<TrovikBuilder> setup, String name, String expected)
            throws Exception {
        TrovikBuilder b = TestChild.builder("env", name);
        setup.accept(b);
        TestChild.Result r = TestChild.run(b, new byte[0]);
        assertEquals(0, r.exitCode(), r.err());
        assertEquals(expected + "\n", r.out());
    }

    @Test
    void directoryIsTheCommandsWorkingDirectory(@TempDir Path temp) throws Exception {
        TestChild.Result given = TestChild.run(TestChild.builder("cwd").directory(temp.toFile()), new byte[0]);
        assertEquals(temp.toRealPath() + "\n", given.out());
        TestChild.Result inherited = TestChild.run("cwd");
        assertEquals(Path.of("").toRealPath() + "\n", inherited.out());
    }

    @Test
    void launchFailuresAreIOExceptionsNamingTheProgram(@TempDir Path temp) {
        IOException missingProgram = assertThrows(IOException.class,
                () -> new TrovikBuilder(temp.resolve("no-such-program").toString()).start());
        assertTrue(missingProgram.getMessage().startsWith("Cannot run program \"" + temp.resolve("no-such-program")),
                missingProgram.getMessage());
        IOException missingDirectory = assertThrows(IOException.class,
                () -> TestChild.builder("cwd").directory(new File(temp.toFile(), "gone")).start());
        assertTrue(missingDirectory.getMessage().contains("(in directory \""), missingDirectory.getMessage());
    }

    @ParameterizedTest
    @ValueSource(ints = {0, 1, 3, 42, 127, 255})
    void exitCodeComesThroughWaitForExitValueAndOnExit(int code) throws Exception {
        Trovik p = TestChild.start("exit", Integer.toString(code));
        assertSame(p, p.onExit().get());
        assertEquals(code, p.waitFor());
        assertEquals(code, p.exitValue());
        assertFalse(p.isAlive());
        assertTrue(p.waitFor(0, TimeUnit.SECONDS));
        closeStreams(p);
    }

    @Test
    void runningProcessHasNoExitValueAndWaitsWithATimeOut() throws Exception {
        Trovik p = TestChild.start("sleep", "60000");
        try {
            assertTrue(p.isAlive());
            assertThrows(IllegalThreadStateException.class, p::exitValue);
            assertFalse(p.waitFor(20, TimeUnit.MILLISECONDS));
            assertFalse(p.waitFor(0, TimeUnit.SECONDS));
            assertFalse(p.onExit().isDone());
        } finally {
            assertSame(p, p.destroyForcibly());
        }
        assertTrue(p.waitFor(1, TimeUnit.MINUTES));
        assertEquals(128 + 15, p.exitValue());
        closeStreams(p);
    }

    @Test
    void waitForAnswersThreadInterrupt() throws Exception {
        Trovik p = TestChild.start("sleep", "60000");
        CompletableFuture<Throwable> outcome = new CompletableFuture<>();
        Thread waiter = new Thread(() -> {
            try {
                p.waitFor();
                outcome.complete(null);
            } catch (Throwable e) {
                outcome.complete(e);
            }
        });
        waiter.start();
        waiter.interrupt();
        assertTrue(outcome.get() instanceof InterruptedException, String.valueOf(outcome.get()));
        assertTrue(p.isAlive(), "an interrupted wait leaves the command running");
        p.destroy();
        assertEquals(128 + 15, p.waitFor());
        closeStreams(p);
    }

    @Test
    void interruptReachesTheCommandAsCtrlC() throws Exception {
        Trovik p = TestChild.start("wait-ctrlc");
        assertEquals("ready", TestChild.line(p.getInputStream()));
        assertTrue(p.interrupt(), "the helper acknowledges the delivery");
        assertEquals("interrupted", TestChild.line(p.getInputStream()));
        assertEquals(42, p.waitFor());
        assertFalse(p.interrupt(), "no interrupt after the end");
        closeStreams(p);
    }

    /** Commands that survive Ctrl-C end on the terminate request; 128 + the signal that ended them. */
    @ParameterizedTest
    @org.junit.jupiter.params.provider.CsvSource({"ignore-ctrlc, 143", "stubborn, 137"})
    void terminateEndsACommandThatIgnoresCtrlC(String mode, int exitCode) throws Exception {
        Trovik p = TestChild.start(mode);
        assertEquals("ready", TestChild.line(p.getInputStream()));
        assertTrue(p.interrupt());
        assertTrue(p.isAlive(), "Ctrl-C is ignored");
        p.destroy();
        assertEquals(exitCode, p.waitFor());
        assertEquals(-1, p.getInputStream().read(), "the end of the data follows the end");
        closeStreams(p);
    }

    @Test
    void terminateEndsTheDescendantsToo() throws Exception {
        Trovik p = TestChild.start("spawn-child", "sleep", "60000");
        String line = TestChild.line(p.getInputStream());
        assertTrue(line.startsWith("child "), line);
        p.destroy();
        p.waitFor();
        // The grandchild holds the pipe's writing end too: the end of the data means it is gone.
        assertEquals(-1, p.getInputStream().read());
        closeStreams(p);
    }

    @Test
    void manyProcessesAtOnce() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(8);
        try {
            List<Future<TestChild.Result>> results = new ArrayList<>();
            for (int i = 0; i < 48; i++) {
                String word = "process " + i;
                results.add(pool.submit(() -> TestChild.run(TestChild.builder("args", word), new byte[0])));
            }
            for (int i = 0; i < results.size(); i++) {
                assertEquals(new TestChild.Result(0, "process " + i + "\n", ""), results.get(i).get());
            }
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void processIdAndHandleAreNotSupported() throws Exception {
        Trovik p = TestChild.start("exit", "0");
        assertTrue(p.serial() > 0);
        assertThrows(UnsupportedOperationException.class, p::pid);
        assertThrows(UnsupportedOperationException.class, p::toHandle);
        assertThrows(UnsupportedOperationException.class, p::info);
        assertTrue(p.supportsNormalTermination(), "Linux: SIGTERM first");
        p.waitFor();
        assertTrue(p.toString().contains("serial=" + p.serial()), p.toString());
        closeStreams(p);
    }

    @Test
    void detachedStartGivesAProcessId(@TempDir Path temp) throws Exception {
        long pid = TestChild.builder("exit", "0").startDetached();
        assertTrue(pid > 0);
        IOException e = assertThrows(IOException.class,
                () -> new TrovikBuilder(temp.resolve("missing").toString()).startDetached());
        String reason = ProgramLookup.jdkReason(ProgramLookup.ENOENT, "No such file or directory");
        assertEquals("Cannot run program \"" + temp.resolve("missing") + "\": " + reason, e.getMessage());
        assertEquals(reason, e.getCause().getMessage());
    }

    @Test
    void streamsBehaveLikeTheJdksAroundClose() throws Exception {
        Trovik p = TestChild.start("echo");
        TrovikInputStream out = p.getInputStream();
        TrovikOutputStream in = p.getOutputStream();
        in.write("0123456789abcdef\n".getBytes(StandardCharsets.US_ASCII), 3, 7);
        in.flush();
        assertEquals('3', out.read());
        assertEquals(6, out.available(), "the rest of one system read waits in the buffer");
        byte[] b = new byte[10];
        assertEquals(5, out.read(b, 4, 5), "buffered bytes first");
        assertEquals("45678", new String(b, 4, 5, StandardCharsets.US_ASCII));
        assertEquals(1, out.read(b, 0, 10), "the buffered rest, without waiting for more");
        assertEquals('9', b[0]);
        assertEquals(0, out.available());
        assertEquals(0, out.read(b, 0, 0));

        in.close();
        in.close();
        in.write(1); // after a close the buffer still takes bytes, as the JDK's does; sending them fails
        in.write(b);
        // The JDK's texts: its closed pipe's, or its null stream's once the command has ended (the echo ends now).
        String closed = assertThrows(IOException.class, in::flush).getMessage();
        assertTrue(closed.equals("Stream Closed") || closed.equals("Stream closed"), closed);

        assertEquals(-1, out.read(b));
        out.close();
        out.close();
        assertEquals("Stream closed", assertThrows(IOException.class, out::read).getMessage());
        assertEquals("Stream closed", assertThrows(IOException.class, () -> out.read(b, 0, 1)).getMessage());
        assertEquals("Stream closed", assertThrows(IOException.class, out::available).getMessage());
        assertEquals(0, p.waitFor());
        p.getErrorStream().close();
    }

    @Test
    void closeFromAnotherThreadDoesNotWaitForABlockedRead() throws Exception {
        Trovik p = TestChild.start("sleep", "60000");
        TrovikInputStream out = p.getInputStream();
        CompletableFuture<Object> reader = CompletableFuture.supplyAsync(() -> {
            try {
                return out.read();
            } catch (IOException e) {
                return e.getMessage();
            }
        });
        out.close(); // returns although the read may sit in the system call
        p.destroy();
        Object outcome = reader.get();
        // Either the read began after the close, or it ended with the end of the data.
        assertTrue(outcome.equals("Stream closed") || outcome.equals(-1), String.valueOf(outcome));
        assertEquals("Stream closed", assertThrows(IOException.class, out::read).getMessage());
        p.waitFor();
        closeStreams(p);
    }

    private static void closeStreams(Trovik p) throws IOException {
        p.getOutputStream().close();
        p.getInputStream().close();
        p.getErrorStream().close();
    }
}
