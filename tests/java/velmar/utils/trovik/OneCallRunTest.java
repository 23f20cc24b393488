package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.Test;

/** TrovikBuilder.run: the one call that gives the exit code and both outputs, with its timeout. */
class OneCallRunTest {
    private static final Duration NO_LIMIT = Duration.ZERO;

    @Test
    void givesTheExitCodeAndBothOutputsAndHandsOutTheirLines() throws Exception {
        List<String> out = Collections.synchronizedList(new ArrayList<>());
        List<String> err = Collections.synchronizedList(new ArrayList<>());
        TrovikResult r = new TrovikBuilder("sh", "-c",
                "printf 'one\\ntwo\\r\\n\\nthree'; printf 'e1\\n' >&2; printf 'e2' >&2; exit 3")
                .run(NO_LIMIT, Duration.ofSeconds(1), out::add, err::add);
        assertEquals(3, r.exitCode());
        assertFalse(r.timedOut());
        assertEquals("one\ntwo\r\n\nthree", r.stdout(), "the text as written");
        assertEquals("e1\ne2", r.stderr());
        assertEquals(List.of("one", "two", "", "three"), out);
        assertEquals(List.of("e1", "e2"), err);
    }

    @Test
    void anInterruptTheCommandCatchesEndsItInItsOwnWay() throws Exception {
        // The child says "ready", then "interrupted" and exits 42 on Ctrl-C; the grace is long, so no terminate comes.
        TrovikResult r = TestChild.builder("wait-ctrlc").run(Duration.ofSeconds(2), Duration.ofSeconds(60), null, null);
        assertTrue(r.timedOut());
        assertEquals(42, r.exitCode(), r.toString());
        assertEquals(List.of("ready", "interrupted"), List.of(r.stdout().split("\r?\n")));
    }

    @Test
    void aCommandThatIgnoresTheInterruptIsTerminatedAfterTheGrace() throws Exception {
        List<String> out = Collections.synchronizedList(new ArrayList<>());
        TrovikResult r = TestChild.builder("ignore-ctrlc").run(Duration.ofSeconds(1), Duration.ofMillis(300), out::add,
                null);
        assertTrue(r.timedOut());
        assertEquals(128 + 15, r.exitCode(), "ended by the terminate request's SIGTERM: " + r);
        assertEquals(List.of("ready"), out);
    }

    @Test
    void largeOutputOnBothStreamsIsReadWholeWithoutBlockingTheCommand() throws Exception {
        // 4 MiB on each stream, the error first: read one stream after the other, the command would block.
        int n = 4 << 20;
        TrovikResult r = new TrovikBuilder("sh", "-c",
                "head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n + " /dev/zero | tr '\\0' o")
                .run(Duration.ofSeconds(120));
        assertEquals(0, r.exitCode(), r.toString());
        assertFalse(r.timedOut());
        assertEquals(n, r.stdout().length());
        assertEquals(n, r.stderr().length());
        assertTrue(r.stdout().chars().allMatch(c -> c == 'o') && r.stderr().chars().allMatch(c -> c == 'e'));
    }

    @Test
    void aFailingConsumerEndsTheRunWithItsException() {
        IllegalStateException thrown = new IllegalStateException("consumer gave up");
        IllegalStateException e = assertThrows(IllegalStateException.class,
                () -> TestChild.builder("ignore-ctrlc").run(NO_LIMIT, Duration.ofSeconds(1), line -> {
                    throw thrown;
                }, null));
        assertSame(thrown, e);
    }

    @Test
    void aCommandThatCannotStartFailsAsStartFails() {
        IOException e = assertThrows(IOException.class,
                () -> new TrovikBuilder("/no/such/program").run(Duration.ofSeconds(5)));
        assertTrue(e.getMessage().startsWith("Cannot run program \"/no/such/program\""), e.getMessage());
    }
}
