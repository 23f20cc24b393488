package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The lookup of a start's program on Linux, on a tree of its own with search paths of the test's choosing: what the
 * JDK's child would run, or its error number. (ProcessBuilderParityTest compares the messages with the JDK's.)
 */
class ProgramLookupTest {
    @TempDir
    static Path root;

    /**
     * root/work              the working directory of the starts
     * root/work/bin/tool     executable, found through the relative entry "bin"
     * root/work/local        executable, found through an empty entry
     * root/locked/tool       not executable: remembered, the search goes on
     * root/open/tool         executable
     * root/open/folder/      a folder named like a program
     * root/file              a plain file used as a folder of the path
     */
    @BeforeAll
    static void tree() throws IOException {
        Files.createDirectories(root.resolve("work/bin"));
        Files.createDirectories(root.resolve("locked"));
        Files.createDirectories(root.resolve("open/folder"));
        executable(root.resolve("work/bin/tool"), "rwx------");
        executable(root.resolve("work/local"), "rwx------");
        executable(root.resolve("locked/tool"), "rw-------");
        executable(root.resolve("open/tool"), "rwx------");
        executable(root.resolve("file"), "rw-------");
        Files.createDirectories(root.resolve("scripts"));
        script(root.resolve("scripts/missing-interpreter"), "#!" + root.resolve("no-such-interpreter") + " -x\n");
        script(root.resolve("scripts/locked-interpreter"), "#!" + root.resolve("locked/tool") + "\n");
        script(root.resolve("scripts/through-a-script"), "#!" + root.resolve("scripts/missing-interpreter") + "\n");
    }

    private static void script(Path p, String text) throws IOException {
        Files.write(p, text.getBytes(java.nio.charset.StandardCharsets.US_ASCII));
        Files.setPosixFilePermissions(p, PosixFilePermissions.fromString("rwx------"));
    }

    private static void executable(Path p, String mode) throws IOException {
        Files.write(p, "#!/bin/sh\n".getBytes(java.nio.charset.StandardCharsets.US_ASCII));
        Files.setPosixFilePermissions(p, PosixFilePermissions.fromString(mode));
    }

    static Stream<Arguments> finds() {
        return Stream.of(
                Arguments.of("absolute entry", "tool", "/nowhere:" + root.resolve("open"), "open/tool"),
                Arguments.of("first match wins", "tool", root.resolve("open") + ":bin", "open/tool"),
                Arguments.of("relative entry below the directory", "tool", "bin:" + root.resolve("open"),
                        "work/bin/tool"),
                Arguments.of("empty entry is the directory", "local", "/nowhere::/also-nowhere", "work/local"),
                Arguments.of("trailing empty entry", "local", "/nowhere:", "work/local"),
                Arguments.of("not executable is passed over", "tool",
                        root.resolve("locked") + ":" + root.resolve("open"), "open/tool"),
                Arguments.of("a file as folder is passed over", "tool",
                        root.resolve("file") + ":" + root.resolve("open"), "open/tool"),
                Arguments.of("a slash: the path, not the search", "bin/tool", root.resolve("open").toString(),
                        "work/bin/tool"),
                Arguments.of("a slash: absolute", root.resolve("open/tool").toString(), "", "open/tool"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("finds")
    void findsWhatTheJdkRuns(String what, String program, String path, String expected) throws IOException {
        assertEquals(root.resolve(expected).toString(),
                Path.of(ProgramLookup.resolve(program, root.resolve("work").toString(), path, false)).normalize()
                        .toString(),
                what);
    }

    static Stream<Arguments> failures() {
        return Stream.of(
                Arguments.of("nowhere on the path", "tool", "/nowhere:/also-nowhere", ProgramLookup.ENOENT),
                Arguments.of("only a locked one", "tool", root.resolve("locked") + ":/nowhere", ProgramLookup.EACCES),
                Arguments.of("a folder of that name", "folder", root.resolve("open").toString(), ProgramLookup.EACCES),
                Arguments.of("empty name", "", root.resolve("open").toString(), ProgramLookup.ENOENT),
                Arguments.of("path through a file", root.resolve("file") + "/x", "", ProgramLookup.ENOTDIR),
                Arguments.of("name too long", "n".repeat(300), root.resolve("open").toString(),
                        ProgramLookup.ENAMETOOLONG),
                Arguments.of("a trailing slash after a file", root.resolve("open/tool") + "/", "",
                        ProgramLookup.ENOTDIR),
                Arguments.of("a trailing slash after a folder", root.resolve("open/folder") + "/", "",
                        ProgramLookup.EACCES),
                Arguments.of("a trailing slash after nothing", root.resolve("open/gone") + "/", "",
                        ProgramLookup.ENOENT),
                Arguments.of("a script whose interpreter is missing", root.resolve("scripts/missing-interpreter")
                        .toString(), "", ProgramLookup.ENOENT),
                Arguments.of("a script whose interpreter may not run", root.resolve("scripts/locked-interpreter")
                        .toString(), "", ProgramLookup.EACCES),
                Arguments.of("a script whose interpreter is such a script", root.resolve("scripts/through-a-script")
                        .toString(), "", ProgramLookup.ENOENT),
                Arguments.of("only scripts that cannot run on the path", "missing-interpreter",
                        root.resolve("scripts") + ":/nowhere", ProgramLookup.ENOENT));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void failsWithTheJdksErrorNumber(String what, String program, String path, int errno) {
        IOException e = assertThrows(IOException.class,
                () -> ProgramLookup.resolve(program, root.resolve("work").toString(), path, false), what);
        assertEquals(ProgramLookup.jdkReason(errno, ProgramLookup.text(errno)), e.getMessage(), what);
    }

    /**
     * A script's interpreter is read once and kept while the file stays as it was: one rewritten in place (the same
     * inode, another size) is read again, so the search follows what the file says now.
     */
    @org.junit.jupiter.api.Test
    void aRewrittenScriptIsReadAgain() throws IOException {
        Path first = Files.createDirectories(root.resolve("rewritten/first"));
        Path second = Files.createDirectories(root.resolve("rewritten/second"));
        Path script = first.resolve("tool");
        executable(second.resolve("tool"), "rwx------");
        executable(script, "rwx------");
        Files.write(script, ("#!" + root.resolve("no-such-interpreter") + "\n").getBytes(
                java.nio.charset.StandardCharsets.US_ASCII));
        String path = first + ":" + second;
        assertEquals(second.resolve("tool").toString(), ProgramLookup.resolve("tool", null, path, false),
                "a missing interpreter: passed over");
        Files.write(script, "#!/bin/sh\necho now\n".getBytes(java.nio.charset.StandardCharsets.US_ASCII));
        assertEquals(script.toString(), ProgramLookup.resolve("tool", null, path, false), "rewritten: read again");
    }

    /** A name that the JVM cannot turn into a path (a C locale) is left to the launch, not thrown at the caller. */
    @org.junit.jupiter.api.Test
    void aNameTheJvmCannotEncodeIsLeftToTheLaunch() throws Exception {
        String classPath = location(TrovikBuilder.class) + java.io.File.pathSeparator
                + location(LookupUnderAsciiLocale.class);
        List<String> words = new ArrayList<>(TestChild.java());
        words.addAll(List.of("-Dtrovik.library.path=" + TestChild.property("trovik.library.path"), "-cp", classPath,
                LookupUnderAsciiLocale.class.getName(), root.toString()));
        ProcessBuilder b = new ProcessBuilder(words);
        b.environment().put("LC_ALL", "C");
        b.environment().put("LANG", "C");
        b.redirectErrorStream(true);
        Process p = b.start();
        String out = new String(p.getInputStream().readAllBytes(), java.nio.charset.StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), out);
        assertTrue(out.startsWith("IOException: Cannot run program "), out);
    }

    private static String location(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    static Stream<Arguments> directories() {
        return Stream.of(
                Arguments.of("missing", root.resolve("gone").toString(), ProgramLookup.ENOENT),
                Arguments.of("a file", root.resolve("file").toString(), ProgramLookup.ENOTDIR),
                Arguments.of("below a file", root.resolve("file/sub").toString(), ProgramLookup.ENOTDIR));
    }

    /** The directory is checked first, as the JDK's child changes into it before it looks for the program. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("directories")
    void badDirectoryComesBeforeTheProgram(String what, String dir, int errno) {
        IOException e = assertThrows(IOException.class,
                () -> ProgramLookup.resolve(root.resolve("open/tool").toString(), dir, "", false), what);
        assertEquals(ProgramLookup.jdkReason(errno, ProgramLookup.text(errno)), e.getMessage(), what);
    }
}
