import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Stream;
import velmar.utils.trovik.Trovik;
import velmar.utils.trovik.TrovikBuilder;

/**
 * Trovik against the floor (posix_spawn, three pipes and waitpid, called from this JVM) and against
 * java.lang.ProcessBuilder on the same commands, in one JVM, interleaved batch by batch (the order rotates) so
 * that drifts of the machine hit all alike. Prints a table with the goals and ratios, and writes the figures as
 * JSON and the launch rates as an SVG chart.
 *
 * <pre>
 *   java -cp trovik.jar:BENCH -Dtrovik.library.path=DIR TrovikBench --child PATH --native-ref PATH
 *        --floor-lib PATH --jar PATH --out DIR [--rounds N] [--launches N] [--threads 1,2,4,8,16] [--mib N]
 *        [--write1-kib N] [--write100-kib N] [--interrupts N] [--loader-starts N] [--pin-cpu N]
 *        [--fallback-launcher "CMD ARG..."] [--fallback-label TEXT]
 *   ... TrovikBench --only launches ...   the launch figures alone, as "key sample..." lines (the fallbacks' run)
 *   ... TrovikBench --only reads ...      the read figures alone, likewise (the run pinned to one CPU)
 * </pre>
 *
 * What is measured:
 * <ul>
 * <li>launches of "bench_child exit 0" at each thread count, by the floor, Trovik and ProcessBuilder: launches
 * per second (wall time of the batch), start() to the end of waitFor() per launch (median and p90 over all
 * rounds), and CPU time per launch, of the JVM alone and with its children (the commands; for Trovik the spawn
 * server, the helpers and the commands);</li>
 * <li>reads from a producer and writes to a consumer that move 64 KiB blocks, beside the C loops of 1024-byte
 * system calls; the reads again in a JVM pinned to one CPU;</li>
 * <li>1-byte write(int) and 100-byte writes to the consumer;</li>
 * <li>the acknowledged interrupt's round trip;</li>
 * <li>the loader's cost at a JVM's first start from the jar (empty cache) and at later starts (warm cache);</li>
 * <li>a fresh JVM's first launch, warm cache, Trovik against ProcessBuilder (class loading and the natives'
 * load included);</li>
 * <li>posix_spawn + waitpid of the same child from a C program, without a JVM around it;</li>
 * <li>the launch figures again in a JVM under the launcher of the platform's fallbacks (the kernel 3.10 level),
 * when one is given.</li>
 * </ul>
 */
public final class TrovikBench {
    private static final int[] DEFAULT_THREADS = {1, 2, 4, 8, 16};
    /** Linux's clock tick for the children's CPU times in /proc/self/stat. */
    private static final double TICK_NS = 1e9 / 100;

    private final Map<String, String> options;
    private final String child;
    private final String nativeReference;
    private final int rounds;
    private final int launches;
    private final int[] threadCounts;
    private final long bytes;
    /** The bytes of the 1-byte writes and of the 100-byte writes. */
    private final long write1Bytes;
    private final long write100Bytes;
    private final int interrupts;
    private final int loaderStarts;
    /**
     * Every sample by key: per round (rates, CPU) or per launch (start to end, pooled over the rounds). The runs in
     * other JVMs add theirs with a prefix: "fallbacks_" (the launches at the kernel 3.10 level), "pinned_" (the
     * reads of the JVM pinned to one CPU).
     */
    private final Map<String, List<Double>> samples = new LinkedHashMap<>();
    private String fallbackNote = "no launcher given (scripts/bench --fallback-launcher)";
    private String pinnedNote = "not run";

    private TrovikBench(Map<String, String> options) {
        this.options = options;
        child = options.get("--child");
        nativeReference = options.get("--native-ref");
        rounds = Integer.parseInt(options.getOrDefault("--rounds", "5"));
        launches = Integer.parseInt(options.getOrDefault("--launches", "200"));
        threadCounts = options.containsKey("--threads")
                ? Arrays.stream(options.get("--threads").split(",")).mapToInt(Integer::parseInt).toArray()
                : DEFAULT_THREADS;
        bytes = Long.parseLong(options.getOrDefault("--mib", "256")) << 20;
        write1Bytes = Long.parseLong(options.getOrDefault("--write1-kib", "4096")) << 10;
        write100Bytes = Long.parseLong(options.getOrDefault("--write100-kib", "32768")) << 10;
        interrupts = Integer.parseInt(options.getOrDefault("--interrupts", "200"));
        loaderStarts = Integer.parseInt(options.getOrDefault("--loader-starts", "5"));
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> options = new LinkedHashMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) {
            options.put(args[i], args[i + 1]);
        }
        if (!options.containsKey("--child") || !options.containsKey("--floor-lib")) {
            System.err.println("usage: TrovikBench --child PATH --native-ref PATH --floor-lib PATH --jar PATH"
                    + " --out DIR [options] (see scripts/bench)");
            System.exit(2);
        }
        System.load(Path.of(options.get("--floor-lib")).toAbsolutePath().toString());
        TrovikBench bench = new TrovikBench(options);
        if ("launches".equals(options.get("--only"))) {
            bench.warmUp();
            bench.launchRounds();
            bench.emitSamples();
            return;
        }
        if ("reads".equals(options.get("--only"))) {
            bench.readRounds();
            bench.emitSamples();
            return;
        }
        bench.run();
        bench.report(Path.of(options.get("--out")));
    }

    // --- Launchers -------------------------------------------------------------------------------------------

    /** Starts a command in one of the three ways; each gives a java.lang.Process. */
    private interface Launcher {
        Process start(List<String> command) throws IOException;
    }

    private static final Launcher FLOOR = Floor::new;
    private static final Launcher TROVIK = command -> new TrovikBuilder(command).start();
    private static final Launcher JDK = command -> new ProcessBuilder(command).start();

    /** The launch rounds take all three; the streams the two that move data, at TROVIK_AT and JDK_AT. */
    private static final String[] NAMES = {"floor", "trovik", "jdk"};
    private static final Launcher[] LAUNCHERS = {FLOOR, TROVIK, JDK};
    private static final int TROVIK_AT = 1;
    private static final int JDK_AT = 2;

    /**
     * The floor of any launcher in a JVM: three pipes, posix_spawn and waitpid, called through JNI
     * (bench/floor_launch.c, built by scripts/bench). The parent's ends stay open until the bench closes them
     * after the wait, as it closes Trovik's and ProcessBuilder's streams; they move no data (the C loops of
     * native_reference are the floor of the streams).
     */
    static final class Floor extends Process {
        private final int pid;
        /** The parent's ends: the command's stdin, stdout and stderr; -1 once closed. */
        private final int[] ends = new int[3];
        private boolean ended;
        private int exitCode;

        Floor(List<String> command) throws IOException {
            pid = spawn(command.toArray(new String[0]), ends);
        }

        static native int spawn(String[] command, int[] ends) throws IOException;

        static native int await(int pid) throws IOException;

        static native void closeEnd(int fd) throws IOException;

        private synchronized void closeOnce(int which) throws IOException {
            if (ends[which] >= 0) {
                int fd = ends[which];
                ends[which] = -1;
                closeEnd(fd);
            }
        }

        private static IOException noData() {
            return new IOException("the floor's launches move no data");
        }

        @Override
        public OutputStream getOutputStream() {
            return new OutputStream() {
                @Override
                public void write(int b) throws IOException {
                    throw noData();
                }

                @Override
                public void close() throws IOException {
                    closeOnce(0);
                }
            };
        }

        @Override
        public InputStream getInputStream() {
            return endStream(1);
        }

        @Override
        public InputStream getErrorStream() {
            return endStream(2);
        }

        private InputStream endStream(int which) {
            return new InputStream() {
                @Override
                public int read() throws IOException {
                    throw noData();
                }

                @Override
                public void close() throws IOException {
                    closeOnce(which);
                }
            };
        }

        @Override
        public synchronized int waitFor() throws InterruptedException {
            if (!ended) {
                try {
                    exitCode = await(pid);
                } catch (IOException e) {
                    throw new IllegalStateException(e);
                }
                ended = true;
            }
            return exitCode;
        }

        @Override
        public synchronized int exitValue() {
            if (!ended) {
                throw new IllegalThreadStateException("the floor's command has not been waited for");
            }
            return exitCode;
        }

        @Override
        public void destroy() {
            throw new UnsupportedOperationException("the floor's commands are never destroyed");
        }
    }

    // --- The run ---------------------------------------------------------------------------------------------

    private void run() throws Exception {
        warmUp();
        launchRounds();
        readRounds();
        // The small writes' loops compiled before the first round counts.
        for (int i : streamOrder(1)) {
            smallWriteRate(LAUNCHERS[i], 1, write1Bytes / 4);
            smallWriteRate(LAUNCHERS[i], 100, write100Bytes / 4);
        }
        for (int round = 1; round <= rounds; round++) {
            System.err.printf("writes and interrupts, round %d of %d%n", round, rounds);
            for (int i : streamOrder(round)) {
                add("write_mb_s_" + NAMES[i], writeRate(LAUNCHERS[i]));
            }
            add("write_mb_s_native", nativeRate("write"));
            for (int i : streamOrder(round)) {
                add("write1_mb_s_" + NAMES[i], smallWriteRate(LAUNCHERS[i], 1, write1Bytes));
            }
            for (int i : streamOrder(round + 1)) {
                add("write100_mb_s_" + NAMES[i], smallWriteRate(LAUNCHERS[i], 100, write100Bytes));
            }
            interruptRoundTrip();
        }
        pinnedReads();
        System.err.println("posix_spawn from a C program");
        nativeSpawn();
        System.err.println("loader starts");
        loaderStarts();
        fallbackRun();
    }

    /** The JIT, the library's table and the page cache of the programs, before anything counts. */
    private void warmUp() throws Exception {
        for (Launcher l : LAUNCHERS) {
            launchBatch(l, 1, 50);
            launchBatch(l, 8, 50);
        }
    }

    /** The launchers in the order of a round: each round starts at the next, so that each runs first as often. */
    private static int[] launchOrder(int round) {
        int n = LAUNCHERS.length;
        int[] order = new int[n];
        for (int k = 0; k < n; k++) {
            order[k] = (round + k) % n;
        }
        return order;
    }

    /** Trovik and ProcessBuilder, the first alternating by round. */
    private static int[] streamOrder(int round) {
        return round % 2 == 1 ? new int[] {TROVIK_AT, JDK_AT} : new int[] {JDK_AT, TROVIK_AT};
    }

    private void launchRounds() throws Exception {
        for (int round = 1; round <= rounds; round++) {
            System.err.printf("launches, round %d of %d%n", round, rounds);
            for (int t = 0; t < threadCounts.length; t++) {
                int threads = threadCounts[t];
                for (int i : launchOrder(round + t)) {
                    Batch b = launchBatch(LAUNCHERS[i], threads, launches);
                    String suffix = NAMES[i] + "_" + threads;
                    add("launches_per_s_" + suffix, b.count / b.wallSeconds);
                    samples.computeIfAbsent("start_to_end_us_" + suffix, key -> new ArrayList<>()).addAll(b.micros);
                    add("round_start_to_end_us_" + suffix, quantile(b.micros, 0.5));
                    // Summed over the rounds and divided at the end: the clocks tick in 10 ms.
                    add("cpu_ns_jvm_" + suffix, b.jvmCpuNs);
                    add("cpu_ns_all_" + suffix, b.allCpuNs);
                    add("launch_count_" + suffix, b.count);
                }
            }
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

    /** One batch of launches of "exit 0" over a pool of threads. */
    private static final class Batch {
        final List<Double> micros = new ArrayList<>();
        int count;
        double wallSeconds;
        double jvmCpuNs;
        double allCpuNs;
    }

    private Batch launchBatch(Launcher launcher, int threads, int count) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Callable<Double>> tasks = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                tasks.add(() -> {
                    long t0 = System.nanoTime();
                    Process p = launcher.start(childCommand("exit", "0"));
                    int code = p.waitFor();
                    long t1 = System.nanoTime();
                    closeAll(p);
                    check(code == 0, "exit 0 gave " + code);
                    return (t1 - t0) / 1e3;
                });
            }
            // The pool's threads exist before the clock starts.
            pool.invokeAll(List.of(() -> 0.0));
            Batch b = new Batch();
            long[] cpu0 = cpuNow();
            long wall0 = System.nanoTime();
            List<Future<Double>> results = pool.invokeAll(tasks);
            b.wallSeconds = (System.nanoTime() - wall0) / 1e9;
            long[] cpu1 = cpuNow();
            for (Future<Double> f : results) {
                b.micros.add(f.get());
            }
            b.count = count;
            b.jvmCpuNs = cpu1[0] - cpu0[0];
            b.allCpuNs = (cpu1[1] - cpu0[1]) * TICK_NS;
            return b;
        } finally {
            pool.shutdown();
        }
    }

    /**
     * {JVM CPU ns, CPU ticks of the JVM and its children}. The second counts the JVM's reaped children (for
     * ProcessBuilder the commands) and Trovik's spawn server, which lives on, with what it has reaped: the helpers
     * and, reaped by them, the commands. Both advance in 10 ms ticks on Linux.
     */
    private static long[] cpuNow() throws IOException {
        long jvm = ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
                .getProcessCpuTime();
        long ticks = treeTicks(Path.of("/proc/self/stat"));
        for (ProcessHandle child : (Iterable<ProcessHandle>) ProcessHandle.current().children()::iterator) {
            if (child.info().command().orElse("").endsWith("/ombrix")) {
                ticks += treeTicks(Path.of("/proc", Long.toString(child.pid()), "stat"));
            }
        }
        return new long[] {jvm, ticks};
    }

    /** utime, stime, cutime and cstime of a process, in ticks; 0 once it is gone. */
    private static long treeTicks(Path stat) {
        String text;
        try {
            text = Files.readString(stat);
        } catch (IOException e) {
            return 0;
        }
        String[] f = text.substring(text.lastIndexOf(')') + 2).split(" ");
        // After the name: state is field 3 (index 0 here); utime, stime, cutime, cstime are fields 14..17.
        return Long.parseLong(f[11]) + Long.parseLong(f[12]) + Long.parseLong(f[13]) + Long.parseLong(f[14]);
    }

    /** Reads from the producer, Trovik and ProcessBuilder interleaved, beside the C loop of 1024-byte reads. */
    private void readRounds() throws Exception {
        // The read loops compiled before the first round counts.
        for (int i : streamOrder(1)) {
            readRate(LAUNCHERS[i], bytes / 4);
        }
        for (int round = 1; round <= rounds; round++) {
            System.err.printf("reads, round %d of %d%n", round, rounds);
            for (int i : streamOrder(round)) {
                add("read_mb_s_" + NAMES[i], readRate(LAUNCHERS[i], bytes));
            }
            add("read_mb_s_native", nativeRate("read"));
        }
    }

    /** MB/s of reading what the producer writes in 64 KiB blocks, start to end of data, in 64 KiB reads. */
    private double readRate(Launcher launcher, long total) throws Exception {
        byte[] buf = new byte[64 * 1024];
        long t0 = System.nanoTime();
        Process p = launcher.start(childCommand("produce", Long.toString(total)));
        long got = 0;
        try (InputStream in = p.getInputStream()) {
            for (int n; (n = in.read(buf, 0, buf.length)) > 0; ) {
                got += n;
            }
        }
        int code = p.waitFor();
        double seconds = (System.nanoTime() - t0) / 1e9;
        closeAll(p);
        check(got == total && code == 0, "read " + got + " of " + total + " bytes, exit " + code);
        return total / 1e6 / seconds;
    }

    /** MB/s of writing to the consumer, which reads 64 KiB blocks, in 64 KiB writes; start to its end. */
    private double writeRate(Launcher launcher) throws Exception {
        byte[] buf = new byte[64 * 1024];
        long t0 = System.nanoTime();
        Process p = launcher.start(childCommand("consume", Long.toString(bytes)));
        try (OutputStream out = p.getOutputStream()) {
            for (long sent = 0; sent < bytes; sent += buf.length) {
                out.write(buf, 0, (int) Math.min(buf.length, bytes - sent));
            }
        }
        int code = p.waitFor();
        double seconds = (System.nanoTime() - t0) / 1e9;
        closeAll(p);
        check(code == 0, "the consumer failed: " + code);
        return bytes / 1e6 / seconds;
    }

    /**
     * MB/s of writing {@code total} to the consumer in writes of {@code size} bytes, the 1-byte ones by
     * write(int), on the stream as the launcher gives it; from the first write to the consumer's end, so that the
     * start, a large part of so few bytes, stays out.
     */
    private double smallWriteRate(Launcher launcher, int size, long total) throws Exception {
        byte[] buf = new byte[size];
        Process p = launcher.start(childCommand("consume", Long.toString(total)));
        long t0 = System.nanoTime();
        try (OutputStream out = p.getOutputStream()) {
            if (size == 1) {
                for (long sent = 0; sent < total; sent++) {
                    out.write('x');
                }
            } else {
                for (long sent = 0; sent < total; sent += size) {
                    out.write(buf, 0, (int) Math.min(size, total - sent));
                }
            }
        }
        int code = p.waitFor();
        double seconds = (System.nanoTime() - t0) / 1e9;
        closeAll(p);
        check(code == 0, "the consumer failed: " + code);
        return total / 1e6 / seconds;
    }

    /** The native loop of 1024-byte reads (of the producer) or writes (to the consumer). */
    private double nativeRate(String direction) throws Exception {
        List<String> command = new ArrayList<>(List.of(nativeReference, direction, Long.toString(bytes)));
        command.addAll(childCommand(direction.equals("read") ? "produce" : "consume", Long.toString(bytes)));
        String out = runNative(command);
        check(out.startsWith("MB/s "), "native reference: " + out);
        return Double.parseDouble(out.substring(5));
    }

    private static String runNative(List<String> command) throws Exception {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).trim();
        check(p.waitFor() == 0, String.join(" ", command) + ": " + out);
        closeAll(p);
        return out;
    }

    /** posix_spawn + waitpid of the same child with three pipes, from a C program without a JVM around it. */
    private void nativeSpawn() throws Exception {
        for (int round = 0; round < rounds; round++) {
            List<String> command = new ArrayList<>(List.of(nativeReference, "spawn", Integer.toString(launches)));
            command.addAll(childCommand("exit", "0"));
            String[] out = runNative(command).split(" ");
            check(out.length == 3 && out[0].equals("us"), "native spawn: " + String.join(" ", out));
            add("native_spawn_us_median", Double.parseDouble(out[1]));
            add("native_spawn_us_p90", Double.parseDouble(out[2]));
        }
    }

    /** Microseconds of acknowledged interrupt() calls on a command that ignores Ctrl-C. */
    private void interruptRoundTrip() throws Exception {
        Trovik p = new TrovikBuilder(childCommand("ignore-int")).start();
        try {
            InputStream in = p.getInputStream();
            byte[] ready = new byte[6];
            check(in.readNBytes(ready, 0, 6) == 6, "no ready line");
            for (int i = 0; i < interrupts; i++) {
                long t0 = System.nanoTime();
                boolean acknowledged = p.interrupt();
                add("interrupt_us", (System.nanoTime() - t0) / 1e3);
                check(acknowledged, "interrupt " + i + " not acknowledged");
            }
        } finally {
            p.getOutputStream().close(); // the child ends at the end of its input
            p.waitFor();
            closeAll(p);
        }
    }

    // --- The loader's start ----------------------------------------------------------------------------------

    /** Loads the library from the jar in a fresh JVM; prints the milliseconds that the first use took. */
    public static final class LoaderStart {
        public static void main(String[] args) throws Exception {
            long t0 = System.nanoTime();
            Class.forName("velmar.utils.trovik.Trovik", true, LoaderStart.class.getClassLoader());
            System.out.printf(Locale.ROOT, "ms %.3f%n", (System.nanoTime() - t0) / 1e6);
        }
    }

    /**
     * Starts the bench child once in a fresh JVM, through Trovik or ProcessBuilder (args[0]: "trovik" or "jdk",
     * args[1]: the child); prints the milliseconds from before the first use of the launcher's classes to the
     * end of waitFor().
     */
    public static final class FirstLaunch {
        public static void main(String[] args) throws Exception {
            long t0 = System.nanoTime();
            Process p = (args[0].equals("trovik") ? TROVIK : JDK).start(List.of(args[1], "exit", "0"));
            int code = p.waitFor();
            double ms = (System.nanoTime() - t0) / 1e6;
            System.out.printf(Locale.ROOT, code == 0 ? "ms %.3f%n" : "exit %d%n", code == 0 ? ms : code);
        }
    }

    /**
     * Fresh JVMs that load the natives from the jar: the first start finds an empty cache folder, later starts
     * the folder that an earlier start filled. The cache lives in a temporary folder that is removed afterwards.
     */
    private void loaderStarts() throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        String classPath = options.get("--jar") + File.pathSeparator + System.getProperty("java.class.path");
        Path warm = Files.createTempDirectory("trovik-bench-cache");
        try {
            for (int i = 0; i <= loaderStarts; i++) {
                Path cold = Files.createTempDirectory("trovik-bench-cache");
                try {
                    add("loader_first_start_ms", loaderStart(java, classPath, cold));
                } finally {
                    removeTree(cold);
                }
                double later = loaderStart(java, classPath, warm);
                if (i > 0) {
                    add("loader_later_start_ms", later); // the first use of `warm` filled it
                    for (int k = 0; k < 2; k++) {
                        String name = NAMES[streamOrder(i)[k]];
                        add("first_launch_ms_" + name, fresh(java, classPath, warm, "TrovikBench$FirstLaunch", name,
                                child));
                    }
                }
            }
        } finally {
            removeTree(warm);
        }
    }

    private static double loaderStart(String java, String classPath, Path cache) throws Exception {
        return fresh(java, classPath, cache, "TrovikBench$LoaderStart");
    }

    /** Runs {@code main} with {@code args} in a fresh JVM that loads the natives from the jar; gives its "ms". */
    private static double fresh(String java, String classPath, Path cache, String main, String... args)
            throws Exception {
        List<String> command = new ArrayList<>(List.of(java, "-Xshare:auto", "-Dtrovik.cache.dir=" + cache, "-cp",
                classPath, main));
        command.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true);
        pb.environment().put("XDG_CACHE_HOME", cache.toString());
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        check(p.waitFor() == 0 && out.startsWith("ms "), main + ": " + out);
        closeAll(p);
        return Double.parseDouble(out.substring(3));
    }

    private static void removeTree(Path root) throws IOException {
        try (Stream<Path> walk = Files.walk(root)) {
            for (Path p : walk.sorted(Comparator.reverseOrder()).toArray(Path[]::new)) {
                Files.deleteIfExists(p);
            }
        }
    }

    // --- Runs in other JVMs --------------------------------------------------------------------------------

    /** The launch figures again, in a JVM started through the fallbacks' launcher (newer system calls refused). */
    private void fallbackRun() throws Exception {
        String launcher = options.get("--fallback-launcher");
        if (launcher == null || launcher.isBlank()) {
            return;
        }
        System.err.println("launches under " + launcher);
        List<String> prefix = Arrays.asList(launcher.trim().split("\\s+"));
        int code = otherJvm(prefix, "launches", "fallbacks_");
        fallbackNote = code == 0 ? options.getOrDefault("--fallback-label", launcher)
                : "the run under the launcher failed with exit code " + code;
    }

    /**
     * The reads again, in a JVM pinned to one CPU with taskset; what it starts inherits the pin (ProcessBuilder's
     * commands, and Trovik's spawn server, helpers and commands), so the reader, the producer and the JVM's own
     * threads share that CPU.
     */
    private void pinnedReads() throws Exception {
        String cpu = options.containsKey("--pin-cpu") ? options.get("--pin-cpu") : idlestCpu();
        System.err.println("reads pinned to CPU " + cpu);
        int code = otherJvm(List.of("taskset", "-c", cpu), "reads", "pinned_");
        pinnedNote = code == 0 ? "the JVM pinned to CPU " + cpu + " (taskset; " + (options.containsKey("--pin-cpu")
                ? "--pin-cpu" : "the most idle over half a second before") + "), its children with it"
                : "the pinned run failed with exit code " + code;
    }

    /**
     * Of the CPUs that this JVM may run on, the one most idle over half a second (from /proc/stat): on a machine
     * that others load, a pinned run on a busy CPU gets a share of it, and its figures say more of the others than
     * of the launchers.
     */
    private static String idlestCpu() throws Exception {
        Map<String, Long> before = idleTicks();
        Thread.sleep(500);
        Map<String, Long> after = idleTicks();
        List<Integer> allowed = allowedCpus();
        String best = Integer.toString(allowed.get(allowed.size() - 1));
        long most = -1;
        for (int cpu : allowed) {
            String name = Integer.toString(cpu);
            if (before.containsKey(name) && after.containsKey(name) && after.get(name) - before.get(name) > most) {
                most = after.get(name) - before.get(name);
                best = name;
            }
        }
        return best;
    }

    /** Idle ticks by CPU number, from the "cpuN" lines of /proc/stat (idle is their fourth figure). */
    private static Map<String, Long> idleTicks() throws IOException {
        Map<String, Long> idle = new LinkedHashMap<>();
        for (String line : Files.readAllLines(Path.of("/proc/stat"))) {
            String[] f = line.split("\\s+");
            if (f[0].matches("cpu[0-9]+") && f.length > 4) {
                idle.put(f[0].substring(3), Long.parseLong(f[4]));
            }
        }
        return idle;
    }

    /** The CPUs that this JVM may run on, from the Cpus_allowed_list of /proc/self/status ("0-3,8,10-11"). */
    private static List<Integer> allowedCpus() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("Cpus_allowed_list:")) {
                List<Integer> cpus = new ArrayList<>();
                for (String range : line.substring(line.indexOf(':') + 1).trim().split(",")) {
                    String[] ends = range.split("-");
                    int last = Integer.parseInt(ends[ends.length - 1]);
                    for (int cpu = Integer.parseInt(ends[0]); cpu <= last; cpu++) {
                        cpus.add(cpu);
                    }
                }
                return cpus;
            }
        }
        throw new IOException("no Cpus_allowed_list in /proc/self/status");
    }

    /**
     * Runs this bench with {@code --only what} in another JVM started through {@code prefix}, and adds its samples
     * under {@code keyPrefix}; gives its exit code (its samples only on 0).
     */
    private int otherJvm(List<String> prefix, String what, String keyPrefix) throws Exception {
        List<String> command = new ArrayList<>(prefix);
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Dtrovik.library.path=" + System.getProperty("trovik.library.path"));
        command.addAll(List.of("-cp", System.getProperty("java.class.path"), "TrovikBench", "--only", what));
        for (String option : new String[] {"--child", "--native-ref", "--floor-lib", "--rounds", "--launches",
                "--threads", "--mib"}) {
            if (options.containsKey(option)) {
                command.addAll(List.of(option, options.get(option)));
            }
        }
        Process p = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        int code = p.waitFor();
        closeAll(p);
        if (code != 0) {
            return code;
        }
        for (String line : out.split("\n")) {
            String[] words = line.trim().split(" ");
            if (words.length >= 2) {
                List<Double> values = samples.computeIfAbsent(keyPrefix + words[0], k -> new ArrayList<>());
                for (int i = 1; i < words.length; i++) {
                    values.add(Double.parseDouble(words[i]));
                }
            }
        }
        return 0;
    }

    /** Every sample, a line a key: "key sample sample ...", for the JVM that started this one. */
    private void emitSamples() {
        for (Map.Entry<String, List<Double>> e : samples.entrySet()) {
            StringBuilder line = new StringBuilder(e.getKey());
            for (double v : e.getValue()) {
                line.append(String.format(Locale.ROOT, " %.3f", v));
            }
            System.out.println(line);
        }
    }

    // --- Figures ---------------------------------------------------------------------------------------------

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

    /** The quantile q of the values (nearest rank): 0.5 the median, 0.9 the p90. */
    static double quantile(List<Double> values, double q) {
        double[] v = values.stream().mapToDouble(Double::doubleValue).sorted().toArray();
        if (q == 0.5 && v.length % 2 == 0) {
            return (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
        }
        int rank = (int) Math.ceil(q * v.length) - 1;
        return v[Math.max(0, Math.min(v.length - 1, rank))];
    }

    private double stat(String key, double q) {
        List<Double> v = samples.get(key);
        return v == null || v.isEmpty() ? Double.NaN : quantile(v, q);
    }

    private double med(String key) {
        return stat(key, 0.5);
    }

    /**
     * The median over the rounds of one figure over another in the same round (Trovik's over the floor's, say): the
     * batches of a round ran back to back, so a drift of the machine between rounds cancels out.
     */
    private double pairedRatio(String key, String referenceKey) {
        List<Double> t = samples.get(key);
        List<Double> r = samples.get(referenceKey);
        if (t == null || r == null || t.size() != r.size() || t.isEmpty()) {
            return med(key) / med(referenceKey);
        }
        List<Double> ratios = new ArrayList<>();
        for (int i = 0; i < t.size(); i++) {
            ratios.add(t.get(i) / r.get(i));
        }
        return quantile(ratios, 0.5);
    }

    private double sum(String key) {
        List<Double> v = samples.get(key);
        return v == null ? Double.NaN : v.stream().mapToDouble(Double::doubleValue).sum();
    }

    /**
     * Microseconds of CPU per launch over all rounds; which is "jvm_" or "all_" and the launcher and threads, of
     * the samples under {@code prefix}.
     */
    private double cpuPerLaunch(String prefix, String which) {
        String launcherAndThreads = which.substring(which.indexOf('_') + 1);
        return sum(prefix + "cpu_ns_" + which) / 1e3 / sum(prefix + "launch_count_" + launcherAndThreads);
    }

    /** A goal: the measured ratio against its bound. */
    private static final class Goal {
        final String name;
        final double value;
        final double bound;
        final boolean atMost;

        Goal(String name, double value, double bound, boolean atMost) {
            this.name = name;
            this.value = value;
            this.bound = bound;
            this.atMost = atMost;
        }

        boolean measured() {
            return !Double.isNaN(value);
        }

        boolean met() {
            return measured() && (atMost ? value <= bound : value >= bound);
        }
    }

    private List<Goal> goals() {
        List<Goal> g = new ArrayList<>();
        g.add(new Goal("start to end at 1 thread, Trovik/floor (median)",
                pairedRatio("round_start_to_end_us_trovik_1", "round_start_to_end_us_floor_1"), 1.15, true));
        g.add(new Goal("launches/s at 8 threads, Trovik/floor",
                pairedRatio("launches_per_s_trovik_8", "launches_per_s_floor_8"), 0.9, false));
        g.add(new Goal("launches/s at 16 threads, Trovik/floor",
                pairedRatio("launches_per_s_trovik_16", "launches_per_s_floor_16"), 0.9, false));
        g.add(new Goal("reads, " + mib() + ", Trovik/ProcessBuilder",
                pairedRatio("read_mb_s_trovik", "read_mb_s_jdk"), 1.1, false));
        g.add(new Goal("reads, " + mib() + ", JVM pinned to one CPU, Trovik/ProcessBuilder",
                pairedRatio("pinned_read_mb_s_trovik", "pinned_read_mb_s_jdk"), 1.1, false));
        g.add(new Goal("1-byte write(int), Trovik/ProcessBuilder",
                pairedRatio("write1_mb_s_trovik", "write1_mb_s_jdk"), 0.9, false));
        g.add(new Goal("100-byte writes, Trovik/ProcessBuilder",
                pairedRatio("write100_mb_s_trovik", "write100_mb_s_jdk"), 0.9, false));
        g.add(new Goal("64 KiB writes, Trovik/C loop of 1024-byte writes",
                pairedRatio("write_mb_s_trovik", "write_mb_s_native"), 0.95, false));
        g.add(new Goal("a fresh JVM's first launch, Trovik/ProcessBuilder",
                pairedRatio("first_launch_ms_trovik", "first_launch_ms_jdk"), 1.5, true));
        return g;
    }

    /** The size of the reads and writes through 64 KiB blocks, as the table names it. */
    private String mib() {
        return (bytes >> 20) + " MiB";
    }

    private static final String ROW = "%-46s %10s %10s %10s %7s %7s %7s%n";

    private void report(Path outDir) throws IOException {
        StringBuilder t = new StringBuilder();
        t.append(String.format(Locale.ROOT, "%nmachine: %d processors, load average %s at the end%n",
                Runtime.getRuntime().availableProcessors(), loadAverage()));
        t.append(String.format(Locale.ROOT, "Trovik against the floor (posix_spawn, three pipes and waitpid, called"
                + " from this JVM) and ProcessBuilder, interleaved;%n%d rounds of %d launches per batch; start to"
                + " end over all launches, CPU over all rounds (10 ms clock ticks), everything else the median of"
                + " the rounds;%nratios of rates and medians are the median of the rounds' own ratios%n", rounds,
                launches));
        String header = String.format(Locale.ROOT, ROW, "measure", "floor", "Trovik", "ProcessBldr", "T/floor",
                "PB/floor", "T/PB");
        t.append(header);
        launchRows(t, "");
        t.append(String.format(Locale.ROOT, "streams: %s through 64 KiB blocks%s; floor: the C loop of 1024-byte"
                + " system calls in its own process;%nsmall writes: %d KiB of 1-byte, %d KiB of 100-byte, timed from"
                + " the first write%n", mib(), bytes == 1L << 30 ? " (the goals' size)"
                        : " (the goals' size is 1 GiB: --mib 1024)", write1Bytes >> 10, write100Bytes >> 10));
        streamRow(t, "read " + mib() + ", 64 KiB producer (MB/s)", "read_mb_s_");
        streamRow(t, "  JVM pinned to one CPU (MB/s)", "pinned_read_mb_s_");
        streamRow(t, "write " + mib() + ", 64 KiB consumer (MB/s)", "write_mb_s_");
        streamRow(t, "1-byte write(int) to the consumer (MB/s)", "write1_mb_s_");
        streamRow(t, "100-byte writes to the consumer (MB/s)", "write100_mb_s_");
        t.append(String.format(Locale.ROOT, "pinned reads: %s%n", pinnedNote));
        t.append(String.format(Locale.ROOT, "a fresh JVM (class loading and the natives' load included)%n"));
        row(t, "first launch, warm cache (ms)", Double.NaN, med("first_launch_ms_trovik"),
                med("first_launch_ms_jdk"), Double.NaN, Double.NaN,
                pairedRatio("first_launch_ms_trovik", "first_launch_ms_jdk"));

        t.append(String.format(Locale.ROOT, "%nreferences%n"));
        line(t, "posix_spawn + waitpid from a C program, median (us)", med("native_spawn_us_median"));
        line(t, "posix_spawn + waitpid from a C program, p90 (us)", med("native_spawn_us_p90"));
        t.append(String.format(Locale.ROOT, "%-51s %10.2f%n", "  the C program / the floor at 1 thread (median)",
                med("native_spawn_us_median") / med("start_to_end_us_floor_1")));
        line(t, "interrupt round trip, median (us)", med("interrupt_us"));
        line(t, "interrupt round trip, p90 (us)", stat("interrupt_us", 0.9));
        line(t, "loader, first start, empty cache (ms)", med("loader_first_start_ms"));
        line(t, "loader, later start, warm cache (ms)", med("loader_later_start_ms"));

        t.append(String.format(Locale.ROOT, "%nthe platform's fallbacks: %s%n", fallbackNote));
        if (samples.containsKey("fallbacks_launches_per_s_trovik_" + threadCounts[0])) {
            t.append(header);
            launchRows(t, "fallbacks_");
        }

        t.append(String.format(Locale.ROOT, "%ngoals%n"));
        for (Goal g : goals()) {
            t.append(String.format(Locale.ROOT, "  %-66s %5s  %s %.2f  %s%n", g.name, cell(g.value, "%.2f"),
                    g.atMost ? "<=" : ">=", g.bound, !g.measured() ? "not measured" : g.met() ? "met" : "MISSED"));
        }
        System.out.print(t);

        Files.createDirectories(outDir);
        Files.writeString(outDir.resolve("table.txt"), t.toString());
        Files.writeString(outDir.resolve("results.json"), json());
        Files.writeString(outDir.resolve("launches.svg"), svg());
        System.out.println("\nwritten: " + outDir.resolve("table.txt") + ", results.json, launches.svg");
    }

    /** The launch rows at each thread count, of this JVM's samples or of those under {@code prefix}. */
    private void launchRows(StringBuilder t, String prefix) {
        for (int threads : threadCounts) {
            String th = threads + (threads == 1 ? " thread" : " threads");
            pairedRows(t, "launches/s, " + th, prefix + "launches_per_s_", prefix + "launches_per_s_", threads);
            pairedRows(t, "  start to end median (us)", prefix + "start_to_end_us_",
                    prefix + "round_start_to_end_us_", threads);
            String s = "_" + threads;
            row(t, "  start to end p90 (us)", stat(prefix + "start_to_end_us_floor" + s, 0.9),
                    stat(prefix + "start_to_end_us_trovik" + s, 0.9), stat(prefix + "start_to_end_us_jdk" + s, 0.9));
            row(t, "  CPU per launch, JVM (us)", cpuPerLaunch(prefix, "jvm_floor" + s),
                    cpuPerLaunch(prefix, "jvm_trovik" + s), cpuPerLaunch(prefix, "jvm_jdk" + s));
            row(t, "  CPU per launch, with children (us)", cpuPerLaunch(prefix, "all_floor" + s),
                    cpuPerLaunch(prefix, "all_trovik" + s), cpuPerLaunch(prefix, "all_jdk" + s));
        }
    }

    /** A row of medians of {@code key}, with the ratios paired by round over {@code roundKey}. */
    private void pairedRows(StringBuilder t, String name, String key, String roundKey, int threads) {
        String s = "_" + threads;
        row(t, name, med(key + "floor" + s), med(key + "trovik" + s), med(key + "jdk" + s),
                pairedRatio(roundKey + "trovik" + s, roundKey + "floor" + s),
                pairedRatio(roundKey + "jdk" + s, roundKey + "floor" + s),
                pairedRatio(roundKey + "trovik" + s, roundKey + "jdk" + s));
    }

    /** A stream's row: the C loop (when there is one) in the floor's column, Trovik, ProcessBuilder. */
    private void streamRow(StringBuilder t, String name, String key) {
        row(t, name, med(key + "native"), med(key + "trovik"), med(key + "jdk"),
                pairedRatio(key + "trovik", key + "native"), pairedRatio(key + "jdk", key + "native"),
                pairedRatio(key + "trovik", key + "jdk"));
    }

    /** The 1, 5 and 15 minute load averages, as /proc/loadavg gives them: a loaded machine widens the spread. */
    private static String loadAverage() {
        try {
            String[] f = Files.readString(Path.of("/proc/loadavg")).trim().split(" ");
            return f[0] + " " + f[1] + " " + f[2];
        } catch (IOException e) {
            return "unknown";
        }
    }

    private static String cell(double v, String format) {
        return Double.isNaN(v) || Double.isInfinite(v) ? "-" : String.format(Locale.ROOT, format, v);
    }

    private static void row(StringBuilder t, String name, double floor, double trovik, double jdk) {
        row(t, name, floor, trovik, jdk, trovik / floor, jdk / floor, trovik / jdk);
    }

    private static void row(StringBuilder t, String name, double floor, double trovik, double jdk,
            double trovikFloor, double jdkFloor, double trovikJdk) {
        t.append(String.format(Locale.ROOT, ROW, name, cell(floor, "%.1f"), cell(trovik, "%.1f"), cell(jdk, "%.1f"),
                cell(trovikFloor, "%.2f"), cell(jdkFloor, "%.2f"), cell(trovikJdk, "%.2f")));
    }

    private static void line(StringBuilder t, String name, double value) {
        t.append(String.format(Locale.ROOT, "%-51s %10s%n", name, cell(value, "%.1f")));
    }

    // --- JSON and SVG ----------------------------------------------------------------------------------------

    private static String number(double v) {
        return Double.isNaN(v) || Double.isInfinite(v) ? "null" : String.format(Locale.ROOT, "%.3f", v);
    }

    private static String quote(String s) {
        return "\"" + s.replace("\\", "\\\\").replace("\"", "\\\"") + "\"";
    }

    private String json() {
        StringBuilder j = new StringBuilder("{\n");
        j.append("  \"rounds\": ").append(rounds).append(",\n");
        j.append("  \"launches_per_batch\": ").append(launches).append(",\n");
        j.append("  \"bytes\": ").append(bytes).append(",\n");
        j.append("  \"write1_bytes\": ").append(write1Bytes).append(",\n");
        j.append("  \"write100_bytes\": ").append(write100Bytes).append(",\n");
        j.append("  \"threads\": ").append(Arrays.toString(threadCounts)).append(",\n");
        j.append("  \"processors\": ").append(Runtime.getRuntime().availableProcessors()).append(",\n");
        j.append("  \"load_average\": ").append(quote(loadAverage())).append(",\n");
        j.append("  \"medians\": {");
        String sep = "\n";
        for (String key : samples.keySet()) {
            j.append(sep).append("    ").append(quote(key)).append(": ").append(number(med(key)));
            sep = ",\n";
        }
        j.append("\n  },\n  \"p90\": {");
        sep = "\n";
        for (String key : samples.keySet()) {
            j.append(sep).append("    ").append(quote(key)).append(": ").append(number(stat(key, 0.9)));
            sep = ",\n";
        }
        j.append("\n  },\n  \"cpu_us_per_launch\": {");
        sep = "\n";
        for (String prefix : new String[] {"", "fallbacks_"}) {
            for (int threads : threadCounts) {
                for (String name : NAMES) {
                    for (String which : new String[] {"jvm_", "all_"}) {
                        j.append(sep).append("    ").append(quote(prefix + which + name + "_" + threads))
                                .append(": ").append(number(cpuPerLaunch(prefix, which + name + "_" + threads)));
                        sep = ",\n";
                    }
                }
            }
        }
        j.append("\n  },\n  \"goals\": [");
        sep = "\n";
        for (Goal g : goals()) {
            j.append(sep).append("    {\"name\": ").append(quote(g.name)).append(", \"value\": ")
                    .append(number(g.value)).append(", \"bound\": ").append(number(g.bound))
                    .append(", \"at_most\": ").append(g.atMost).append(", \"met\": ").append(g.met()).append("}");
            sep = ",\n";
        }
        j.append("\n  ],\n  \"fallbacks\": ").append(quote(fallbackNote)).append(",\n  \"pinned\": ")
                .append(quote(pinnedNote)).append(",\n  \"samples\": {");
        sep = "\n";
        for (Map.Entry<String, List<Double>> e : samples.entrySet()) {
            j.append(sep).append("    ").append(quote(e.getKey())).append(": [");
            String s2 = "";
            for (double v : e.getValue()) {
                j.append(s2).append(number(v));
                s2 = ", ";
            }
            j.append("]");
            sep = ",\n";
        }
        return j.append("\n  }\n}\n").toString();
    }

    /** Launches/s against threads for the three launchers (and at the fallbacks' level, dashed), as a small SVG. */
    private String svg() {
        final int w = 700;
        final int h = 400;
        final int left = 70;
        final int right = 190;
        final int top = 40;
        final int bottom = 50;
        List<String[]> series = new ArrayList<>(); // {label, colour, dash, key prefix}
        series.add(new String[] {"floor", "#2ca02c", "", "launches_per_s_floor_"});
        series.add(new String[] {"Trovik", "#1f77b4", "", "launches_per_s_trovik_"});
        series.add(new String[] {"ProcessBuilder", "#ff7f0e", "", "launches_per_s_jdk_"});
        if (samples.containsKey("fallbacks_launches_per_s_trovik_" + threadCounts[0])) {
            series.add(new String[] {"floor, fallbacks", "#2ca02c", "6,4", "fallbacks_launches_per_s_floor_"});
            series.add(new String[] {"Trovik, fallbacks", "#1f77b4", "6,4", "fallbacks_launches_per_s_trovik_"});
            series.add(new String[] {"ProcessBldr, fallbacks", "#ff7f0e", "6,4", "fallbacks_launches_per_s_jdk_"});
        }
        double max = 1;
        for (String[] s : series) {
            for (int threads : threadCounts) {
                double v = value(s, threads);
                if (!Double.isNaN(v)) {
                    max = Math.max(max, v);
                }
            }
        }
        double step = niceStep(max / 5);
        double yMax = Math.ceil(max / step) * step;
        double plotW = w - left - right;
        double plotH = h - top - bottom;
        StringBuilder s = new StringBuilder();
        s.append(String.format(Locale.ROOT, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\""
                + " viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">%n", w, h, w, h));
        s.append(String.format(Locale.ROOT, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>%n", w, h));
        s.append(String.format(Locale.ROOT, "<text x=\"%d\" y=\"22\" font-size=\"14\">Launches per second of"
                + " \"exit 0\" against threads</text>%n", left));
        for (double y = 0; y <= yMax + step / 2; y += step) {
            double py = top + plotH - y / yMax * plotH;
            s.append(String.format(Locale.ROOT, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                    + "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>%n", left, py, left + plotW, py,
                    left - 6, py + 4, y));
        }
        for (int i = 0; i < threadCounts.length; i++) {
            double px = xOf(i, left, plotW);
            s.append(String.format(Locale.ROOT, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%d</text>%n", px,
                    top + plotH + 18, threadCounts[i]));
        }
        s.append(String.format(Locale.ROOT, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">threads</text>%n",
                left + plotW / 2, h - 10));
        s.append(String.format(Locale.ROOT, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%.1f\" stroke=\"black\"/>"
                + "<line x1=\"%d\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>%n", left, top, left,
                top + plotH, left, top + plotH, left + plotW, top + plotH));
        int legendY = top + 10;
        for (String[] ser : series) {
            StringBuilder points = new StringBuilder();
            for (int i = 0; i < threadCounts.length; i++) {
                double v = value(ser, threadCounts[i]);
                if (Double.isNaN(v)) {
                    continue;
                }
                double px = xOf(i, left, plotW);
                double py = top + plotH - v / yMax * plotH;
                points.append(String.format(Locale.ROOT, "%.1f,%.1f ", px, py));
                s.append(String.format(Locale.ROOT, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>%n", px, py,
                        ser[1]));
            }
            s.append(String.format(Locale.ROOT, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\"%s"
                    + " points=\"%s\"/>%n", ser[1], ser[2].isEmpty() ? "" : " stroke-dasharray=\"" + ser[2] + "\"",
                    points.toString().trim()));
            s.append(String.format(Locale.ROOT, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"%s\""
                    + " stroke-width=\"2\"%s/><text x=\"%.1f\" y=\"%d\">%s</text>%n", left + plotW + 12, legendY,
                    left + plotW + 36, legendY, ser[1],
                    ser[2].isEmpty() ? "" : " stroke-dasharray=\"" + ser[2] + "\"", left + plotW + 42, legendY + 4,
                    ser[0]));
            legendY += 20;
        }
        return s.append("</svg>\n").toString();
    }

    private double value(String[] series, int threads) {
        return med(series[3] + threads);
    }

    private double xOf(int i, int left, double plotW) {
        return threadCounts.length == 1 ? left + plotW / 2 : left + 20 + i * (plotW - 40) / (threadCounts.length - 1);
    }

    private static double niceStep(double raw) {
        double magnitude = Math.pow(10, Math.floor(Math.log10(raw)));
        for (double m : new double[] {1, 2, 2.5, 5, 10}) {
            if (m * magnitude >= raw) {
                return m * magnitude;
            }
        }
        return 10 * magnitude;
    }
}
