package velmar.utils.trovik.tool;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.net.URISyntaxException;
import java.nio.charset.Charset;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import velmar.utils.trovik.Trovik;
import velmar.utils.trovik.TrovikBuilder;

/** The demonstration of {@code --demo}: a command that catches the Ctrl-C that it is sent. */
final class Demo {
    private Demo() {
    }

    static int run(PrintStream out) {
        List<String> command = tickerCommand();
        out.println("Trovik demo: a command prints a line every 200 ms; after three lines it gets a Ctrl-C.");
        out.println("  command: " + String.join(" ", command));
        TrovikTool.loadNatives(); // not part of the launch's time
        long t0 = System.nanoTime();
        Trovik p;
        try {
            p = new TrovikBuilder(command).start();
        } catch (IOException e) {
            out.println("  cannot start it: " + e.getMessage());
            return 1;
        }
        long started = System.nanoTime();
        out.printf("  started in %.1f ms (library serial %d)%n", ms(started - t0), p.serial());
        try {
            p.getOutputStream().close(); // nothing was written: no flush can fail, this only ends its input
        } catch (IOException e) {
            out.println("  closing its input failed: " + e.getMessage());
        }
        boolean caught = false;
        long interruptSent = 0;
        long firstLine = 0;
        try (BufferedReader lines = new BufferedReader(
                new InputStreamReader(p.getInputStream(), Charset.defaultCharset()))) {
            int ticks = 0;
            for (String line; (line = lines.readLine()) != null; ) {
                long now = System.nanoTime();
                if (firstLine == 0) {
                    firstLine = now;
                    out.printf("  first line %.1f ms after the start%n", ms(now - started));
                }
                out.println("  | " + line);
                caught |= line.startsWith("ticker: caught Ctrl-C");
                if (line.startsWith("tick ") && ++ticks == 3) {
                    interruptSent = System.nanoTime();
                    boolean acknowledged = p.interrupt();
                    long back = System.nanoTime();
                    out.printf("  interrupt() returned %s after %.3f ms: %s%n", acknowledged, ms(back - interruptSent),
                            acknowledged ? "the helper delivered Ctrl-C" : "not acknowledged");
                }
            }
        } catch (IOException e) {
            out.println("  reading its output failed: " + e.getMessage());
        }
        int code = TrovikTool.uninterruptibleWaitFor(p);
        long ended = System.nanoTime();
        p.getErrorStream().close();
        if (interruptSent == 0) {
            out.printf("  exit code %d before any interrupt was sent%n", code);
        } else {
            out.printf("  exit code %d, %.1f ms after the interrupt%n", code, ms(ended - interruptSent));
        }
        boolean ok = caught && code == Ticker.EXIT_CODE;
        out.println(ok ? "The command caught the Ctrl-C, cleaned up and chose its own exit code."
                + " java.lang.Process can only destroy() it."
                : "The demo did not go as expected.");
        return ok ? 0 : 1;
    }

    private static double ms(long nanos) {
        return nanos / 1e6;
    }

    /** This JVM's java, running {@link Ticker} from the same class path as the tool. */
    static List<String> tickerCommand() {
        String exe = TrovikTool.WINDOWS ? "java.exe" : "java";
        Path java = Paths.get(System.getProperty("java.home"), "bin", exe);
        String classPath;
        try {
            classPath = Paths.get(TrovikTool.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                    .toString();
        } catch (URISyntaxException | SecurityException | NullPointerException e) {
            classPath = System.getProperty("java.class.path");
        }
        return List.of(java.toString(), "-Xshare:auto", "-XX:TieredStopAtLevel=1", "-cp", classPath,
                TrovikTool.class.getName(), "--ticker");
    }
}
