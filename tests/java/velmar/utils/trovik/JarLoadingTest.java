package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import velmar.utils.trovik.tool.TrovikTool;

/**
 * dist/trovik.jar as users get it: each case runs {@code java -jar} in a JVM of its own, with a cache folder of
 * the test's own (XDG_CACHE_HOME) and a java.io.tmpdir of its own, so that the natives are found, extracted,
 * checked and loaded from scratch, and so that a fresh folder left behind would show.
 */
class JarLoadingTest {
    /** The target of the JVM that runs the tests, whose natives the jar's runs take. */
    static final String TARGET = NativeLibrary.runningTarget().name;
    static Path jar;

    @BeforeAll
    static void findJar() {
        jar = Path.of(TestChild.property("trovik.test.jar"));
        if (!Files.isRegularFile(jar)) {
            fail(jar + " is missing: make it with scripts/package-jar (scripts/test builds it before the tests)");
        }
    }

    /** One JVM run of a jar: who runs it, its environment and JVM options. */
    static final class JarRun {
        final List<String> prefix = new ArrayList<>();
        final Map<String, String> env = new LinkedHashMap<>();
        final List<String> jvm = new ArrayList<>();
        Path jarFile = jar;

        /** A run with XDG_CACHE_HOME = cache and java.io.tmpdir = tmp. */
        static JarRun with(Path cache, Path tmp) {
            JarRun r = new JarRun();
            r.env.put("XDG_CACHE_HOME", cache.toString());
            r.jvm.add("-Djava.io.tmpdir=" + tmp);
            return r;
        }

        TrovikBuilder builder(String... args) {
            List<String> words = new ArrayList<>(prefix);
            words.addAll(TestChild.java());
            words.add("-XX:TieredStopAtLevel=1");
            words.addAll(jvm);
            words.addAll(List.of("-jar", jarFile.toString()));
            words.addAll(List.of(args));
            TrovikBuilder b = new TrovikBuilder(words);
            b.environment().putAll(env);
            return b;
        }

        TestChild.Result run(String... args) throws Exception {
            return TestChild.run(builder(args), new byte[0]);
        }

        /** Runs the test child in mode "exit CODE" through the tool. */
        TestChild.Result exit(int code) throws Exception {
            return run("--", TestChild.path(), "exit", Integer.toString(code));
        }
    }

    /** Runs {@code java [jvmOptions] -jar JAR args} with XDG_CACHE_HOME = cache. */
    static TestChild.Result runJar(Path jarFile, Path cache, List<String> jvmOptions, String... args) throws Exception {
        JarRun r = new JarRun();
        r.jarFile = jarFile;
        r.env.put("XDG_CACHE_HOME", cache.toString());
        r.jvm.addAll(jvmOptions);
        return r.run(args);
    }

    /** The jar's manifest of natives: "target/file" to SHA-256 hex. */
    static Map<String, String> manifest(Path jarFile) throws IOException {
        try (ZipFile zip = new ZipFile(jarFile.toFile())) {
            ZipEntry entry = zip.getEntry("velmar/utils/trovik/" + NativeLibrary.MANIFEST);
            assertTrue(entry != null, "the jar has no " + NativeLibrary.MANIFEST);
            Map<String, String> digests = new LinkedHashMap<>();
            try (InputStream in = zip.getInputStream(entry)) {
                for (String line : new String(in.readAllBytes(), StandardCharsets.UTF_8).split("\n")) {
                    if (!line.isBlank()) {
                        digests.put(line.substring(66), line.substring(0, 64));
                    }
                }
            }
            return digests;
        }
    }

    static String sha256(Path file) throws IOException {
        return NativeLibrary.hex(NativeLibrary.sha256(Files.readAllBytes(file)));
    }

    static List<String> names(Path dir) throws IOException {
        try (var entries = Files.list(dir)) {
            return entries.map(f -> f.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }

    /** The folders (not the lock file) under a cache root. */
    static List<Path> folders(Path root) throws IOException {
        try (var entries = Files.list(root)) {
            return entries.filter(Files::isDirectory).sorted().collect(Collectors.toList());
        }
    }

    /** The single version folder under cache/trovik. */
    static Path versionFolder(Path cache) throws IOException {
        List<Path> all = folders(cache.resolve("trovik"));
        assertEquals(1, all.size(), all.toString());
        return all.get(0);
    }

    static int mode(Path path) throws IOException {
        return (Integer) Files.getAttribute(path, "unix:mode", java.nio.file.LinkOption.NOFOLLOW_LINKS) & 07777;
    }

    static Path dir(Path path) throws IOException {
        return Files.createDirectories(path);
    }

    @Test
    void extractsIntoAFreshPrivateCacheAndLoads(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        Path tmp = dir(temp.resolve("tmp"));
        TestChild.Result r = JarRun.with(cache, tmp).exit(7);
        assertEquals(7, r.exitCode(), r.err());

        Path folder = versionFolder(cache);
        assertTrue(folder.getFileName().toString().matches("[^-]+-" + TARGET + "-[0-9a-f]{16}"), folder.toString());
        for (Path d : List.of(cache.resolve("trovik"), folder)) {
            assertEquals(0700, mode(d), d.toString());
        }
        assertEquals(List.of(".lock", folder.getFileName().toString()), names(cache.resolve("trovik")));
        assertEquals(List.of(".in-use", ".verified", "libtrovik.so", "ombrix"), names(folder),
                "the pair, its in-use mark and its seal, nothing else: no temporary file left");
        Map<String, String> digests = manifest(jar);
        for (String file : List.of("libtrovik.so", "ombrix")) {
            assertEquals(digests.get(TARGET + "/" + file), sha256(folder.resolve(file)), file);
        }
        assertTrue(Files.isExecutable(folder.resolve("ombrix")));
        assertEquals(List.of(), names(tmp), "no fresh folder was needed");
        assertEquals("", r.err(), "a quiet start");
    }

    @Test
    void cacheDirPropertyNamesTheCacheRoot(@TempDir Path temp) throws Exception {
        Path named = temp.resolve("named").resolve("natives");
        JarRun run = JarRun.with(temp.resolve("xdg"), dir(temp.resolve("tmp")));
        run.jvm.add("-D" + NativeLibrary.CACHE_DIR_PROPERTY + "=" + named);
        TestChild.Result r = run.exit(4);
        assertEquals(4, r.exitCode(), r.err());
        assertEquals(1, folders(named).size(), "extracted into the named folder");
        assertFalse(Files.exists(temp.resolve("xdg")), "the user's cache folder is not touched");
        assertEquals(0700, mode(temp.resolve("named")), "a missing folder on the way is made private");
    }

    @Test
    void damagedFilesAreReplacedWithVerifiedOnes(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        Path tmp = dir(temp.resolve("tmp"));
        assertEquals(0, JarRun.with(cache, tmp).exit(0).exitCode());
        Path folder = versionFolder(cache);
        // The JVM's spawn server runs this helper until it has seen the JVM go and its last helper end: a write
        // meets "Text file busy" until then.
        for (long deadline = System.nanoTime() + 10_000_000_000L;;) {
            try {
                Files.write(folder.resolve("ombrix"), "#!/bin/sh\nexit 99\n".getBytes(StandardCharsets.US_ASCII));
                break;
            } catch (java.nio.file.FileSystemException e) {
                if (!String.valueOf(e.getReason()).contains("Text file busy") || System.nanoTime() > deadline) {
                    throw e;
                }
                Thread.sleep(10);
            }
        }
        // The library overwritten in place with as many bytes, its modification time put back: still found out.
        Path library = folder.resolve("libtrovik.so");
        var modified = Files.getLastModifiedTime(library);
        byte[] garbage = new byte[(int) Files.size(library)];
        try (var out = java.nio.channels.FileChannel.open(library, java.nio.file.StandardOpenOption.WRITE)) {
            out.write(java.nio.ByteBuffer.wrap(garbage));
        }
        Files.setLastModifiedTime(library, modified);

        TestChild.Result r = JarRun.with(cache, tmp).exit(5);
        assertEquals(5, r.exitCode(), r.err());
        Map<String, String> digests = manifest(jar);
        for (String file : List.of("libtrovik.so", "ombrix")) {
            assertEquals(digests.get(TARGET + "/" + file), sha256(folder.resolve(file)), file);
        }
    }

    /**
     * A cache folder that others can write is refused by name and left as it is (never chmod'ed); the natives
     * come from a fresh folder under java.io.tmpdir, which is gone after the JVM's exit.
     */
    @Test
    void looseFoldersAreRefusedNotTightened(@TempDir Path temp) throws Exception {
        Path tmp = dir(temp.resolve("tmp"));
        String[][] cases = { // which folder, its mode
            {"cache root", "775"},
            {"folder above the root", "777"},
            {"version folder", "770"},
        };
        for (String[] c : cases) {
            Path cache = temp.resolve(c[0].replace(' ', '-'));
            assertEquals(0, JarRun.with(cache, tmp).exit(0).exitCode());
            Path loose = c[0].equals("cache root") ? cache.resolve("trovik")
                    : c[0].equals("version folder") ? versionFolder(cache) : cache;
            int looseMode = Integer.parseInt(c[1], 8);
            Files.setPosixFilePermissions(loose, PosixFilePermissions.fromString(rwx(looseMode)));

            TestChild.Result r = JarRun.with(cache, tmp).exit(6);
            assertEquals(6, r.exitCode(), c[0] + ": " + r.err());
            assertTrue(r.err().contains(loose + " can be written by other users (mode 0" + c[1] + ")"),
                    c[0] + ": " + r.err());
            assertEquals(looseMode, mode(loose), c[0] + ": the mode stays as it was");
            assertEquals(List.of(), names(tmp), c[0] + ": the fresh folder is removed at the JVM's exit");
        }
    }

    private static String rwx(int mode) {
        StringBuilder s = new StringBuilder();
        for (int shift = 6; shift >= 0; shift -= 3) {
            s.append((mode >> shift & 4) != 0 ? 'r' : '-').append((mode >> shift & 2) != 0 ? 'w' : '-')
                    .append((mode >> shift & 1) != 0 ? 'x' : '-');
        }
        return s.toString();
    }

    @Test
    void everyPlaceTriedIsNamedWhenAllFail(@TempDir Path temp) throws Exception {
        Path notAFolder = Files.writeString(temp.resolve("plain-file"), "x");
        Path noTmp = temp.resolve("no-such-tmp");
        JarRun run = new JarRun();
        run.jvm.add("-D" + NativeLibrary.CACHE_DIR_PROPERTY + "=" + notAFolder);
        run.jvm.add("-Djava.io.tmpdir=" + noTmp);
        TestChild.Result r = run.exit(0);
        assertEquals(TrovikTool.EXIT_NO_LIBRARY, r.exitCode(), r.err());
        assertTrue(r.err().contains("every place failed: 1) -D" + NativeLibrary.CACHE_DIR_PROPERTY + "=" + notAFolder
                + ": " + notAFolder + " is not a directory; 2) a fresh folder under java.io.tmpdir (" + noTmp + "): "
                + noTmp + " does not exist"), r.err());
    }

    @Test
    void debugPropertyLogsWhatTheLoaderDid(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        JarRun run = JarRun.with(cache, dir(temp.resolve("tmp")));
        run.jvm.add("-D" + NativeLibrary.DEBUG_PROPERTY + "=true");
        TestChild.Result first = run.exit(0);
        Path folder = versionFolder(cache);
        assertTrue(first.err().contains("trovik natives: extracted " + folder.resolve("ombrix")), first.err());
        assertTrue(first.err().contains("trovik natives: loaded " + folder.resolve("libtrovik.so")), first.err());
        TestChild.Result second = run.exit(0);
        assertTrue(second.err().contains("trovik natives: sealed " + folder.resolve("libtrovik.so")), second.err());
        Files.delete(folder.resolve(".verified"));
        TestChild.Result unsealed = run.exit(0);
        assertTrue(unsealed.err().contains("trovik natives: verified " + folder.resolve("libtrovik.so")),
                "without its seal a file is hashed again: " + unsealed.err());
    }

    /** A temporary of an extraction that a kill -9 interrupted is removed, but never while an extraction runs. */
    @Test
    void crashLeftoversGoButNotDuringAnotherExtraction(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        Path tmp = dir(temp.resolve("tmp"));
        assertEquals(0, JarRun.with(cache, tmp).exit(0).exitCode());
        Path folder = versionFolder(cache);
        Path leftover = Files.write(folder.resolve(".ombrix.8347263.part"), new byte[4096]);
        Path leftoverLibrary = Files.write(folder.resolve(".libtrovik.so.19.part"), new byte[10]);

        // While another JVM holds the cache's lock (as during its extraction), the leftover is not touched.
        JarRun run = JarRun.with(cache, tmp);
        run.jvm.add("-D" + NativeLibrary.DEBUG_PROPERTY + "=true");
        Trovik waiting;
        try (var channel = java.nio.channels.FileChannel.open(cache.resolve("trovik/.lock"),
                java.nio.file.StandardOpenOption.WRITE); var held = channel.lock()) {
            waiting = run.builder("--", TestChild.path(), "exit", "8").start();
            waiting.getOutputStream().close();
            String line;
            do {
                line = TestChild.line(waiting.getErrorStream());
                assertTrue(line != null, "the JVM ended without waiting for the lock");
            } while (!line.contains("waiting for another JVM that holds the lock of " + cache.resolve("trovik")));
            assertTrue(Files.exists(leftover), "a temporary is not removed while the cache's lock is held elsewhere");
        }
        waiting.getInputStream().readAllBytes();
        waiting.getErrorStream().readAllBytes();
        assertEquals(8, waiting.waitFor());
        assertFalse(Files.exists(leftover), "the helper's leftover is removed");
        assertFalse(Files.exists(leftoverLibrary), "the library's leftover is removed");
    }

    /**
     * Unused folders (old versions, copies of ended JVMs) are removed at a start; the folder of a running JVM of
     * another version stays until that JVM has ended. A folder without an in-use mark is not ours to judge.
     */
    @Test
    void unusedFoldersGoButARunningJvmsFolderStays(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        Path tmp = dir(temp.resolve("tmp"));
        Path root = dir(cache.resolve("trovik"));
        Path unused = dir(root.resolve("0.1.0-" + TARGET + "-0123456789abcdef"));
        Files.createFile(unused.resolve(".in-use"));
        Files.write(unused.resolve("ombrix"), new byte[8]);
        Path unmarked = dir(root.resolve("0.0.9-" + TARGET + "-fedcba9876543210"));

        Path oldJar = temp.resolve("trovik-0.9.0.jar");
        rewriteJar(jar, oldJar, (name, content) ->
                name.endsWith("/" + NativeLibrary.VERSION) ? "0.9.0\n".getBytes(StandardCharsets.UTF_8) : content);
        JarRun oldRun = JarRun.with(cache, tmp);
        oldRun.jarFile = oldJar;
        Trovik old = oldRun.builder("--", TestChild.path(), "sleep", "120000").start();
        try {
            old.getOutputStream().close();
            Path oldFolder = awaitFolderInUse(root, "0.9.0-");

            TestChild.Result r = JarRun.with(cache, tmp).exit(2);
            assertEquals(2, r.exitCode(), r.err());
            assertFalse(Files.exists(unused), "an unused old folder is removed");
            assertTrue(Files.exists(unmarked), "a folder without a mark is left alone");
            assertTrue(Files.exists(oldFolder.resolve("ombrix")), "the running JVM's folder stays");

            old.destroy();
            old.waitFor();
            assertEquals(0, JarRun.with(cache, tmp).exit(0).exitCode());
            assertFalse(Files.exists(oldFolder), "the ended JVM's folder is removed at the next start");
        } finally {
            old.destroyForcibly();
            old.waitFor();
        }
    }

    /** Waits (generously) until a folder named PREFIX... exists in root and a JVM holds its in-use mark. */
    private static Path awaitFolderInUse(Path root, String prefix) throws Exception {
        long deadline = System.nanoTime() + java.util.concurrent.TimeUnit.SECONDS.toNanos(60);
        while (System.nanoTime() < deadline) {
            for (Path folder : folders(root)) {
                Path mark = folder.resolve(".in-use");
                if (folder.getFileName().toString().startsWith(prefix) && Files.exists(folder.resolve("libtrovik.so"))
                        && Files.exists(mark)) {
                    try (var channel = java.nio.channels.FileChannel.open(mark, java.nio.file.StandardOpenOption.WRITE);
                            var lock = channel.tryLock()) {
                        if (lock == null) {
                            return folder;
                        }
                    }
                }
            }
            Thread.sleep(20);
        }
        throw new AssertionError("no JVM came to use a folder " + prefix + "... in " + root);
    }

    /** Two class loaders in one JVM, with the natives from the jar and from an installed folder. */
    @Test
    void secondClassLoaderGetsItsOwnCopy(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        Path tmp = dir(temp.resolve("tmp"));
        Path installed = Path.of(TestChild.property("trovik.library.path"));
        Path testClasses = Path.of(TwoLoaders.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        String[][] cases = {
            {"from the jar", "-D" + NativeLibrary.CACHE_DIR_PROPERTY + "=" + cache},
            {"installed", "-D" + NativeLibrary.LIBRARY_PATH_PROPERTY + "=" + installed},
        };
        for (String[] c : cases) {
            List<String> words = new ArrayList<>(TestChild.java());
            words.addAll(List.of(c[1], "-Djava.io.tmpdir=" + tmp, "-cp", testClasses.toString(),
                    TwoLoaders.class.getName(), jar.toString(), TestChild.path()));
            TestChild.Result r = TestChild.run(new TrovikBuilder(words), new byte[0]);
            assertEquals(0, r.exitCode(), c[0] + ": " + r.out() + r.err());
            assertEquals("loader 1: exit 21\nloader 2: exit 22\n", r.out(), c[0] + ": " + r.err());
            assertEquals(List.of(), names(tmp), c[0] + ": a copy under java.io.tmpdir is removed at the JVM's exit");
        }
        assertEquals(1, folders(cache).size(), "the second loader's copy is removed at the JVM's exit: " + folders(cache));
    }

    /** The one folder in dir, waited for (generously) until it appears. */
    private static Path onlyFolder(Path dir) throws Exception {
        long deadline = System.nanoTime() + java.util.concurrent.TimeUnit.SECONDS.toNanos(60);
        List<Path> all;
        while ((all = folders(dir)).isEmpty()) {
            assertTrue(System.nanoTime() < deadline, "no folder appeared in " + dir);
            Thread.sleep(20);
        }
        assertEquals(1, all.size(), all.toString());
        return all.get(0);
    }

    /** The fresh folder of a JVM killed with SIGKILL (no exit hooks) goes at a later start that needs one. */
    @Test
    void aKilledJvmsFreshFolderGoesAtALaterStart(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        Path tmp = dir(temp.resolve("tmp"));
        Files.createDirectories(cache);
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwxrwxrwx")); // refused: a fresh one
        // The command prints the tool JVM's pid: the parent of the spawn server that forked its parent, the
        // helper.
        Trovik tool = JarRun.with(cache, tmp).builder("--", "sh", "-c",
                "server=$(cut -d' ' -f4 /proc/$PPID/stat); cut -d' ' -f4 /proc/$server/stat; exec sleep 120").start();
        Path fresh;
        try {
            tool.getOutputStream().close();
            long pid = Long.parseLong(TestChild.line(tool.getInputStream()).trim());
            ProcessHandle jvm = ProcessHandle.of(pid).orElseThrow();
            assertTrue(jvm.info().command().orElse("").endsWith("java"), "pid " + pid + " is " + jvm.info());
            fresh = awaitFolderInUse(onlyFolder(tmp), "").getParent();
            // The killed JVM's spawn server, helper and command outlive it, as any command outlives its JVM:
            // end them too.
            List<ProcessHandle> left = jvm.descendants().collect(Collectors.toList());
            jvm.destroyForcibly(); // SIGKILL: no exit hook runs
            assertTrue(jvm.onExit().get(60, java.util.concurrent.TimeUnit.SECONDS) != null);
            left.forEach(ProcessHandle::destroyForcibly);
        } finally {
            tool.destroyForcibly();
            tool.waitFor();
        }
        assertTrue(Files.exists(fresh), "a JVM killed by SIGKILL leaves its fresh folder");
        // A cache root of the user's that merely looks like a fresh folder, unused: not the loader's to remove.
        Path lookalike = tmp.resolve("trovik-my-cache");
        JarRun named = JarRun.with(cache, temp);
        named.jvm.add("-D" + NativeLibrary.CACHE_DIR_PROPERTY + "=" + lookalike);
        assertEquals(0, named.exit(0).exitCode());

        assertEquals(4, JarRun.with(cache, tmp).exit(4).exitCode());
        assertEquals(List.of(lookalike.getFileName().toString()), names(tmp),
                "the killed JVM's fresh folder is removed by the next one, the look-alike cache root is not");
    }

    @Test
    void twoJvmsExtractingAtOnceBothSucceed(@TempDir Path cache) throws Exception {
        var first = java.util.concurrent.CompletableFuture.supplyAsync(() -> exitCodeOf(cache, "11"));
        var second = java.util.concurrent.CompletableFuture.supplyAsync(() -> exitCodeOf(cache, "12"));
        assertEquals(11, first.get());
        assertEquals(12, second.get());
    }

    private static int exitCodeOf(Path cache, String code) {
        try {
            return runJar(jar, cache, List.of(), "--", TestChild.path(), "exit", code).exitCode();
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    @Test
    void installedDirectoryIsUsedInsteadOfTheCache(@TempDir Path cache) throws Exception {
        Path installed = jar.getParent().resolve(TARGET);
        TestChild.Result r = runJar(jar, cache, List.of("-Dtrovik.library.path=" + installed), "--", TestChild.path(),
                "exit", "3");
        assertEquals(3, r.exitCode(), r.err());
        assertFalse(Files.exists(cache.resolve("trovik")), "nothing extracted");
    }

    /** An installed copy is used as it is, so one that other users could change is refused, by name. */
    @Test
    void installedCopyThatOthersCanChangeIsRefused(@TempDir Path temp) throws Exception {
        Path installed = dir(temp.resolve("installed"));
        for (String file : List.of("libtrovik.so", "ombrix")) {
            Files.copy(jar.getParent().resolve(TARGET).resolve(file), installed.resolve(file));
        }
        Path link = Files.createSymbolicLink(temp.resolve("link-to-library"), installed.resolve("libtrovik.so"));
        Path linked = dir(temp.resolve("linked"));
        Files.copy(installed.resolve("ombrix"), linked.resolve("ombrix"));
        Files.createSymbolicLink(linked.resolve("libtrovik.so"), link);
        String[][] cases = { // folder, mode of the folder, mode of the library, expected text
            {installed.toString(), "rwxrwxrwx", "rwxr-xr-x", installed + " can be written by other users (mode 0777)"},
            {installed.toString(), "rwxr-xr-x", "rwxrw-rw-", installed.resolve("libtrovik.so")
                    + " can be written by other users (mode 0766)"},
            {linked.toString(), "rwxr-xr-x", "rwxr-xr-x", linked.resolve("libtrovik.so") + " is not a regular file"},
        };
        for (String[] c : cases) {
            Files.setPosixFilePermissions(Path.of(c[0]), PosixFilePermissions.fromString(c[1]));
            Files.setPosixFilePermissions(installed.resolve("libtrovik.so"), PosixFilePermissions.fromString(c[2]));
            TestChild.Result r = runJar(jar, temp.resolve("cache"), List.of("-Dtrovik.library.path=" + c[0]), "--",
                    TestChild.path(), "exit", "0");
            assertEquals(TrovikTool.EXIT_NO_LIBRARY, r.exitCode(), c[3] + ": " + r.err());
            assertTrue(r.err().contains("-Dtrovik.library.path=" + c[0] + ": " + c[3]), r.err());
        }
        Files.setPosixFilePermissions(installed.resolve("libtrovik.so"), PosixFilePermissions.fromString("rwxr-xr-x"));
        TestChild.Result r = runJar(jar, temp.resolve("cache"), List.of("-Dtrovik.library.path=" + installed), "--",
                TestChild.path(), "exit", "3");
        assertEquals(3, r.exitCode(), "a private copy loads: " + r.err());
    }

    @Test
    void missingNativesAreNamed(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        TestChild.Result noInstall = runJar(jar, cache, List.of("-Dtrovik.library.path=" + temp.resolve("nowhere")),
                "--", TestChild.path(), "exit", "0");
        assertEquals(TrovikTool.EXIT_NO_LIBRARY, noInstall.exitCode());
        assertTrue(noInstall.err().contains("libtrovik.so and ombrix are missing"), noInstall.err());

        Path stripped = temp.resolve("without-linux.jar");
        copyWithoutTarget(jar, stripped, TARGET);
        TestChild.Result noTarget = runJar(stripped, cache, List.of(), "--", TestChild.path(), "exit", "0");
        assertEquals(TrovikTool.EXIT_NO_LIBRARY, noTarget.exitCode());
        assertTrue(noTarget.err().contains("carries no natives for " + TARGET), noTarget.err());
    }

    /** A copy of a jar with each entry's content passed through {@code change} (entry name, content). */
    static void rewriteJar(Path from, Path to, java.util.function.BiFunction<String, byte[], byte[]> change)
            throws IOException {
        try (ZipFile zip = new ZipFile(from.toFile());
                ZipOutputStream out = new ZipOutputStream(Files.newOutputStream(to))) {
            for (ZipEntry entry : java.util.Collections.list(zip.entries())) {
                byte[] content;
                try (InputStream in = zip.getInputStream(entry)) {
                    content = in.readAllBytes();
                }
                out.putNextEntry(new ZipEntry(entry.getName()));
                out.write(change.apply(entry.getName(), content));
                out.closeEntry();
            }
        }
    }

    /** A copy of the jar without one target's natives and their manifest lines. */
    private static void copyWithoutTarget(Path from, Path to, String target) throws IOException {
        String natives = "velmar/utils/trovik/" + NativeLibrary.RESOURCE_ROOT;
        try (ZipFile zip = new ZipFile(from.toFile());
                ZipOutputStream out = new ZipOutputStream(Files.newOutputStream(to))) {
            for (ZipEntry entry : java.util.Collections.list(zip.entries())) {
                if (entry.getName().startsWith(natives + target + "/")) {
                    continue;
                }
                byte[] content;
                try (InputStream in = zip.getInputStream(entry)) {
                    content = in.readAllBytes();
                }
                if (entry.getName().equals(natives + "SHA256SUMS")) {
                    content = new String(content, StandardCharsets.UTF_8).lines()
                            .filter(line -> !line.contains("  " + target + "/"))
                            .map(line -> line + "\n").collect(Collectors.joining()).getBytes(StandardCharsets.UTF_8);
                }
                out.putNextEntry(new ZipEntry(entry.getName()));
                out.write(content);
                out.closeEntry();
            }
        }
    }
}
