package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * What is the library's own in the redirects, since they are copies made by its threads: the wait for the copies
 * after the end, its bound, output that comes after the end, and a target that fails.
 */
class RedirectCopiesTest {
    private static String waitForText(Path file, String expected) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
        String text = "";
        while (System.nanoTime() < deadline) {
            text = Files.exists(file) ? Files.readString(file) : "";
            if (text.equals(expected)) {
                break;
            }
            Thread.sleep(10);
        }
        return text;
    }

    @Test
    void aDescendantThatHoldsThePipeDoesNotHoldWaitForAndItsLaterOutputStillArrives(@TempDir Path temp)
            throws Exception {
        Path out = temp.resolve("out");
        Path gate = temp.resolve("gate");
        // The background part holds stdout open and writes once the test opens the gate.
        Trovik p = new TrovikBuilder("sh", "-c", "(while [ ! -e \"$0\" ]; do sleep 0.05; done; echo late) & echo early",
                gate.toString()).redirectOutput(out.toFile()).start();
        assertTrue(p.waitFor(30, TimeUnit.SECONDS), "waitFor returns although a descendant holds the pipe");
        assertEquals(0, p.exitValue());
        assertEquals("early\n", Files.readString(out), "what came before the end is in the file");
        assertTrue(!p.onRedirectsDone().isDone(), "the copy goes on while the pipe is held");
        Files.createFile(gate);
        assertEquals("early\nlate\n", waitForText(out, "early\nlate\n"));
        assertSame(p, p.onRedirectsDone().get(1, TimeUnit.MINUTES));
        closeAll(p);
    }

    @Test
    void aTargetThatFailsClosesTheCommandsPipeAndCompletesTheCopiesWithTheFailure() throws Exception {
        File full = new File("/dev/full");
        Trovik p = new TrovikBuilder(TestChild.command("write", "100000000000")).redirectOutput(full).start();
        ExecutionException e = assertThrows(ExecutionException.class, () -> p.onRedirectsDone().get(1,
                TimeUnit.MINUTES));
        assertTrue(e.getCause() instanceof IOException, String.valueOf(e.getCause()));
        assertEquals("No space left on device", e.getCause().getMessage());
        // The command's next write meets the closed pipe: SIGPIPE ends it.
        assertEquals(128 + 13, p.waitFor());
        closeAll(p);
    }

    /**
     * Commands that inherit a JVM's input that has no data leave no thread of the library in a read that never
     * returns: each reads the JVM's own descriptor; a later command still gets the input. The JVM is one of its
     * own, with a pipe for its input that the test holds.
     */
    @Test
    void commandsThatInheritTheInputLeaveNoReaderBehind() throws Exception {
        ProcessBuilder b = new ProcessBuilder(TestChild.jvm(InheritedInputChild.class, TestChild.path()));
        b.redirectError(ProcessBuilder.Redirect.INHERIT);
        Process jvm = b.start();
        java.io.BufferedReader out = new java.io.BufferedReader(
                new java.io.InputStreamReader(jvm.getInputStream(), java.nio.charset.StandardCharsets.UTF_8));
        assertEquals("readers 0", out.readLine());
        jvm.getOutputStream().write("hello\n".getBytes(java.nio.charset.StandardCharsets.UTF_8));
        jvm.getOutputStream().flush();
        assertEquals("echoed hello", out.readLine());
        assertEquals(0, jvm.waitFor());
        jvm.getOutputStream().close();
    }

    @Test
    void eachCallGivesItsOwnFuture() throws Exception {
        Trovik p = TestChild.start("exit", "0");
        assertTrue(p.onRedirectsDone() != p.onRedirectsDone());
        p.onRedirectsDone().cancel(false);
        assertSame(p, p.onRedirectsDone().get(1, TimeUnit.MINUTES), "nothing redirected: done at once");
        p.waitFor();
        closeAll(p);
    }

    private static void closeAll(Trovik p) throws IOException {
        p.getOutputStream().close();
        p.getInputStream().close();
        p.getErrorStream().close();
    }
}
