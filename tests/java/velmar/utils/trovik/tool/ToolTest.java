package velmar.utils.trovik.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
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
        List<String> words = new ArrayList<>(TestChild.java());
        words.addAll(List.of("-XX:TieredStopAtLevel=1", "-Xshare:auto",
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
                Arguments.of(List.of("--", "/no/such/program"), TrovikTool.EXIT_NOT_FOUND,
                        "trovik: cannot run '/no/such/program': No such file or directory\n"),
                Arguments.of(List.of("no-such-program-anywhere"), TrovikTool.EXIT_NOT_FOUND,
                        "trovik: cannot run 'no-such-program-anywhere': No such file or directory\n"),
                Arguments.of(List.of("/etc"), TrovikTool.EXIT_CANNOT_RUN,
                        "trovik: cannot run '/etc': Permission denied\n"),
                Arguments.of(List.of("--dir", "/no/such/dir", "--", "true"), TrovikTool.EXIT_TOOL,
                        "trovik: cannot change directory to '/no/such/dir': No such file or directory\n"),
                Arguments.of(List.of("--dir", "/etc/passwd", "true"), TrovikTool.EXIT_TOOL,
                        "trovik: cannot change directory to '/etc/passwd': Not a directory\n"),
                Arguments.of(List.of("--timeout", "soon", "true"), TrovikTool.EXIT_USAGE,
                        "invalid time interval 'soon'"),
                Arguments.of(List.of("--kill-after", "1", "true"), TrovikTool.EXIT_USAGE,
                        "--kill-after needs --timeout"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void failuresHaveTheirExitCodes(List<String> args, int exitCode, String message) throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool(args.toArray(new String[0]))), new byte[0]);
        assertEquals(exitCode, r.exitCode());
        assertTrue(r.err().startsWith(message) || r.err().startsWith("trovik: " + message), r.err());
    }

    @Test
    void notExecutableFileIsFoundButCannotRun(@TempDir Path temp) throws Exception {
        Path file = Files.write(temp.resolve("data"), new byte[] {1});
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool(file.toString())), new byte[0]);
        assertEquals(TrovikTool.EXIT_CANNOT_RUN, r.exitCode());
        assertEquals("trovik: cannot run '" + file + "': Permission denied\n", r.err());
    }

    @Test
    void versionNamesTheTool() throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool("--version")), new byte[0]);
        assertEquals(0, r.exitCode(), r.err());
        assertTrue(r.out().matches("trovik \\S.*\n"), r.out());
        assertEquals("trovik " + TrovikTool.version() + "\n", r.out());
    }

    static Stream<Arguments> timeouts() {
        String child = TestChild.path();
        return Stream.of(
                // The interrupt ends it: 124, as timeout(1) gives.
                Arguments.of(List.of("--timeout", "0.2", "--", child, "wait-ctrlc"), TrovikTool.EXIT_TIMEOUT),
                Arguments.of(List.of("--timeout=0.2s", "--kill-after=0.2", child, "wait-ctrlc"),
                        TrovikTool.EXIT_TIMEOUT),
                // Ctrl-C is ignored; the terminate request ends it with SIGTERM: 128 + 15.
                // (3 s, so that the child has set up its ignoring before the interrupt, also on a loaded machine.)
                Arguments.of(List.of("--timeout", "3", "--kill-after", "0.3", child, "ignore-ctrlc"), 128 + 15),
                // Ends in time: its own code.
                Arguments.of(List.of("--timeout", "1m", child, "exit", "3"), 3),
                Arguments.of(List.of("--timeout", "0", child, "exit", "4"), 4));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("timeouts")
    void timeoutInterruptsThenTerminates(List<String> args, int exitCode) throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool(args.toArray(new String[0]))), new byte[0]);
        assertEquals(exitCode, r.exitCode(), r.err());
    }

    @Test
    void closedStdoutEndsTheCommandWith141() throws Exception {
        // The command writes without end; the tool's reader goes away after the first bytes.
        Trovik p = new TrovikBuilder(tool("--", TestChild.path(), "write", "100000000000")).start();
        p.getOutputStream().close();
        assertTrue(p.getInputStream().read(new byte[100]) > 0);
        p.getInputStream().close();
        assertEquals(TrovikTool.EXIT_BROKEN_PIPE, p.waitFor());
        assertEquals("", TestChild.text(p.getErrorStream()));
        p.getErrorStream().close();
    }

    @Test
    void outputPumpsRunSideBySideAndADescendantDoesNotHoldTheToolBack() throws Exception {
        // The background sleep holds both pipes open for 60 s; the tool copies what came and exits with sh's 0.
        Trovik p = new TrovikBuilder(tool("--", "sh", "-c", "sleep 60 & echo $!; echo err >&2")).start();
        p.getOutputStream().close();
        long sleeper = Long.parseLong(TestChild.line(p.getInputStream()));
        try {
            assertEquals("err", TestChild.line(p.getErrorStream()));
            assertTrue(p.waitFor(30, java.util.concurrent.TimeUnit.SECONDS), "the tool ended long before the sleep");
            assertEquals(0, p.exitValue());
        } finally {
            ProcessHandle.of(sleeper).ifPresent(ProcessHandle::destroyForcibly);
        }
        close(p);
    }

    /** The tool started by the JDK, which knows its process id, so that a test can send it any signal. */
    private static Process toolWithPid(String... args) throws Exception {
        List<String> words = tool(args);
        words.add(1, "-XX:+UnlockDiagnosticVMOptions");
        words.add(2, "-XX:-DisplayVMOutput");
        return new ProcessBuilder(words).start();
    }

    private static void signal(Process p, String name) throws Exception {
        assertEquals(0, new ProcessBuilder("kill", "-" + name, Long.toString(p.pid())).start().waitFor());
    }

    /** Over the library's limits: found, but it cannot run (started by the JDK, which has no such limit). */
    @Test
    void commandLineOrEnvironmentOverTheLimitCannotRun() throws Exception {
        Process p = toolWithPid("--env", "BIG=" + "x".repeat(5000), "--", TestChild.path(), "exit", "0");
        p.getOutputStream().close();
        assertEquals(TrovikTool.EXIT_CANNOT_RUN, p.waitFor());
        String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(err.startsWith("trovik: cannot run '" + TestChild.path() + "': Too many environment variables"),
                err);
        Process q = toolWithPid("--", TestChild.path(), "args", "y".repeat(2000));
        q.getOutputStream().close();
        assertEquals(TrovikTool.EXIT_CANNOT_RUN, q.waitFor());
        err = new String(q.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(err.startsWith("trovik: cannot run '" + TestChild.path() + "': Too long command line"), err);
    }

    @Test
    void hangUpTerminatesTheCommandLikeSigterm() throws Exception {
        Process p = toolWithPid("--", TestChild.path(), "ignore-ctrlc");
        assertEquals("ready", TestChild.line(p.getInputStream()));
        signal(p, "HUP");
        assertEquals(128 + 15, p.waitFor());
        assertEquals(-1, p.getInputStream().read(), "the command's output has ended: the command is gone");
        p.getOutputStream().close();
    }

    @Test
    void quitWritesNoThreadDumpIntoTheCommandsOutput() throws Exception {
        Process p = toolWithPid("--", TestChild.path(), "echo");
        p.getOutputStream().write("first\n".getBytes(StandardCharsets.UTF_8));
        p.getOutputStream().flush();
        assertEquals("first", TestChild.line(p.getInputStream()));
        signal(p, "QUIT");
        p.getOutputStream().write("second\n".getBytes(StandardCharsets.UTF_8));
        p.getOutputStream().close();
        assertEquals("second\n", new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
        assertEquals(0, p.waitFor());
        assertEquals("", new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8));
    }

    @Test
    void quietLeavesOutTheNotes() throws Exception {
        Trovik p = new TrovikBuilder(tool("--quiet", "--", TestChild.path(), "wait-ctrlc")).start();
        assertEquals("ready", TestChild.line(p.getInputStream()));
        assertTrue(p.interrupt());
        assertEquals("interrupted", TestChild.line(p.getInputStream()));
        assertEquals(42, p.waitFor());
        assertEquals("", TestChild.text(p.getErrorStream()));
        close(p);
    }

    @Test
    void helpExplainsEveryOption() throws Exception {
        TestChild.Result r = TestChild.run(new TrovikBuilder(tool("--help")), new byte[0]);
        assertEquals(0, r.exitCode());
        for (String option : List.of("--dir", "--env", "--clear-env", "--detach", "--demo", "--help", "Ctrl-C",
                "--version", "--quiet", "--timeout", "--kill-after", "124", "125", "126", "127", "141")) {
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

    private static void close(Trovik p) throws java.io.IOException {
        p.getOutputStream().close();
        p.getInputStream().close();
        p.getErrorStream().close();
    }

    /**
     * The command reads the tool's own input, and only what it reads: a shell loop that runs the tool on each line
     * it reads gets every line (a copy of the input by the tool would take the lines ahead of the loop).
     */
    @Test
    void aShellLoopAroundTheToolKeepsItsInput() throws Exception {
        List<String> words = new ArrayList<>(List.of("sh", "-c",
                "printf '1\\n2\\n3\\n4\\n5\\n' | while read x; do \"$@\" -- true; echo \"$x\"; done", "sh"));
        words.addAll(tool());
        TestChild.Result r = TestChild.run(new TrovikBuilder(words), new byte[0]);
        assertEquals(0, r.exitCode(), r.err());
        assertEquals("1\n2\n3\n4\n5\n", r.out());
    }
}
