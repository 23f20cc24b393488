import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import velmar.utils.trovik.Trovik;
import velmar.utils.trovik.TrovikBuilder;

/**
 * Trovik against java.lang.ProcessBuilder on the same commands, in one JVM, interleaved round by round so that
 * drifts of the machine hit both alike. Prints a table of medians and ratios and writes them as JSON.
 *
 * <pre>
 *   java -cp CLASSES:BENCH -Dtrovik.library.path=DIR TrovikBench --child PATH --native-ref PATH --out FILE
 *        [--rounds N] [--launches N] [--mib N] [--interrupts N]
 * </pre>
 */
public final class TrovikBench {
    private final String child;
    private final String nativeReference;
    private final int rounds;
    private final int launches;
    private final long bytes;
    private final int interrupts;
    private final Map<String, List<Double>> samples = new LinkedHashMap<>();

    private TrovikBench(Map<String, String> options) {
        child = options.get("--child");
        nativeReference = options.get("--native-ref");
        rounds = Integer.parseInt(options.getOrDefault("--rounds", "5"));
        launches = Integer.parseInt(options.getOrDefault("--launches", "200"));
        bytes = Long.parseLong(options.getOrDefault("--mib", "256")) << 20;
        interrupts = Integer.parseInt(options.getOrDefault("--interrupts", "200"));
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> options = new LinkedHashMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) {
            options.put(args[i], args[i + 1]);
        }
        if (!options.containsKey("--child") || !options.containsKey("--native-ref") || !options.containsKey("--out")) {
            System.err.println("usage: TrovikBench --child PATH --native-ref PATH --out FILE [--rounds N] [--launches N]"
                    + " [--mib N] [--interrupts N]");
            System.exit(2);
        }
        TrovikBench bench = new TrovikBench(options);
        bench.run();
        bench.report(Path.of(options.get("--out")));
    }

    /** Starts a command either way; both give a java.lang.Process. */
    private interface Launcher {
        Process start(List<String> command) throws IOException;
    }

    /** Launches that failed with "Launching failed" and were tried again (a helper race, see the report). */
    private static final java.util.concurrent.atomic.AtomicInteger launchRetries = new java.util.concurrent.atomic.AtomicInteger();

    private static final Launcher TROVIK = command -> {
        for (int attempt = 1; ; attempt++) {
            try {
                return new TrovikBuilder(command).start();
            } catch (IOException e) {
                if (attempt == 5 || !e.getMessage().contains("Launching failed")) {
                    throw e;
                }
                launchRetries.incrementAndGet();
            }
        }
    };
    private static final Launcher JDK = command -> new ProcessBuilder(command).start();

    private void run() throws Exception {
        // Warm-up: the JIT, the library's table, the page cache of both programs.
        for (Launcher l : List.of(TROVIK, JDK)) {
            startToEnd(l, 1, 50);
        }
        for (int round = 1; round <= rounds; round++) {
            System.err.printf("round %d of %d%n", round, rounds);
            for (int threads : new int[] {1, 8}) {
                double[] t = startToEnd(TROVIK, threads, launches);
                double[] j = startToEnd(JDK, threads, launches);
                add("start_to_end_us_trovik_" + threads, t[0]);
                add("start_to_end_us_jdk_" + threads, j[0]);
                add("launches_per_s_trovik_" + threads, t[1]);
                add("launches_per_s_jdk_" + threads, j[1]);
            }
            add("read_mb_s_trovik", readRate(TROVIK));
            add("read_mb_s_jdk", readRate(JDK));
            add("read_mb_s_native", nativeRate("read"));
            add("write_mb_s_trovik", writeRate(TROVIK));
            add("write_mb_s_jdk", writeRate(JDK));
            add("write_mb_s_native", nativeRate("write"));
            add("interrupt_us_trovik", interruptRoundTrip());
        }
    }

    private void add(String key, double value) {
        samples.computeIfAbsent(key, k -> new ArrayList<>()).add(value);
    }

    private List<String> childCommand(String... args) {
        List<String> words = new ArrayList<>(List.of(child));
        words.addAll(Arrays.asList(args));
        return words;
    }

    /** Median microseconds from start() to the end of waitFor() of "exit 0", and launches per second. */
    private double[] startToEnd(Launcher launcher, int threads, int count) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Callable<Double>> tasks = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                tasks.add(() -> {
                    long t0 = System.nanoTime();
                    Process p = launcher.start(childCommand("exit", "0"));
                    p.waitFor();
                    long t1 = System.nanoTime();
                    closeAll(p);
                    return (t1 - t0) / 1e3;
                });
            }
            long wall0 = System.nanoTime();
            List<Future<Double>> results = pool.invokeAll(tasks);
            double wall = (System.nanoTime() - wall0) / 1e9;
            double[] micros = new double[count];
            for (int i = 0; i < count; i++) {
                micros[i] = results.get(i).get();
            }
            return new double[] {median(micros), count / wall};
        } finally {
            pool.shutdown();
        }
    }

    /** MB/s of reading the child's "write BYTES" through the process's stdout, start to end of data. */
    private double readRate(Launcher launcher) throws Exception {
        byte[] buf = new byte[64 * 1024];
        long t0 = System.nanoTime();
        Process p = launcher.start(childCommand("write", Long.toString(bytes)));
        long got = 0;
        try (InputStream in = p.getInputStream()) {
            for (int n; (n = in.read(buf, 0, buf.length)) > 0; ) {
                got += n;
            }
        }
        p.waitFor();
        double seconds = (System.nanoTime() - t0) / 1e9;
        closeAll(p);
        check(got == bytes, "read " + got + " of " + bytes + " bytes");
        return bytes / 1e6 / seconds;
    }

    /** MB/s of writing BYTES into "cat > /dev/null", start to the command's end. */
    private double writeRate(Launcher launcher) throws Exception {
        byte[] buf = new byte[64 * 1024];
        long t0 = System.nanoTime();
        Process p = launcher.start(List.of("sh", "-c", "exec cat >/dev/null"));
        try (OutputStream out = p.getOutputStream()) {
            for (long sent = 0; sent < bytes; sent += buf.length) {
                out.write(buf, 0, (int) Math.min(buf.length, bytes - sent));
            }
        }
        check(p.waitFor() == 0, "cat failed");
        double seconds = (System.nanoTime() - t0) / 1e9;
        closeAll(p);
        return bytes / 1e6 / seconds;
    }

    private double nativeRate(String direction) throws Exception {
        List<String> command = new ArrayList<>(List.of(nativeReference, direction, Long.toString(bytes)));
        command.addAll(direction.equals("read") ? childCommand("write", Long.toString(bytes))
                : List.of("sh", "-c", "exec cat >/dev/null"));
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).trim();
        check(p.waitFor() == 0 && out.startsWith("MB/s "), "native reference: " + out);
        closeAll(p);
        return Double.parseDouble(out.substring(5));
    }

    /** Median microseconds of an acknowledged interrupt() of a command that ignores Ctrl-C. */
    private double interruptRoundTrip() throws Exception {
        Trovik p = new TrovikBuilder(childCommand("ignore-ctrlc")).start();
        try {
            InputStream in = p.getInputStream();
            byte[] ready = new byte[6];
            check(in.readNBytes(ready, 0, 6) == 6, "no ready line");
            double[] micros = new double[interrupts];
            for (int i = 0; i < interrupts; i++) {
                long t0 = System.nanoTime();
                boolean acknowledged = p.interrupt();
                micros[i] = (System.nanoTime() - t0) / 1e3;
                check(acknowledged, "interrupt " + i + " not acknowledged");
            }
            return median(micros);
        } finally {
            p.destroy();
            p.waitFor();
            closeAll(p);
        }
    }

    private static void closeAll(Process p) throws IOException {
        p.getOutputStream().close();
        p.getInputStream().close();
        p.getErrorStream().close();
    }

    private static void check(boolean condition, String message) {
        if (!condition) {
            throw new IllegalStateException(message);
        }
    }

    static double median(double[] values) {
        double[] v = values.clone();
        Arrays.sort(v);
        return v.length % 2 == 1 ? v[v.length / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
    }

    private double med(String key) {
        return median(samples.get(key).stream().mapToDouble(Double::doubleValue).toArray());
    }

    private void report(Path out) throws IOException {
        Map<String, Double> medians = new LinkedHashMap<>();
        for (String key : samples.keySet()) {
            medians.put(key, med(key));
        }
        Map<String, Double> ratios = new LinkedHashMap<>();
        ratios.put("start_to_end_1_thread_trovik_over_jdk", med("start_to_end_us_trovik_1") / med("start_to_end_us_jdk_1"));
        ratios.put("start_to_end_8_threads_trovik_over_jdk", med("start_to_end_us_trovik_8") / med("start_to_end_us_jdk_8"));
        ratios.put("read_trovik_over_native", med("read_mb_s_trovik") / med("read_mb_s_native"));
        ratios.put("write_trovik_over_native", med("write_mb_s_trovik") / med("write_mb_s_native"));

        StringBuilder t = new StringBuilder();
        t.append(String.format(Locale.ROOT, "%nTrovik against ProcessBuilder: medians of %d rounds%n", rounds));
        t.append(String.format(Locale.ROOT, "%-34s %12s %12s %12s %8s%n", "measure", "Trovik", "ProcessBldr", "native", "ratio"));
        row(t, "start to end, 1 thread (us)", "start_to_end_us_trovik_1", "start_to_end_us_jdk_1", null);
        row(t, "start to end, 8 threads (us)", "start_to_end_us_trovik_8", "start_to_end_us_jdk_8", null);
        row(t, "launches/s, 1 thread", "launches_per_s_trovik_1", "launches_per_s_jdk_1", null);
        row(t, "launches/s, 8 threads", "launches_per_s_trovik_8", "launches_per_s_jdk_8", null);
        row(t, "read " + (bytes >> 20) + " MiB of stdout (MB/s)", "read_mb_s_trovik", "read_mb_s_jdk", "read_mb_s_native");
        row(t, "write " + (bytes >> 20) + " MiB to stdin (MB/s)", "write_mb_s_trovik", "write_mb_s_jdk", "write_mb_s_native");
        row(t, "interrupt round trip (us)", "interrupt_us_trovik", null, null);
        t.append(String.format(Locale.ROOT, "%nGoals: start to end at 1 thread <= 0.8 of ProcessBuilder: %.2f %s%n",
                ratios.get("start_to_end_1_thread_trovik_over_jdk"), verdict(ratios.get("start_to_end_1_thread_trovik_over_jdk") <= 0.8)));
        t.append(String.format(Locale.ROOT, "       reads >= 0.9 of the native 1024-byte loop: %.2f %s%n",
                ratios.get("read_trovik_over_native"), verdict(ratios.get("read_trovik_over_native") >= 0.9)));
        t.append(String.format(Locale.ROOT, "       writes >= 0.9 of the native 1024-byte loop: %.2f %s%n",
                ratios.get("write_trovik_over_native"), verdict(ratios.get("write_trovik_over_native") >= 0.9)));
        t.append(String.format(Locale.ROOT, "       interrupt round trip < 200 us median: %.0f us %s%n",
                med("interrupt_us_trovik"), verdict(med("interrupt_us_trovik") < 200)));
        System.out.print(t);

        t.append(String.format(Locale.ROOT, "Trovik launches retried after \"Launching failed\": %d%n", launchRetries.get()));
        System.out.print(t.substring(t.lastIndexOf("Trovik launches retried")));
        StringBuilder json = new StringBuilder("{\n  \"rounds\": ").append(rounds)
                .append(",\n  \"launch_retries\": ").append(launchRetries.get())
                .append(",\n  \"launches_per_round\": ").append(launches)
                .append(",\n  \"bytes\": ").append(bytes)
                .append(",\n  \"medians\": ").append(jsonObject(medians))
                .append(",\n  \"ratios\": ").append(jsonObject(ratios))
                .append(",\n  \"samples\": {");
        String sep = "\n";
        for (Map.Entry<String, List<Double>> e : samples.entrySet()) {
            json.append(sep).append("    \"").append(e.getKey()).append("\": ").append(e.getValue());
            sep = ",\n";
        }
        json.append("\n  }\n}\n");
        Files.createDirectories(out.toAbsolutePath().getParent());
        Files.writeString(out, json.toString());
        System.out.println("\nwritten to " + out);
    }

    private static String verdict(boolean met) {
        return met ? "(met)" : "(missed)";
    }

    private void row(StringBuilder t, String name, String trovik, String jdk, String nat) {
        double tv = med(trovik);
        String ratio = jdk != null ? String.format(Locale.ROOT, "%.2f", tv / med(jdk))
                : nat != null ? String.format(Locale.ROOT, "%.2f", tv / med(nat)) : "";
        if (nat != null) {
            ratio = String.format(Locale.ROOT, "%.2f", tv / med(nat));
        }
        t.append(String.format(Locale.ROOT, "%-34s %12.1f %12s %12s %8s%n", name, tv,
                jdk == null ? "-" : String.format(Locale.ROOT, "%.1f", med(jdk)),
                nat == null ? "-" : String.format(Locale.ROOT, "%.1f", med(nat)), ratio));
    }

    private static String jsonObject(Map<String, Double> values) {
        StringBuilder s = new StringBuilder("{");
        String sep = "\n";
        for (Map.Entry<String, Double> e : values.entrySet()) {
            s.append(sep).append("    \"").append(e.getKey()).append("\": ")
                    .append(String.format(Locale.ROOT, "%.3f", e.getValue()));
            sep = ",\n";
        }
        return s.append("\n  }").toString();
    }
}
