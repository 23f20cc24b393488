package velmar.utils.trovik.tool;

import java.io.IOException;
import java.lang.ProcessBuilder.Redirect;
import java.util.ArrayList;
import java.util.List;

/**
 * Ctrl-Z for the tool on Linux: the command stops with the tool and continues with it, as timeout(1) does with
 * its child. The command runs in a session of its own, so the terminal's SIGTSTP reaches the tool alone; the tool
 * passes it on as SIGSTOP to every process below the JVM (the spawn server and the helpers with the command and
 * its descendants, which all wait as they are) and to the JVM itself, last. When the shell's {@code fg} or
 * {@code bg} continues the JVM, the tool continues them.
 *
 * <p>The library has no stop request, and Java no call that sends SIGSTOP (nor one that takes a signal's default
 * action: {@code sun.misc.Signal.raise} refuses a signal without a handler), so the signals go through kill(1),
 * started with {@link ProcessBuilder} (a launch through the library would wait for the stopped spawn server).
 */
final class JobControl {
    private JobControl() {
    }

    /** Installs the SIGTSTP handler; false when the JVM could not take the signal (not Linux, or no handlers). */
    static boolean install() {
        return !TrovikTool.WINDOWS && Signals.handle("TSTP", new Suspend());
    }

    /** The handler (a class: a method reference would cost the tool's start the method-handle machinery). */
    private static final class Suspend implements Runnable {
        @Override
        public void run() {
            suspend();
        }
    }

    /** On the JVM's signal thread: stops the processes below the JVM, then the JVM; continues them afterwards. */
    private static void suspend() {
        List<String> stopped = below();
        stopped.add(Long.toString(ProcessHandle.current().pid()));
        signal("STOP", stopped); // returns once the JVM has been continued: the JVM stops before it sees kill end
        signal("CONT", below());
    }

    private static List<String> below() {
        List<String> pids = new ArrayList<>();
        ProcessHandle.current().descendants().forEach(p -> pids.add(Long.toString(p.pid())));
        return pids;
    }

    private static void signal(String name, List<String> pids) {
        if (pids.isEmpty()) {
            return;
        }
        List<String> words = new ArrayList<>(List.of("kill", "-s", name, "--"));
        words.addAll(pids); // a process that has ended meanwhile is reported by kill and skipped
        try {
            Process kill = new ProcessBuilder(words).redirectOutput(Redirect.DISCARD).redirectError(Redirect.DISCARD)
                    .start();
            kill.waitFor();
        } catch (IOException e) {
            System.err.println("trovik: cannot pass SIG" + name + " on to the command: " + e.getMessage());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
