package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The library under exhausted resources: the JVM lives, a launch fails with the system's reason or works. */
class ExhaustionTest {
    private static String location(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    /** A JVM of its own running {@code main} with the test's properties, behind {@code prefix}. */
    static List<String> childJvm(List<String> prefix, Class<?> main, String... args) throws Exception {
        List<String> words = new ArrayList<>(prefix);
        words.addAll(TestChild.java());  // with the test JVM's native access, so that JDK 24 and later warn of nothing
        words.addAll(List.of("-Dtrovik.library.path=" + TestChild.property("trovik.library.path"),
                "-Dtrovik.test.child=" + TestChild.path(),
                "-cp", location(TrovikBuilder.class) + File.pathSeparator + location(main), main.getName()));
        words.addAll(List.of(args));
        return words;
    }

    record Run(int exit, String out) {
    }

    static Run run(List<String> words) throws Exception {
        Process p = new ProcessBuilder(words).redirectErrorStream(true).start();
        p.getOutputStream().close();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Run(p.waitFor(), out);
    }

    /**
     * Starts at a process limit (a second user's RLIMIT_NPROC, which counts threads too), as ProcessLimitChild
     * makes them at every step of a launch: the limit's failures are IOExceptions with their reasons, a start never
     * leaves its command running, and a started command's exit code is its own, never the helper's.
     */
    @Test
    void atAProcessLimitAStartFailsCleanlyOrStartsTheCommand() throws Exception {
        assumeTrue(NativeCache.currentUid() == 0, "SKIPPED: the run is not root, so there is no second user to limit");
        // A user that nothing else runs as meanwhile: the limit counts all of its processes, and the test suites
        // that run side by side name one each. The second of two useradds at once fails, which is fine.
        String user = System.getenv().getOrDefault("TROVIK_TEST_LIMITED_USER", "trovik-limit");
        if (run(List.of("id", "-u", user)).exit != 0) {
            run(List.of("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user));
        }
        String uid = run(List.of("id", "-u", user)).out.trim();
        String gid = run(List.of("id", "-g", user)).out.trim();
        int failed = 0;
        for (int limit : new int[] {45, 60, 70}) {
            Run r;
            // The limit counts every process and thread of the user: a JVM that cannot even start its own threads
            // (it never says "running") tries again with more room.
            do {
                List<String> prefix = List.of("setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                        "prlimit", "--nproc=" + limit);
                List<String> words = childJvm(prefix, ProcessLimitChild.class, "3");
                words.addAll(prefix.size() + 1, List.of("-XX:+UseSerialGC", "-XX:-UseDynamicNumberOfCompilerThreads"));
                r = run(words);
                limit += 5;
            } while (!r.out.lines().anyMatch("running"::equals) && limit < 200);
            String summary = r.out.lines().filter(l -> l.startsWith("started ")).findFirst().orElse("");
            assertEquals(0, r.exit, limit + ": " + r.out);
            assertTrue(summary.endsWith(", problems 0"), limit + ": " + r.out);
            failed += Integer.parseInt(summary.replaceAll(".*failed (\\d+),.*", "$1"));
        }
        assertTrue(failed > 0, "the limit was never met");
    }

    /**
     * Threads that each start one short command after another and wait for it: each has one command alive at most,
     * so no start may fail with "Too many processes" although the slots outlive their commands for a moment, and
     * every exit code comes back as the command's own, however many launches pass before its exit waiter runs.
     */
    @ParameterizedTest(name = "{0} threads")
    @ValueSource(ints = {64, 99})
    void manyThreadsWithOneCommandEachLoseNoExitCodeAndNoStart(int threads) throws Exception {
        AtomicInteger next = new AtomicInteger();
        List<String> problems = java.util.Collections.synchronizedList(new ArrayList<>());
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            String code = Integer.toString(1 + t);
            Thread worker = new Thread(() -> {
                while (next.getAndIncrement() < 30 * threads) {
                    try {
                        Trovik p = TestChild.start("exit", code);
                        int got = p.waitFor();
                        p.getInputStream().close();
                        p.getErrorStream().close();
                        if (got != Integer.parseInt(code)) {
                            problems.add("exit " + got + " for " + code);
                        }
                    } catch (Exception e) {
                        problems.add(e.toString());
                    }
                }
            });
            workers.add(worker);
            worker.start();
        }
        for (Thread worker : workers) {
            worker.join();
        }
        assertEquals(List.of(), problems.subList(0, Math.min(10, problems.size())), problems.size() + " problems");
    }

    @Test
    void aFullDevShmFailsTheLaunchAndNotTheJvm() throws Exception {
        Run probe = run(List.of("unshare", "--mount", "--propagation", "private", "--", "mount", "-t", "tmpfs",
                "tmpfs", "/dev/shm"));
        assumeTrue(probe.exit == 0, "SKIPPED: no private mount namespace here: " + probe.out.trim());
        // XDG_RUNTIME_DIR unset: the event namespace is then on /dev/shm.
        List<String> prefix = List.of("env", "-u", "XDG_RUNTIME_DIR", "unshare", "--mount", "--propagation",
                "private", "--", "sh", "-c", "mount -t tmpfs -o size=256k tmpfs /dev/shm && exec \"$@\"", "sh");
        Run r = run(childJvm(prefix, FullShmChild.class));
        assertEquals(0, r.exit, "the JVM lives: " + r.out);
        String full = "IOException: Cannot run program \"" + TestChild.path() + "\": No space left on device";
        List<String> lines = r.out.lines().toList();
        assertEquals(7, lines.size(), r.out);
        assertEquals("full at the load: " + full, lines.get(0), r.out);
        // Nothing of the failed launch: no event file (the library's own marker may have failed too), no helper.
        assertTrue(lines.get(1).matches("left: \\[(QXLib\\p{XDigit}+)?\\] 0"), r.out);
        assertEquals("full while one runs: " + full, lines.get(2), r.out);
        // The running command's three events (slot 0) and at most the marker: nothing of slot 1, no temporary.
        assertTrue(lines.get(3).matches("left: \\[(QXLib\\p{XDigit}+, )?QXBreak\\p{XDigit}{8}00, QXTerm\\p{XDigit}{8}00,"
                + " QXWait\\p{XDigit}{8}00\\] 0"), r.out);
        assertEquals("the running one: exit 143", lines.get(4), r.out);
        // Its slot kept its events for the next launch, which needs no new file.
        assertEquals("full, its slot free: exit 4", lines.get(5), r.out);
        assertEquals("room again: exit 5", lines.get(6), r.out);
    }
}
