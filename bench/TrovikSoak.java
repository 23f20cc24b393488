import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import velmar.utils.trovik.Trovik;
import velmar.utils.trovik.TrovikBuilder;

/**
 * The soak: many launches in one JVM, at each thread count, and what the JVM holds before, at the peak and after.
 * Not a test: it asserts nothing, it measures and says whether the figures came back flat.
 *
 * <pre>
 *   java -cp trovik-classes.jar:SOAK -Dtrovik.library.path=DIR TrovikSoak --child PATH --out DIR
 *        [--launches N] [--threads 1,8] [--settle-seconds N] [--label TEXT]
 *        [--exit-threads 64,96] [--exit-launches N] [--kill-launches N]
 * </pre>
 *
 * <p>What is counted, from inside the JVM: open descriptors (/proc/self/fd), threads (/proc/self/task), the resident
 * size (VmRSS of /proc/self/status), the event names of this process (in the library's private event directory
 * and any flat /dev/shm/trovik* name that carries this pid), and the JVM's child processes and zombies among
 * them: the spawn servers aside (counted on their own: one after the first launch, more once launches come in
 * parallel, and none may end), with the helpers that they forked but their standbys. After the JVM's exit, the
 * servers must end too. "before" is taken after a warm-up (the library loaded, its reaper and namespace set up, the
 * launch path compiled, and the collector run twice, so that the young generation's pages count) once the JVM has
 * settled; "peak" is the highest value of each figure seen by a sampler thread during the run; "after" is taken
 * once every command has ended, every exit waiter and exit monitor has finished and the JVM has no children
 * (a bounded wait on that state; the idle exit waiters leave after their minute of keep-alive, so each settling
 * takes a little over a minute).
 *
 * <p>The library keeps a freed slot's three events for that slot's next launch, so the names held after a run
 * are those of the most slots ever in use at once (300 at most, removed when the JVM ends). They count as flat
 * when they are whole triples of the slots 0 to K-1 with K no more than could have been in use at once. At the
 * end, 100 long commands are started at once and destroyed: a slot lost during the soak shows as a launch short.
 *
 * <p>Then two runs that look at nothing but outcomes. The exit-code check: at each of 64 and 96 threads, each thread
 * starts one short command after another ({@code exit N}, N its own), 20,000 in all, and waits for it: every exit
 * code must come back as the command's own, none as -1, and no start may fail with "Too many processes" (each
 * thread has one command alive at most). The server kills: 8 threads launch and wait 4,000 short commands while a
 * killer thread kills one of the library's spawn servers (SIGKILL) every 100 ms; every start must succeed and every
 * code come back, as the command's own or as 137 for a command whose helper went with its killed server. Both are followed by the settling and count for the result.
 *
 * <p>The commands are the test child's modes and sh, in a fixed mix per launch index: plain exits; short commands
 * interrupted once to three times around their end (interrupt() racing the end); a command that ends at once
 * and is interrupted at once; long commands destroyed shortly after their start; short commands destroyed around
 * their end; and a command that waits for Ctrl-C and is interrupted once ready (the acknowledged interrupt). A
 * failure is any launch that throws, any wait that fails or times out, an exit code outside what the command
 * can give after what was done to it, or an acknowledged interrupt that never came.
 */
public final class TrovikSoak {
    private static final int SAMPLE_MILLIS = 5;
    private static final long WAIT_SECONDS = 60;
    private static final int MAX_FAILURE_TEXTS = 20;

    /** One reading of what the JVM holds. */
    static final class Sample {
        int fds;
        int threads;
        long rssKiB;
        /** The Java heap's committed size, part of the RSS once touched: what of the RSS is the JVM's heap. */
        long heapKiB;
        int names;
        /** The JVM's children and zombies, the spawn server aside, with the server's but its standby. */
        int children;
        int zombies;
        /**
         * The spawn servers among the JVM's children: one once the first launch has been made, more (up to one per
         * four processors, four at most) once launches have come in parallel; each stays.
         */
        int servers;
        /** Informational: every entry in the event directory, and every /dev/shm/trovik* flat name, of anyone. */
        int allNames;

        void max(Sample s) {
            fds = Math.max(fds, s.fds);
            threads = Math.max(threads, s.threads);
            rssKiB = Math.max(rssKiB, s.rssKiB);
            heapKiB = Math.max(heapKiB, s.heapKiB);
            names = Math.max(names, s.names);
            children = Math.max(children, s.children);
            zombies = Math.max(zombies, s.zombies);
            servers = Math.max(servers, s.servers);
            allNames = Math.max(allNames, s.allNames);
        }

        String json() {
            return String.format(Locale.ROOT,
                    "{\"fds\": %d, \"threads\": %d, \"rss_kib\": %d, \"heap_committed_kib\": %d, \"event_names\": %d,"
                            + " \"children\": %d, \"zombies\": %d, \"spawn_servers\": %d, \"all_trovik_names\": %d}",
                    fds, threads, rssKiB, heapKiB, names, children, zombies, servers, allNames);
        }
    }

    /** The figures of one run at one thread count. */
    static final class Phase {
        int threads;
        int launches;
        Sample before;
        Sample peak;
        Sample after;
        double seconds;
        double settleSeconds;
        boolean settled;
        /** See {@link #keptSlots()}, after the phase. */
        int keptSlots;
        final Map<String, AtomicInteger> kinds = Collections.synchronizedMap(new LinkedHashMap<>());
        final AtomicInteger failures = new AtomicInteger();
        final AtomicInteger unacknowledged = new AtomicInteger();
        final List<String> failureTexts = Collections.synchronizedList(new ArrayList<>());
    }

    private final String child;
    private final Path out;
    private final int launches;
    private final int[] threadCounts;
    private final int[] exitThreadCounts;
    private final int exitLaunches;
    private final int killLaunches;
    private final long settleMillis;
    private final String label;
    private final String ownPid;
    /** The spawn servers' pids that the readings have seen. */
    private final java.util.Set<String> spawnServers = java.util.concurrent.ConcurrentHashMap.newKeySet();
    private final List<Path> eventDirectories;
    private final Object sampling = new Object();
    private volatile Sample peak;

    private TrovikSoak(Map<String, String> options) throws IOException {
        child = require(options, "--child");
        out = Paths.get(require(options, "--out"));
        launches = Integer.parseInt(options.getOrDefault("--launches", "10000"));
        threadCounts = Arrays.stream(options.getOrDefault("--threads", "1,8").split(","))
                .mapToInt(Integer::parseInt).toArray();
        exitThreadCounts = Arrays.stream(options.getOrDefault("--exit-threads", "64,96").split(","))
                .mapToInt(Integer::parseInt).toArray();
        exitLaunches = Integer.parseInt(options.getOrDefault("--exit-launches", "20000"));
        killLaunches = Integer.parseInt(options.getOrDefault("--kill-launches", "4000"));
        settleMillis = Long.parseLong(options.getOrDefault("--settle-seconds", "120")) * 1000;
        label = options.getOrDefault("--label", "");
        ownPid = String.format(Locale.ROOT, "%08X", ProcessHandle.current().pid());
        eventDirectories = eventDirectories();
    }

    private static String require(Map<String, String> options, String name) {
        String value = options.get(name);
        if (value == null) {
            throw new IllegalArgumentException("missing " + name);
        }
        return value;
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> options = new LinkedHashMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) {
            options.put(args[i], args[i + 1]);
        }
        new TrovikSoak(options).run();
    }

    // ---- the readings ----

    /**
     * Where the library keeps this process's events: $XDG_RUNTIME_DIR/trovik-NS when that directory is absolute,
     * ours and writable by nobody else, else /dev/shm/trovik-UID-NS; and the unguessable directories that it
     * makes beside the usual name when that name is held by something else (NAME-XXXXXX).
     */
    private static List<Path> eventDirectories() throws IOException {
        long space = ((Number) Files.getAttribute(Paths.get("/proc/self/ns/pid"), "unix:ino")).longValue();
        int uid = effectiveUid();
        Path base = Paths.get("/dev/shm");
        String usual = "trovik-" + uid + "-" + space;
        String runtime = System.getenv("XDG_RUNTIME_DIR");
        if (runtime != null && runtime.startsWith("/")) {
            try {
                Path dir = Paths.get(runtime);
                int owner = ((Number) Files.getAttribute(dir, "unix:uid")).intValue();
                int mode = ((Number) Files.getAttribute(dir, "unix:mode")).intValue();
                if (Files.isDirectory(dir) && owner == uid && (mode & 022) == 0) {
                    base = dir;
                    usual = "trovik-" + space;
                }
            } catch (IOException | RuntimeException e) {
                // not usable: the library takes /dev/shm too
            }
        }
        List<Path> found = new ArrayList<>();
        found.add(base.resolve(usual));
        String[] beside = base.toFile().list();
        if (beside != null) {
            for (String name : beside) {
                if (name.startsWith(usual + "-")) {
                    found.add(base.resolve(name));
                }
            }
        }
        return found;
    }

    private static int effectiveUid() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("Uid:")) {
                return Integer.parseInt(line.substring(4).trim().split("\\s+")[1]);
            }
        }
        throw new IOException("no Uid line in /proc/self/status");
    }

    /** Whether a name is one of this process's events: a prefix, then this pid's eight hex digits. */
    private boolean ours(String name) {
        for (String prefix : new String[] {"QXBreak", "QXWait", "QXTerm"}) {
            int at = name.indexOf(prefix);
            if (at >= 0 && name.startsWith(ownPid, at + prefix.length())) {
                return true;
            }
        }
        return false;
    }

    /**
     * This process's event names: those in the event directories as they stand, and flat ones in /dev/shm with
     * that folder before them.
     */
    private List<String> eventNames() {
        List<String> names = new ArrayList<>();
        for (Path dir : eventDirectories) {
            String[] listed = dir.toFile().list();
            for (String name : listed == null ? new String[0] : listed) {
                if (ours(name)) {
                    names.add(name);
                }
            }
        }
        String[] shm = new File("/dev/shm").list();
        for (String name : shm == null ? new String[0] : shm) {
            if (name.startsWith("trovik") && ours(name)) {
                names.add("/dev/shm/" + name);
            }
        }
        return names;
    }

    /**
     * The slot indexes of this process's event names (the two hex digits after the pid) when they form whole
     * triples (break, wait, term) of the slots 0 to K-1, which the library keeps for each slot's next launch;
     * -1 when they do not.
     */
    private int keptSlots() {
        java.util.Set<String> names = new java.util.HashSet<>();
        for (String name : eventNames()) {
            if (name.startsWith("/dev/shm/")) {
                return -1;  // a flat name: the library keeps none there
            }
            names.add(name);
        }
        int slots = names.size() / 3;
        for (int i = 0; i < slots; i++) {
            String index = String.format(Locale.ROOT, "%s%02X", ownPid, i);
            for (String prefix : new String[] {"QXBreak", "QXWait", "QXTerm"}) {
                if (!names.contains(prefix + index)) {
                    return -1;
                }
            }
        }
        return names.size() == slots * 3 ? slots : -1;
    }

    /** The pids that a /proc children file lists. */
    private static List<String> children(String file) {
        List<String> pids = new ArrayList<>();
        for (String pid : readText(file).trim().split("\\s+")) {
            if (!pid.isEmpty()) {
                pids.add(pid);
            }
        }
        return pids;
    }

    /** Whether the process is the library's spawn server: ombrix started with the one argument QXServe. */
    private static boolean isSpawnServer(String pid) {
        String[] words = readText("/proc/" + pid + "/cmdline").split("\0");
        return words.length == 2 && words[0].endsWith("/ombrix") && words[1].equals("QXServe");
    }

    /** Counts a child, and a zombie when it is one. */
    private static void count(Sample s, String pid) {
        s.children++;
        String stat = readText("/proc/" + pid + "/stat");
        int close = stat.lastIndexOf(')');
        if (close >= 0 && close + 2 < stat.length() && stat.charAt(close + 2) == 'Z') {
            s.zombies++;
        }
    }

    /** One reading; one at a time, so that the descriptor of the listing is counted once and taken off. */
    private Sample read() {
        synchronized (sampling) {
            Sample s = new Sample();
            String[] fds = new File("/proc/self/fd").list();
            s.fds = fds == null ? -1 : fds.length - 1;  // the listing's own descriptor
            String[] tasks = new File("/proc/self/task").list();
            s.threads = tasks == null ? -1 : tasks.length;
            s.rssKiB = rss();
            s.heapKiB = java.lang.management.ManagementFactory.getMemoryMXBean().getHeapMemoryUsage()
                    .getCommitted() / 1024;
            for (Path dir : eventDirectories) {
                String[] names = dir.toFile().list();
                if (names != null) {
                    s.allNames += names.length;
                    for (String name : names) {
                        s.names += ours(name) ? 1 : 0;
                    }
                }
            }
            String[] shm = new File("/dev/shm").list();
            if (shm != null) {
                for (String name : shm) {
                    if (name.startsWith("trovik") && !new File("/dev/shm", name).isDirectory()) {
                        s.allNames++;
                        s.names += ours(name) ? 1 : 0;
                    }
                }
            }
            if (tasks != null) {
                for (String task : tasks) {
                    for (String pid : children("/proc/self/task/" + task + "/children")) {
                        if (!isSpawnServer(pid)) {
                            count(s, pid);
                            continue;
                        }
                        // The spawn server's children: the helpers, and one standby forked ahead, which is
                        // not a command's.
                        s.servers++;
                        spawnServers.add(pid);
                        List<String> served = children("/proc/" + pid + "/task/" + pid + "/children");
                        for (String child : served.subList(Math.min(1, served.size()), served.size())) {
                            count(s, child);
                        }
                    }
                }
            }
            return s;
        }
    }

    private static long rss() {
        for (String line : readText("/proc/self/status").split("\n")) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.substring(6).trim().split("\\s+")[0]);
            }
        }
        return -1;
    }

    private static String readText(String path) {
        try {
            return new String(Files.readAllBytes(Paths.get(path)), StandardCharsets.ISO_8859_1);
        } catch (IOException e) {
            return "";  // a task or child that ended while we looked
        }
    }

    /** Samples all the time; {@link #peak} keeps the highest of each figure since it was last replaced. */
    private void startSampler() {
        Thread sampler = new Thread(() -> {
            while (true) {
                Sample s = read();
                Sample p = peak;
                if (p != null) {
                    synchronized (p) {
                        p.max(s);
                    }
                }
                try {
                    Thread.sleep(SAMPLE_MILLIS);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "soak-sampler");
        sampler.setDaemon(true);
        sampler.start();
    }

    /**
     * What the figures are made of, for a report that is not flat: this process's event names, and the threads
     * by name (Java threads by their name without its number, native ones by their comm).
     */
    private String details() {
        List<String> names = eventNames();
        Collections.sort(names);
        Map<String, Integer> threads = new java.util.TreeMap<>();
        String[] tasks = new File("/proc/self/task").list();
        for (String task : tasks == null ? new String[0] : tasks) {
            String comm = readText("/proc/self/task/" + task + "/comm").trim().replaceAll("[0-9]+$", "N");
            threads.merge(comm, 1, Integer::sum);
        }
        Map<String, Integer> java = new java.util.TreeMap<>();
        for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
            String where = e.getValue().length == 0 ? "" : " at " + e.getValue()[0];
            java.merge(e.getKey().getName().replaceAll("[0-9]+$", "N") + where, 1, Integer::sum);
        }
        String[] fds = new File("/proc/self/fd").list();
        Map<String, Integer> targets = new java.util.TreeMap<>();
        for (String fd : fds == null ? new String[0] : fds) {
            try {
                String target = Files.readSymbolicLink(Paths.get("/proc/self/fd", fd)).toString();
                targets.merge(target.replaceAll("\\[[0-9]+\\]", "[N]"), 1, Integer::sum);
            } catch (IOException e) {
                // the listing's own, closed by now
            }
        }
        return "    event names: " + names + "\n    tasks: " + threads + "\n    java threads: " + java
                + "\n    fds: " + targets + "\n";
    }

    private static int exitWaiters() {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            n += t.getName().startsWith("trovik-exit-") ? 1 : 0;
        }
        return n;
    }

    /**
     * Waits, at most the settle time, until every command has ended and the JVM is quiet: no exit waiter thread
     * (idle ones leave after their keep-alive), no child process, and the same task, descriptor and event name
     * counts over a second. Returns whether it came to that state.
     */
    private boolean settle() throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(settleMillis);
        Sample last = null;
        int steady = 0;
        while (System.nanoTime() < deadline) {
            System.gc();
            Sample s = read();
            boolean quiet = exitWaiters() == 0 && s.children == 0;
            if (quiet && last != null && s.threads == last.threads && s.fds == last.fds && s.names == last.names) {
                if (++steady >= 10) {
                    return true;
                }
            } else {
                steady = 0;
            }
            last = s;
            Thread.sleep(100);
        }
        return false;
    }

    // ---- the commands ----

    /** What one launch does; the mix is by the launch's index, so that every thread count runs the same mix. */
    private void launch(int index, Random random, Phase phase) {
        int kind = index % 20;
        String name;
        try {
            if (kind < 10) {
                name = "exit";
                int code = index % 7;
                expect(phase, name, start(child, "exit", Integer.toString(code)), null, code);
            } else if (kind == 10) {
                name = "sh exit 3";
                expect(phase, name, start("sh", "-c", "exit 3"), null, 3);
            } else if (kind == 11) {
                name = "true";
                expect(phase, name, start("true"), null, 0);
            } else if (kind < 15) {
                name = "interrupt racing the end";
                Trovik p = start(child, "sleep", Integer.toString(random.nextInt(6)));
                int times = 1 + random.nextInt(3);
                for (int i = 0; i < times; i++) {
                    pause(random.nextInt(6000));
                    p.interrupt();
                }
                expect(phase, name, p, null, 0, 130);
            } else if (kind == 15) {
                name = "interrupt at once";
                Trovik p = start("sh", "-c", "exit 3");
                p.interrupt();
                expect(phase, name, p, null, 3, 130);
            } else if (kind < 18) {
                name = "destroy";
                Trovik p = start(child, "sleep", "5000");
                pause(random.nextInt(3000));
                p.destroy();
                expect(phase, name, p, null, 143, 137);
            } else if (kind == 18) {
                name = "destroy racing the end";
                Trovik p = start(child, "sleep", Integer.toString(random.nextInt(6)));
                pause(random.nextInt(6000));
                p.destroy();
                expect(phase, name, p, null, 0, 143, 137);
            } else {
                name = "acknowledged interrupt";
                Trovik p = start(child, "wait-ctrlc");
                String problem = null;
                BufferedReader lines = new BufferedReader(
                        new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
                String line = lines.readLine();
                if (!"ready".equals(line)) {
                    problem = "read " + line + " instead of ready";
                    p.destroy();
                } else {
                    boolean acknowledged = false;
                    for (int i = 0; i < 10 && !acknowledged; i++) {
                        acknowledged = p.interrupt();
                        if (!acknowledged) {
                            phase.unacknowledged.incrementAndGet();
                            if (p.waitFor(50, TimeUnit.MILLISECONDS)) {
                                break;  // delivered after all, its acknowledgement late
                            }
                        }
                    }
                }
                expect(phase, name, p, problem, 42);
            }
        } catch (IOException e) {
            fail(phase, "launch " + index + ": " + e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            fail(phase, "launch " + index + ": interrupted");
        }
    }

    private static Trovik start(String... words) throws IOException {
        return new TrovikBuilder(words).start();
    }

    /** Parks about this many microseconds (a busy wait below 100, which a sleep would overshoot). */
    private static void pause(int micros) {
        long until = System.nanoTime() + micros * 1000L;
        if (micros >= 100) {
            java.util.concurrent.locks.LockSupport.parkNanos(micros * 1000L);
        }
        while (System.nanoTime() < until) {
            Thread.onSpinWait();
        }
    }

    /** Waits for the end (bounded), closes the three streams, and checks the exit code. */
    private void expect(Phase phase, String kind, Trovik p, String problem, int... codes)
            throws InterruptedException {
        phase.kinds.computeIfAbsent(kind, k -> new AtomicInteger()).incrementAndGet();
        try {
            if (!p.waitFor(WAIT_SECONDS, TimeUnit.SECONDS)) {
                p.destroy();
                fail(phase, kind + " (serial " + p.serial() + "): no end within " + WAIT_SECONDS + " s");
                p.waitFor(WAIT_SECONDS, TimeUnit.SECONDS);
                return;
            }
            int code = p.exitValue();
            if (problem != null) {
                fail(phase, kind + " (serial " + p.serial() + "): " + problem + ", exit " + code);
            } else if (Arrays.stream(codes).noneMatch(c -> c == code)) {
                fail(phase, kind + " (serial " + p.serial() + "): exit " + code + ", expected one of "
                        + Arrays.toString(codes));
            }
        } catch (RuntimeException e) {
            fail(phase, kind + " (serial " + p.serial() + "): " + e);
        } finally {
            try {
                p.getOutputStream().close();
                p.getInputStream().close();
                p.getErrorStream().close();
            } catch (RuntimeException | IOException e) {
                fail(phase, kind + " (serial " + p.serial() + "): close: " + e);
            }
        }
    }

    private static void fail(Phase phase, String text) {
        phase.failures.incrementAndGet();
        if (phase.failureTexts.size() < MAX_FAILURE_TEXTS) {
            phase.failureTexts.add(text);
        }
    }

    /** Runs `count` launches over `threads` threads, the indexes drawn from one counter. */
    private void runLaunches(int threads, int count, Phase phase) throws InterruptedException {
        AtomicInteger next = new AtomicInteger();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Random random = new Random(1000 + t);
            Thread worker = new Thread(() -> {
                for (int i = next.getAndIncrement(); i < count; i = next.getAndIncrement()) {
                    launch(i, random, phase);
                }
            }, "soak-worker-" + t);
            workers.add(worker);
            worker.start();
        }
        for (Thread worker : workers) {
            worker.join();
        }
    }

    // ---- the run ----

    private void run() throws Exception {
        startSampler();
        Sample start = read();
        System.out.printf(Locale.ROOT, "soak: %d launches at %s threads%s; warming up%n", launches,
                Arrays.toString(threadCounts), label.isEmpty() ? "" : " (" + label + ")");
        Phase warm = new Phase();
        // Until the collector has run twice: "before" then counts the Java heap's pages that every run touches
        // (the young generation's, a few tens of MiB that a short warm-up leaves untouched) and the compiled
        // code of the launch path, so that the run's resident size compares with a JVM in its working state.
        long collections = collections();
        int rounds = 0;
        while (rounds < WARM_ROUNDS_MOST && (rounds == 0 || collections() < collections + 2)) {
            runLaunches(Arrays.stream(threadCounts).max().orElse(1), WARM_ROUND_LAUNCHES, warm);
            rounds++;
        }
        System.out.printf(Locale.ROOT, "soak: warmed up by %d launches; settling%n", rounds * WARM_ROUND_LAUNCHES);
        boolean warmSettled = settle();
        List<Phase> phases = new ArrayList<>();
        for (int threads : threadCounts) {
            Phase phase = new Phase();
            phase.threads = threads;
            phase.launches = launches;
            phase.before = read();
            Sample p = read();
            peak = p;
            long t0 = System.nanoTime();
            runLaunches(threads, launches, phase);
            phase.seconds = (System.nanoTime() - t0) / 1e9;
            long t1 = System.nanoTime();
            phase.settled = settle();
            phase.settleSeconds = (System.nanoTime() - t1) / 1e9;
            peak = null;
            synchronized (p) {
                phase.peak = p;
            }
            phase.after = read();
            phase.keptSlots = keptSlots();
            phase.peak.max(phase.after);
            phases.add(phase);
            System.out.printf(Locale.ROOT, "soak: %d threads done in %.1f s, %d failures%n", threads,
                    phase.seconds, phase.failures.get());
        }
        for (int threads : exitThreadCounts) {
            outcomes.add(exitCodeCheck(threads));
        }
        outcomes.add(serverKills());
        outcomesSettled = settle();
        capacity = capacity();
        capacitySettled = settle();
        end = read();
        endSlots = keptSlots();
        report(start, warm, warmSettled, phases);
    }

    private static final int WARM_ROUND_LAUNCHES = 200;
    private static final int WARM_ROUNDS_MOST = 25;

    /** The collections of every collector of this JVM so far. */
    private static long collections() {
        long count = 0;
        for (GarbageCollectorMXBean collector : ManagementFactory.getGarbageCollectorMXBeans()) {
            count += Math.max(0, collector.getCollectionCount());
        }
        return count;
    }

    /** The outcomes of a run that counts nothing but them: the exit-code check and the server kills. */
    static final class Outcomes {
        String what;
        int launches;
        double seconds;
        final AtomicInteger lost = new AtomicInteger();
        final AtomicInteger wrong = new AtomicInteger();
        final AtomicInteger tooMany = new AtomicInteger();
        final AtomicInteger failed = new AtomicInteger();
        final AtomicInteger kills = new AtomicInteger();
        /** Commands whose helper went with a killed server: they end by SIGKILL (128 + 9), as documented. */
        final AtomicInteger killedWithServer = new AtomicInteger();
        final List<String> texts = Collections.synchronizedList(new ArrayList<>());

        int problems() {
            return lost.get() + wrong.get() + tooMany.get() + failed.get();
        }

        void note(AtomicInteger counter, String text) {
            counter.incrementAndGet();
            if (texts.size() < MAX_FAILURE_TEXTS) {
                texts.add(text);
            }
        }

        String line() {
            return String.format(Locale.ROOT, "%s: %d launches in %.1f s, %d exit codes lost (-1), %d wrong, %d Too many"
                    + " processes, %d other failed starts%s", what, launches, seconds, lost.get(), wrong.get(),
                    tooMany.get(), failed.get(), kills.get() > 0 ? ", " + kills.get() + " spawn servers killed, "
                            + killedWithServer.get() + " commands ended with theirs (SIGKILL)" : "");
        }
    }

    private final List<Outcomes> outcomes = new ArrayList<>();
    private boolean outcomesSettled;

    /** One start of {@code exit code} and its wait, counted into {@code o}. */
    private void exitAndWait(Outcomes o, int code) {
        Trovik p;
        try {
            p = start(child, "exit", Integer.toString(code));
        } catch (IOException e) {
            o.note(e.getMessage().contains("Too many processes") ? o.tooMany : o.failed, "start: " + e.getMessage());
            return;
        }
        try {
            int got = p.waitFor();
            if (got == -1) {
                o.note(o.lost, "serial " + p.serial() + ": -1 for " + code);
            } else if (got == 128 + 9 && o.kills.get() > 0) {
                o.killedWithServer.incrementAndGet();
            } else if (got != code) {
                o.note(o.wrong, "serial " + p.serial() + ": " + got + " for " + code);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            o.note(o.failed, "interrupted");
        } finally {
            try {
                p.getOutputStream().close();  // flushes, as the JDK's: nothing was written
            } catch (IOException e) {
                o.note(o.failed, "serial " + p.serial() + ": closing its input: " + e.getMessage());
            }
            p.getInputStream().close();
            p.getErrorStream().close();
        }
    }

    /** {@code count} launches over {@code threads} threads, one command alive per thread at most. */
    private void launchAndWait(Outcomes o, int threads, int count) throws InterruptedException {
        AtomicInteger next = new AtomicInteger();
        List<Thread> workers = new ArrayList<>();
        long t0 = System.nanoTime();
        for (int t = 0; t < threads; t++) {
            int code = 1 + t % 200;
            Thread worker = new Thread(() -> {
                while (next.getAndIncrement() < count) {
                    exitAndWait(o, code);
                }
            }, "soak-exit-" + t);
            workers.add(worker);
            worker.start();
        }
        for (Thread worker : workers) {
            worker.join();
        }
        o.launches = count;
        o.seconds = (System.nanoTime() - t0) / 1e9;
    }

    private Outcomes exitCodeCheck(int threads) throws InterruptedException {
        Outcomes o = new Outcomes();
        o.what = "exit codes at " + threads + " threads";
        launchAndWait(o, threads, exitLaunches);
        System.out.println("soak: " + o.line());
        return o;
    }

    /** Launches while a killer thread kills a spawn server of this JVM every 100 ms. */
    private Outcomes serverKills() throws InterruptedException {
        Outcomes o = new Outcomes();
        o.what = "spawn servers killed during launches at 8 threads";
        java.util.concurrent.atomic.AtomicBoolean done = new java.util.concurrent.atomic.AtomicBoolean();
        Thread killer = new Thread(() -> {
            while (!done.get()) {
                ProcessHandle.current().children().filter(h -> isSpawnServer(Long.toString(h.pid()))).findAny()
                        .ifPresent(server -> {
                            if (server.destroyForcibly()) {
                                o.kills.incrementAndGet();
                            }
                        });
                try {
                    Thread.sleep(100);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "soak-server-killer");
        killer.start();
        try {
            launchAndWait(o, 8, killLaunches);
        } finally {
            done.set(true);
            killer.join();
        }
        System.out.println("soak: " + o.line());
        return o;
    }

    private static final int TABLE_SIZE = 100;
    private String capacity;
    private boolean capacitySettled;
    private Sample end;
    private int endSlots;

    /**
     * After the soak: can every slot of the table still be taken? Starts long commands until 100 run or a launch
     * fails, then destroys them. A slot lost during the soak shows here as a launch short. Null when all 100
     * started, else what failed.
     */
    private String capacity() throws InterruptedException {
        List<Trovik> running = new ArrayList<>();
        String failure = null;
        while (running.size() < TABLE_SIZE && failure == null) {
            try {
                running.add(start(child, "sleep", "60000"));
            } catch (IOException e) {
                failure = "launch " + (running.size() + 1) + " of " + TABLE_SIZE + " failed: " + e.getMessage();
            }
        }
        for (Trovik p : running) {
            p.destroy();
        }
        for (Trovik p : running) {
            if (!p.waitFor(WAIT_SECONDS, TimeUnit.SECONDS) && failure == null) {
                failure = "serial " + p.serial() + " did not end after destroy()";
            }
            try {
                p.getOutputStream().close(); // nothing was written: no flush can fail, this only ends the input
            } catch (IOException e) {
                failure = failure != null ? failure : "serial " + p.serial() + ": close: " + e;
            }
            p.getInputStream().close();
            p.getErrorStream().close();
        }
        return failure;
    }

    /** Flat: the counts came back to where they were; the resident size grew by less than the allowance. */
    private static final long RSS_ALLOWANCE_KIB = 32 * 1024;

    private static List<String> notFlat(Phase p) {
        List<String> what = new ArrayList<>();
        if (p.after.fds > p.before.fds) {
            what.add("fds " + p.before.fds + " -> " + p.after.fds);
        }
        if (p.after.threads > p.before.threads) {
            what.add("threads " + p.before.threads + " -> " + p.after.threads);
        }
        // The library keeps a freed slot's three events for its next launch: names held after the run are
        // flat when they are whole triples of the slots 0 to K-1, with K no more than could have been in use at
        // once (a slot is held by a running helper, a child of the JVM, or by a launch in progress, one per
        // worker thread).
        if (p.after.names > p.before.names
                && (p.keptSlots < 0 || p.keptSlots > p.peak.children + p.threads)) {
            what.add("event names " + p.before.names + " -> " + p.after.names
                    + (p.keptSlots < 0 ? " (not the kept triples of slots 0..K-1)"
                            : " (" + p.keptSlots + " slots' worth, more than " + (p.peak.children + p.threads)
                                    + " in use at once)"));
        }
        if (p.after.children > 0 || p.after.zombies > 0) {
            what.add("children " + p.after.children + " (zombies " + p.after.zombies + ")");
        }
        if (p.after.servers < 1 || p.after.servers != p.peak.servers || p.before.servers > p.after.servers) {
            what.add("spawn servers " + p.before.servers + " before, " + p.peak.servers + " at the peak, "
                    + p.after.servers + " after (none may end)");
        }
        if (p.after.rssKiB - p.before.rssKiB > RSS_ALLOWANCE_KIB) {
            what.add("RSS " + p.before.rssKiB + " -> " + p.after.rssKiB + " KiB");
        }
        if (!p.settled) {
            what.add("did not settle");
        }
        return what;
    }

    private void report(Sample start, Phase warm, boolean warmSettled, List<Phase> phases) throws IOException {
        StringBuilder table = new StringBuilder();
        table.append("Trovik soak").append(label.isEmpty() ? "" : " (" + label + ")").append(": ")
                .append(launches).append(" launches per thread count; the JVM's own figures (before = after a ")
                .append("warm-up, settled; peak = highest seen while running; after = every command ended, its ")
                .append("waiter and monitor done)\n\n");
        table.append(String.format(Locale.ROOT, "%-8s %-7s %6s %8s %9s %9s %12s %9s %8s%n", "threads", "", "fds",
                "threads", "RSS MiB", "heap MiB", "event names", "children", "zombies"));
        for (Phase p : phases) {
            row(table, p.threads + "", "before", p.before);
            row(table, "", "peak", p.peak);
            row(table, "", "after", p.after);
        }
        table.append('\n');
        boolean allFlat = true;
        for (Phase p : phases) {
            List<String> notFlat = notFlat(p);
            allFlat &= notFlat.isEmpty() && p.failures.get() == 0;
            table.append(String.format(Locale.ROOT,
                    "%d threads: %d launches in %.1f s (%.0f/s), %d failures, %d late interrupt acknowledgements"
                            + " (retried), settled in %.1f s: %s%n",
                    p.threads, p.launches, p.seconds, p.launches / p.seconds, p.failures.get(),
                    p.unacknowledged.get(), p.settleSeconds,
                    notFlat.isEmpty() ? "flat" : "NOT FLAT: " + String.join(", ", notFlat)));
            table.append("  mix: ").append(p.kinds).append('\n');
            for (String text : p.failureTexts) {
                table.append("  failure: ").append(text).append('\n');
            }
        }
        for (Outcomes o : outcomes) {
            allFlat &= o.problems() == 0;
            table.append(o.line()).append('\n');
            for (String text : o.texts) {
                table.append("  failure: ").append(text).append('\n');
            }
        }
        if (!outcomes.isEmpty() && !outcomesSettled) {
            allFlat = false;
            table.append("after the exit-code check and the server kills: did not settle\n");
        }
        allFlat &= capacity == null && capacitySettled && endSlots == TABLE_SIZE && end.children == 0;
        table.append(String.format(Locale.ROOT,
                "then %d long commands at once, destroyed: %s; settled: %b; at the end fds %d, threads %d, RSS %.1f"
                        + " MiB, event names %d (%s), children %d%n",
                TABLE_SIZE, capacity == null ? "all started" : capacity, capacitySettled, end.fds, end.threads,
                end.rssKiB / 1024.0, end.names,
                endSlots < 0 ? "NOT the kept triples of slots 0..K-1" : "the kept events of " + endSlots + " slots",
                end.children));
        if (warm.failures.get() > 0 || !warmSettled) {
            table.append(String.format(Locale.ROOT, "warm-up: %d failures%s%n", warm.failures.get(),
                    warmSettled ? "" : ", did not settle"));
            for (String text : warm.failureTexts) {
                table.append("  failure: ").append(text).append('\n');
            }
        }
        table.append(String.format(Locale.ROOT,
                "\nAt the JVM's start (library not loaded): fds %d, threads %d, RSS %.1f MiB. Event names: this"
                        + " process's, in %s and /dev/shm/trovik*; every trovik name there, of anyone: %d at the"
                        + " end. RSS allowance for flat: %d MiB (heap MiB: the Java heap's committed part of it).%n",
                start.fds, start.threads, start.rssKiB / 1024.0, eventDirectories.get(0),
                phases.isEmpty() ? 0 : phases.get(phases.size() - 1).after.allNames, RSS_ALLOWANCE_KIB / 1024));
        table.append(allFlat ? "Result: flat, 0 failures\n" : "Result: NOT flat or failures (see above)\n");

        StringBuilder json = new StringBuilder();
        json.append("{\n  \"label\": \"").append(label.replace("\"", "'")).append("\",\n");
        json.append("  \"launches\": ").append(launches).append(",\n");
        json.append("  \"event_directory\": \"").append(eventDirectories.get(0)).append("\",\n");
        json.append("  \"pid_hex\": \"").append(ownPid).append("\",\n");
        json.append("  \"spawn_server_pids\": \"").append(String.join(" ", spawnServers)).append("\",\n");
        json.append("  \"start\": ").append(start.json()).append(",\n");
        json.append("  \"capacity\": {\"slots\": ").append(TABLE_SIZE).append(", \"failure\": ")
                .append(capacity == null ? "null" : "\"" + capacity.replace("\"", "'") + "\"")
                .append(", \"settled\": ").append(capacitySettled).append(", \"kept_slots\": ").append(endSlots)
                .append(", \"end\": ").append(end.json()).append("},\n");
        json.append("  \"outcomes\": [");
        for (int i = 0; i < outcomes.size(); i++) {
            Outcomes o = outcomes.get(i);
            json.append(i == 0 ? "\n" : ",\n").append(String.format(Locale.ROOT,
                    "    {\"what\": \"%s\", \"launches\": %d, \"seconds\": %.2f, \"lost\": %d, \"wrong\": %d,"
                            + " \"too_many\": %d, \"failed\": %d, \"servers_killed\": %d,"
                            + " \"ended_with_their_server\": %d}",
                    o.what, o.launches, o.seconds, o.lost.get(), o.wrong.get(), o.tooMany.get(), o.failed.get(),
                    o.kills.get(), o.killedWithServer.get()));
        }
        json.append("\n  ],\n");
        json.append("  \"flat\": ").append(allFlat).append(",\n  \"phases\": [\n");
        for (int i = 0; i < phases.size(); i++) {
            Phase p = phases.get(i);
            json.append(String.format(Locale.ROOT,
                    "    {\"threads\": %d, \"launches\": %d, \"seconds\": %.2f, \"failures\": %d,"
                            + " \"late_acknowledgements\": %d, \"settled\": %b, \"settle_seconds\": %.2f,%n",
                    p.threads, p.launches, p.seconds, p.failures.get(), p.unacknowledged.get(), p.settled,
                    p.settleSeconds));
            json.append("     \"before\": ").append(p.before.json()).append(",\n");
            json.append("     \"peak\": ").append(p.peak.json()).append(",\n");
            json.append("     \"after\": ").append(p.after.json()).append(",\n");
            json.append("     \"not_flat\": [");
            List<String> notFlat = notFlat(p);
            for (int j = 0; j < notFlat.size(); j++) {
                json.append(j == 0 ? "" : ", ").append('"').append(notFlat.get(j)).append('"');
            }
            json.append("],\n     \"failure_texts\": [");
            for (int j = 0; j < p.failureTexts.size(); j++) {
                json.append(j == 0 ? "" : ", ").append('"')
                        .append(p.failureTexts.get(j).replace("\\", "\\\\").replace("\"", "\\\"")).append('"');
            }
            json.append("]}").append(i + 1 < phases.size() ? ",\n" : "\n");
        }
        json.append("  ]\n}\n");

        Files.createDirectories(out);
        if (!allFlat) {
            table.append("\nAt the end, what the JVM holds:\n").append(details());
        }
        String stem = label.isEmpty() ? "soak" : "soak-" + label.replaceAll("[^A-Za-z0-9.]+", "-");
        Files.write(out.resolve(stem + ".txt"), table.toString().getBytes(StandardCharsets.UTF_8));
        Files.write(out.resolve(stem + ".json"), json.toString().getBytes(StandardCharsets.UTF_8));
        System.out.print(table);
        System.out.println("written: " + out.resolve(stem + ".txt") + ", " + out.resolve(stem + ".json"));
        if (!allFlat) {
            System.exit(1);
        }
    }

    private static void row(StringBuilder table, String threads, String when, Sample s) {
        table.append(String.format(Locale.ROOT, "%-8s %-7s %6d %8d %9.1f %9.1f %12d %9d %8d%n", threads, when,
                s.fds, s.threads, s.rssKiB / 1024.0, s.heapKiB / 1024.0, s.names, s.children, s.zombies));
    }
}
