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
 * the test's own (XDG_CACHE_HOME), so that the natives are found, extracted, checked and loaded from scratch.
 */
class JarLoadingTest {
    static Path jar;

    @BeforeAll
    static void findJar() {
        jar = Path.of(TestChild.property("trovik.test.jar"));
        if (!Files.isRegularFile(jar)) {
            fail(jar + " is missing: make it with scripts/package-jar (scripts/test builds it before the tests)");
        }
    }

    /** Runs {@code java [jvmOptions] -jar JAR args} with XDG_CACHE_HOME = cache. */
    static TestChild.Result runJar(Path jarFile, Path cache, List<String> jvmOptions, String... args) throws Exception {
        List<String> words = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-XX:TieredStopAtLevel=1"));
        words.addAll(jvmOptions);
        words.addAll(List.of("-jar", jarFile.toString()));
        words.addAll(List.of(args));
        TrovikBuilder b = new TrovikBuilder(words);
        b.environment().put("XDG_CACHE_HOME", cache.toString());
        return TestChild.run(b, new byte[0]);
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

    /** The single version folder under cache/trovik. */
    static Path versionFolder(Path cache) throws IOException {
        try (var folders = Files.list(cache.resolve("trovik"))) {
            List<Path> all = folders.collect(Collectors.toList());
            assertEquals(1, all.size(), all.toString());
            return all.get(0);
        }
    }

    @Test
    void extractsIntoAFreshPrivateCacheAndLoads(@TempDir Path cache) throws Exception {
        TestChild.Result r = runJar(jar, cache, List.of(), "--", TestChild.path(), "exit", "7");
        assertEquals(7, r.exitCode(), r.err());

        Path folder = versionFolder(cache);
        assertTrue(folder.getFileName().toString().matches("[^-]+-linux-x86_64-[0-9a-f]{16}"), folder.toString());
        for (Path dir : List.of(cache.resolve("trovik"), folder)) {
            assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(dir)), dir.toString());
        }
        Map<String, String> digests = manifest(jar);
        try (var files = Files.list(folder)) {
            assertEquals(List.of("libtrovik.so", "ombrix"),
                    files.map(f -> f.getFileName().toString()).sorted().collect(Collectors.toList()),
                    "the pair and nothing else: no temporary file left");
        }
        for (String file : List.of("libtrovik.so", "ombrix")) {
            assertEquals(digests.get("linux-x86_64/" + file), sha256(folder.resolve(file)), file);
        }
        assertTrue(Files.isExecutable(folder.resolve("ombrix")));
    }

    @Test
    void damagedCacheIsRepairedAndLooseModesAreTightened(@TempDir Path cache) throws Exception {
        assertEquals(0, runJar(jar, cache, List.of(), "--", TestChild.path(), "exit", "0").exitCode());
        Path folder = versionFolder(cache);
        Files.write(folder.resolve("ombrix"), "#!/bin/sh\nexit 99\n".getBytes(StandardCharsets.US_ASCII));
        Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("rwxr-xr-x"));

        TestChild.Result r = runJar(jar, cache, List.of(), "--", TestChild.path(), "exit", "5");
        assertEquals(5, r.exitCode(), r.err());
        assertEquals(manifest(jar).get("linux-x86_64/ombrix"), sha256(folder.resolve("ombrix")));
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(folder)));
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
        Path installed = jar.getParent().resolve("linux-x86_64");
        TestChild.Result r = runJar(jar, cache, List.of("-Dtrovik.library.path=" + installed), "--", TestChild.path(),
                "exit", "3");
        assertEquals(3, r.exitCode(), r.err());
        assertFalse(Files.exists(cache.resolve("trovik")), "nothing extracted");
    }

    @Test
    void missingNativesAreNamed(@TempDir Path temp) throws Exception {
        Path cache = temp.resolve("cache");
        TestChild.Result noInstall = runJar(jar, cache, List.of("-Dtrovik.library.path=" + temp.resolve("nowhere")),
                "--", TestChild.path(), "exit", "0");
        assertEquals(TrovikTool.EXIT_NO_LIBRARY, noInstall.exitCode());
        assertTrue(noInstall.err().contains("libtrovik.so and ombrix are missing"), noInstall.err());

        Path stripped = temp.resolve("without-linux.jar");
        copyWithoutTarget(jar, stripped, "linux-x86_64");
        TestChild.Result noTarget = runJar(stripped, cache, List.of(), "--", TestChild.path(), "exit", "0");
        assertEquals(TrovikTool.EXIT_NO_LIBRARY, noTarget.exitCode());
        assertTrue(noTarget.err().contains("carries no natives for linux-x86_64"), noTarget.err());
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
