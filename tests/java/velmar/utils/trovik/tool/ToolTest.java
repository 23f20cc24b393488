package velmar.utils.trovik.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import velmar.utils.trovik.TestChild;
import velmar.utils.trovik.Trovik;
import velmar.utils.trovik.TrovikBuilder;

/**
 * The command-line tool, run as a JVM of its own on the compiled classes and the library built here. The tool
 * itself is started through Trovik, so that the test can give it a real Ctrl-C.
 */
class ToolTest {
    /** The tool's command words: a JVM on the jar of classes with the installed library, then the arguments. */
    static List<String> tool(String... args) {
        List<String> words = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-XX:TieredStopAtLevel=1", "-Xshare:auto",
                "-Dtrovik.library.path=" + TestChild.property("trovik.library.path"),
                "-cp", TestChild.property("trovik.test.classes"), TrovikTool.class.getName()));
        words.addAll(List.of(args));
        return words;
    }

    static Stream<Arguments> runs() {
        String child = TestChild.path();
        return Stream.of(
                Arguments.of(List.of("--", child, "exit", "7"), "", 7, ""),
                Arguments.of(List.of(child, "exit", "0"), "", 0, ""),
                Arguments.of(List.of("--", child, "echo"), "input\nlines\n", 0, "input\nlines\n"),
                Arguments.of(List.of("--", child, "args", "a b", "--dir"), "", 0, "a b\n--dir\n"),
                Arguments.of(List.of("--clear-env", "--env", "A=1=2", "--", child, "env", "A"), "", 0, "1=2\n1\n"),
                Arguments.of(List.of("--env=B=x", "--", child, "env", "B"), "", 0,
                        "x\n" + (System.getenv().size() + (System.getenv().containsKey("B") ? 0 : 1)) + "\n"),
                Arguments.of(List.of("--dir", "/", "--", child, "cwd"), "", 0, "/\n"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("runs")
    void streamsAndExitCodePassThrough(List<String> args, String input, int exitCode, String output) throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool(args.toArray(new String[0]))),
                input.getBytes(StandardCharsets.UTF_8));
        assertEquals(exitCode, r.exitCode(), r.err());
        assertEquals(output, r.out());
    }

    static Stream<Arguments> failures() {
        return Stream.of(
                Arguments.of(List.of(), TrovikTool.EXIT_USAGE, "no command given"),
                Arguments.of(List.of("--frobnicate", "x"), TrovikTool.EXIT_USAGE, "unknown option --frobnicate"),
                Arguments.of(List.of("--env", "NOVALUE", "x"), TrovikTool.EXIT_USAGE, "--env needs NAME=VALUE"),
                Arguments.of(List.of("--dir"), TrovikTool.EXIT_USAGE, "--dir needs a value"),
                Arguments.of(List.of("--demo", "x"), TrovikTool.EXIT_USAGE, "--demo takes no command"),
                Arguments.of(List.of("--", "/no/such/program"), TrovikTool.EXIT_CANNOT_START,
                        "trovik: Cannot run program \"/no/such/program\""));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void failuresHaveTheirExitCodes(List<String> args, int exitCode, String message) throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool(args.toArray(new String[0]))), new byte[0]);
        assertEquals(exitCode, r.exitCode());
        assertTrue(r.err().startsWith(message) || r.err().startsWith("trovik: " + message), r.err());
    }

    @Test
    void helpExplainsEveryOption() throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool("--help")), new byte[0]);
        assertEquals(0, r.exitCode());
        for (String option : List.of("--dir", "--env", "--clear-env", "--detach", "--demo", "--help", "Ctrl-C")) {
            assertTrue(r.out().contains(option), option);
        }
    }

    @Test
    void detachPrintsTheProcessId() throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool("--detach", "--", TestChild.path(), "exit", "0")),
                new byte[0]);
        assertEquals(0, r.exitCode(), r.err());
        assertTrue(Long.parseLong(r.out().trim()) > 0, r.out());
    }

    @Test
    void ctrlCIsForwardedAsAnInterrupt() throws Exception {
        Trovik p = new TrovikBuilder(tool("--", TestChild.path(), "wait-ctrlc")).start();
        assertEquals("ready", TestChild.line(p.getInputStream()));
        assertTrue(p.interrupt(), "the tool's own helper delivered Ctrl-C to the tool");
        assertEquals("interrupted", TestChild.line(p.getInputStream()));
        assertEquals(42, p.waitFor());
        close(p);
    }

    @Test
    void secondCtrlCTerminates() throws Exception {
        Trovik p = new TrovikBuilder(tool("--", TestChild.path(), "ignore-ctrlc")).start();
        assertEquals("ready", TestChild.line(p.getInputStream()));
        assertTrue(p.interrupt());
        // Two signals sent back to back may merge into one: the second goes only after the tool took the first.
        assertEquals(TrovikTool.CTRL_C_PASSED_ON, TestChild.line(p.getErrorStream()));
        assertTrue(p.interrupt());
        assertEquals(128 + 15, p.waitFor());
        assertTrue(TestChild.text(p.getErrorStream()).contains("second Ctrl-C"));
        close(p);
    }

    @Test
    void demoShowsTheCommandCatchingCtrlC() throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool("--demo")), new byte[0]);
        assertEquals(0, r.exitCode(), r.out() + r.err());
        assertTrue(r.out().contains("| ticker: caught Ctrl-C after "), r.out());
        assertTrue(r.out().contains("exit code " + Ticker.EXIT_CODE), r.out());
    }

    private static void close(Trovik p) {
        p.getOutputStream().close();
        p.getInputStream().close();
        p.getErrorStream().close();
    }
}
