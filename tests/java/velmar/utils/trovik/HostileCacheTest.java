package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import velmar.utils.trovik.tool.TrovikTool;

/**
 * The natives cache against another local user, and on mounts that cannot be written or executed. Each case
 * plants a helper of the other user's that would leave a marker file if it ever ran: nothing runs that the loader
 * did not verify, and a folder that fails is refused by name or avoided, never chmod'ed or taken over.
 *
 * <p>The second user (trovik-test-other, made with useradd when missing; other test classes share it) and the
 * mounts (a private mount namespace through unshare) need root: without it these cases are skipped, saying so.
 */
class HostileCacheTest {
    static final String OTHER_USER = "trovik-test-other";
    static int otherUid;
    static int otherGid;
    static String folderName;

    @BeforeAll
    static void setUp(@TempDir Path temp) throws Exception {
        JarLoadingTest.findJar();
        assumeTrue(NativeCache.currentUid() == 0,
                "SKIPPED: the run is not root, so there is no second local user to play the other side");
        if (command("id", "-u", OTHER_USER).exit != 0) {
            // Another test class may be creating the same user right now: the second useradd then fails.
            command("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", OTHER_USER);
        }
        Output uid = command("id", "-u", OTHER_USER);
        assertEquals(0, uid.exit, "useradd " + OTHER_USER + " failed: " + uid.text);
        otherUid = Integer.parseInt(uid.text.trim());
        otherGid = Integer.parseInt(command("id", "-g", OTHER_USER).text.trim());
        // The folder name this jar extracts into, from a clean run.
        Path cache = temp.resolve("probe");
        assertEquals(0, JarLoadingTest.JarRun.with(cache, temp).exit(0).exitCode());
        folderName = JarLoadingTest.versionFolder(cache).getFileName().toString();
    }

    record Output(int exit, String text) {
    }

    static Output command(String... words) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(words).redirectErrorStream(true).start();
        p.getOutputStream().close();
        String text = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Output(p.waitFor(), text);
    }

    /** Gives path (a link itself, not its target) to the other user. */
    static Path giveAway(Path path) throws IOException {
        Files.setAttribute(path, "unix:uid", otherUid, LinkOption.NOFOLLOW_LINKS);
        Files.setAttribute(path, "unix:gid", otherGid, LinkOption.NOFOLLOW_LINKS);
        return path;
    }

    /** Makes the folder and gives it {@code mode} (octal, as chmod takes it: sticky folders too). */
    static Path folder(Path path, String mode) throws Exception {
        Files.createDirectories(path);
        Output o = command("chmod", mode, path.toString());
        assertEquals(0, o.exit, o.text);
        return path;
    }

    /**
     * Plants, in dir/trovik/FOLDER/, the other user's pair: a helper that leaves {@code marker} when run, and a
     * library that is no library. Everything planted belongs to the other user.
     */
    static void plant(Path dir, Path marker) throws Exception {
        Path root = giveAway(folder(dir.resolve("trovik"), "755"));
        Path pair = giveAway(folder(root.resolve(folderName), "755"));
        Path helper = Files.writeString(pair.resolve("ombrix"), "#!/bin/sh\ntouch '" + marker + "'\n");
        Files.setPosixFilePermissions(helper, PosixFilePermissions.fromString("rwxr-xr-x"));
        Files.writeString(pair.resolve("libtrovik.so"), "not a library\n");
        giveAway(helper);
        giveAway(pair.resolve("libtrovik.so"));
    }

    /** A temporary folder that the other user can reach (JUnit makes them 0700). */
    static Path reachable(Path temp) throws Exception {
        return folder(temp, "755");
    }

    static int mode(Path path) throws IOException {
        return JarLoadingTest.mode(path);
    }

    static int owner(Path path) throws IOException {
        return (Integer) Files.getAttribute(path, "unix:uid", LinkOption.NOFOLLOW_LINKS);
    }

    /** A cache folder made in advance by the other user in a shared sticky folder, at 0700 and at 0755. */
    @ParameterizedTest
    @ValueSource(strings = {"rwx------", "rwxr-xr-x"})
    void anotherUsersCacheFolderIsRefused(String otherMode, @TempDir Path temp) throws Exception {
        Path shared = folder(reachable(temp).resolve("shared"), "1777");
        Path marker = temp.resolve("planted-helper-ran");
        plant(shared, marker);
        Path theirs = shared.resolve("trovik");
        Files.setPosixFilePermissions(theirs, PosixFilePermissions.fromString(otherMode));
        Path tmp = folder(temp.resolve("tmp"), "700");

        TestChild.Result r = JarLoadingTest.JarRun.with(shared, tmp).exit(7);
        assertEquals(7, r.exitCode(), r.err());
        assertTrue(r.err().contains(theirs + " is owned by uid " + otherUid + ", not by this user (uid 0)"), r.err());
        assertFalse(Files.exists(marker), "the other user's helper ran");
        assertEquals(otherUid, owner(theirs), "the folder stays theirs");
        assertEquals(PosixFilePermissions.fromString(otherMode), Files.getPosixFilePermissions(theirs), "never chmod'ed");
        assertEquals("not a library\n", Files.readString(theirs.resolve(folderName).resolve("libtrovik.so")),
                "their files are not replaced");
        assertEquals(List.of(), JarLoadingTest.names(tmp), "the fresh folder is gone after the JVM's exit");
    }

    @Test
    void aSymbolicLinkOfAnotherUserIsRefused(@TempDir Path temp) throws Exception {
        Path shared = folder(reachable(temp).resolve("shared"), "1777");
        Path mine = folder(temp.resolve("mine"), "700");
        Path link = giveAway(Files.createSymbolicLink(shared.resolve("cache"), mine));
        TestChild.Result r = JarLoadingTest.JarRun.with(link, folder(temp.resolve("tmp"), "700")).exit(3);
        assertEquals(3, r.exitCode(), r.err());
        assertTrue(r.err().contains(link + " is a symbolic link owned by uid " + otherUid), r.err());
        assertEquals(List.of(), JarLoadingTest.names(mine), "nothing is put where their link points");
    }

    /**
     * The cache below a folder that everybody can write (not sticky), where the other user swaps folders around
     * all the time, planted pairs among them: over many starts, every one is refused by name and avoided.
     */
    @Test
    void swappedFoldersNeverRunAPlantedHelper(@TempDir Path temp) throws Exception {
        Path open = folder(reachable(temp).resolve("open"), "777");
        Path marker = temp.resolve("planted-helper-ran");
        Path cache = giveAway(folder(open.resolve("cache"), "755"));
        Path evil = giveAway(folder(open.resolve("evil"), "755"));
        plant(cache, marker);
        plant(evil, marker);
        Path tmp = folder(temp.resolve("tmp"), "700");
        Path stop = temp.resolve("stop-swapping");
        Process swapper = new ProcessBuilder("setpriv", "--reuid=" + otherUid, "--regid=" + otherGid, "--clear-groups",
                "sh", "-c", "cd '" + open + "' && while [ ! -e '" + stop + "' ]; do mv cache c2; mv evil cache;"
                + " mv cache evil; mv c2 cache; done 2>/dev/null").start();
        try {
            swapper.getOutputStream().close();
            for (int i = 0; i < 8; i++) {
                TestChild.Result r = JarLoadingTest.JarRun.with(cache, tmp).exit(10 + i);
                assertEquals(10 + i, r.exitCode(), r.err());
                assertTrue(r.err().contains(open + " can be written by other users (mode 0777)"), r.err());
                assertFalse(Files.exists(marker), "a planted helper ran at start " + i);
            }
            assertTrue(swapper.isAlive(), "the other user's swapping went on throughout");
        } finally {
            // Stopped from inside, so that no rename is under way when the folders are removed.
            Files.createFile(stop);
            if (!swapper.waitFor(60, java.util.concurrent.TimeUnit.SECONDS)) {
                swapper.destroyForcibly();
                swapper.waitFor();
            }
        }
        assertFalse(Files.exists(marker), "a planted helper ran");
    }

    /**
     * The same rules for a user who is not root: a cache root of root's, and one they cannot write, are avoided;
     * the fresh folder they get under a shared sticky java.io.tmpdir runs the helper as them.
     */
    @Test
    void anOrdinaryUserAvoidsFoldersThatAreNotTheirs(@TempDir Path temp) throws Exception {
        Path base = reachable(temp);
        Path rootsCache = folder(base.resolve("roots"), "755");
        folder(rootsCache.resolve("trovik"), "755");
        Path readOnly = giveAway(folder(base.resolve("read-only"), "500"));
        Path tmp = folder(base.resolve("tmp"), "1777");
        String[][] cases = {
            {rootsCache.toString(), rootsCache.resolve("trovik") + " is owned by uid 0, not by this user (uid " + otherUid + ")"},
            {readOnly.toString(), "cannot create " + readOnly.resolve("trovik")},
        };
        for (String[] c : cases) {
            JarLoadingTest.JarRun run = JarLoadingTest.JarRun.with(Path.of(c[0]), tmp);
            run.prefix.addAll(List.of("setpriv", "--reuid=" + otherUid, "--regid=" + otherGid, "--clear-groups"));
            TestChild.Result r = run.run("--", "sh", "-c", "id -u; exit 5");
            assertEquals(5, r.exitCode(), c[0] + ": " + r.err());
            assertEquals(otherUid + "\n", r.out(), "the command ran as the other user");
            assertTrue(r.err().contains(c[1]), c[0] + ": " + r.err());
            assertEquals(List.of(), JarLoadingTest.names(tmp), "the fresh folder is gone after the JVM's exit");
        }
        assertEquals(List.of(), JarLoadingTest.names(readOnly));
        assertEquals(List.of(), JarLoadingTest.names(rootsCache.resolve("trovik")));
    }

    /** Runs the jar in a private mount namespace with a tmpfs mounted with OPTIONS on each of {@code mounts}. */
    static TestChild.Result inMounts(String options, List<Path> mounts, JarLoadingTest.JarRun run, int code)
            throws Exception {
        StringBuilder script = new StringBuilder();
        for (Path m : mounts) {
            script.append("mount -t tmpfs -o ").append(options).append(",size=64m tmpfs '").append(m).append("' && ");
        }
        script.append("exec \"$@\"");
        run.prefix.addAll(List.of("unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script.toString(),
                "sh"));
        return run.exit(code);
    }

    static void assumeMounts(Path temp) throws Exception {
        Path probe = Files.createDirectories(temp.resolve("probe-mount"));
        Output o = command("unshare", "--mount", "--propagation", "private", "--", "mount", "-t", "tmpfs", "tmpfs",
                probe.toString());
        assumeTrue(o.exit == 0, "SKIPPED: no private mount namespace here (unshare/mount: " + o.text.trim() + ")");
    }

    @Test
    void aNoexecOrReadOnlyCacheFallsBackAndTheHelperReallyRuns(@TempDir Path temp) throws Exception {
        assumeMounts(temp);
        String[][] cases = {
            {"noexec", "ombrix cannot be executed there"},
            {"ro", "cannot create"},
        };
        for (String[] c : cases) {
            Path cache = Files.createDirectories(temp.resolve(c[0]));
            Path tmp = Files.createDirectories(temp.resolve("tmp-" + c[0]));
            TestChild.Result r = inMounts(c[0], List.of(cache), JarLoadingTest.JarRun.with(cache, tmp), 9);
            assertEquals(9, r.exitCode(), c[0] + ": the command ran through a helper executed from the fallback: " + r.err());
            assertTrue(r.err().contains(c[1]) && r.err().contains("trying a fresh folder under java.io.tmpdir"),
                    c[0] + ": " + r.err());
        }
    }

    @Test
    void whenEveryPlaceIsNoexecOneMessageNamesEach(@TempDir Path temp) throws Exception {
        assumeMounts(temp);
        Path cache = Files.createDirectories(temp.resolve("cache"));
        Path tmp = Files.createDirectories(temp.resolve("tmp"));
        TestChild.Result r = inMounts("noexec", List.of(cache, tmp), JarLoadingTest.JarRun.with(cache, tmp), 0);
        assertEquals(TrovikTool.EXIT_NO_LIBRARY, r.exitCode(), r.err());
        List<String> expected = new ArrayList<>(List.of("every place failed: 1) the cache folder " + cache.resolve("trovik"),
                "2) a fresh folder under java.io.tmpdir (" + tmp + "): ", "ombrix cannot be executed there"));
        for (String part : expected) {
            assertTrue(r.err().contains(part), "'" + part + "' in: " + r.err());
        }
    }
}
