package velmar.utils.trovik;

import java.io.IOException;
import java.lang.ProcessBuilder.Redirect;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;

/**
 * Run as a JVM of its own under a process limit (ExhaustionTest): holds commands until a start fails, then ends
 * them one at a time, trying a start after each, without and with redirects (whose copies need threads), so that
 * starts meet the limit at every step of a launch. Prints "running" first, each problem on a line of its own
 * ("problem: ..."), then
 * the reasons of the failed starts and a summary line. A problem is a start that throws anything but an
 * IOException, a started command whose exit code is not its own, or a command of a failed start that still runs
 * when the failure has reached the caller.
 */
public final class ProcessLimitChild {
    private ProcessLimitChild() {
    }

    static final String CHILD = System.getProperty("trovik.test.child");
    static final List<String> problems = new ArrayList<>();
    static final Set<String> reasons = new TreeSet<>();
    static int started;
    static int failed;

    static TrovikBuilder builder(String... mode) {
        List<String> words = new ArrayList<>(List.of(CHILD));
        words.addAll(List.of(mode));
        return new TrovikBuilder(words);
    }

    /** The test child's processes among this JVM's descendants, but those of {@code held}. */
    static List<Long> strays(Set<Long> held) {
        List<Long> found = new ArrayList<>();
        ProcessHandle.current().descendants().forEach(h -> {
            if (!held.contains(h.pid()) && h.info().command().orElse("").equals(CHILD)) {
                found.add(h.pid());
            }
        });
        return found;
    }

    /** A start of {@code exit 7}, plain or with both outputs discarded; checks its outcome. */
    static void attempt(boolean redirected, Set<Long> held) {
        TrovikBuilder b = builder("exit", "7");
        if (redirected) {
            b.redirectOutput(Redirect.DISCARD).redirectError(Redirect.DISCARD);
        }
        Trovik p;
        try {
            p = b.start();
        } catch (IOException e) {
            failed++;
            reasons.add(e.getMessage().replace(CHILD, "CHILD"));
            List<Long> left = strays(held);
            if (!left.isEmpty()) {
                problems.add("a failed start left its command running: " + left + " after " + e.getMessage());
            }
            return;
        } catch (Throwable t) {
            problems.add("a start threw " + t);
            return;
        }
        started++;
        try {
            int code = p.waitFor();
            if (code != 7) {
                problems.add("a started command gave " + code + (redirected ? " (redirected)" : ""));
            }
        } catch (InterruptedException e) {
            problems.add("interrupted");
        }
        p.getInputStream().close();
        p.getErrorStream().close();
        try {
            p.getOutputStream().close();  // flushes, as the JDK's: nothing was written
        } catch (IOException e) {
            problems.add("closing the input threw " + e);
        }
    }

    public static void main(String[] args) throws Exception {
        System.out.println("running");  // the JVM got as far as this under the limit
        int rounds = Integer.parseInt(args[0]);
        for (int round = 0; round < rounds; round++) {
            List<Trovik> held = new ArrayList<>();
            Set<Long> heldPids = new HashSet<>();
            for (int i = 0; i < 200; i++) {
                Trovik p;
                try {
                    p = builder("pid", "60000").start();
                } catch (IOException e) {
                    reasons.add(e.getMessage().replace(CHILD, "CHILD"));
                    break;
                } catch (Throwable t) {
                    problems.add("a start threw " + t);
                    break;
                }
                String line = TestChildLines.first(p);
                if (line == null || !line.startsWith("pid ")) {
                    problems.add("a held command said " + line + ", exit " + p.waitFor());
                    continue;
                }
                heldPids.add(Long.parseLong(line.substring(4)));
                held.add(p);
            }
            while (!held.isEmpty()) {
                attempt(false, heldPids);
                attempt(true, heldPids);
                Trovik p = held.remove(held.size() - 1);
                p.destroy();
                p.waitFor();
                p.getInputStream().close();
                p.getErrorStream().close();
            }
        }
        problems.forEach(p -> System.out.println("problem: " + p));
        reasons.forEach(r -> System.out.println("reason: " + r));
        System.out.println("started " + started + ", failed " + failed + ", problems " + problems.size());
    }

    /** Reads the first line of a command's output without the JUnit-bound helpers of TestChild. */
    static final class TestChildLines {
        static String first(Trovik p) throws IOException {
            StringBuilder line = new StringBuilder();
            for (int c; (c = p.getInputStream().read()) >= 0 && c != '\n'; ) {
                line.append((char) c);
            }
            return line.length() == 0 ? null : line.toString();
        }
    }
}
