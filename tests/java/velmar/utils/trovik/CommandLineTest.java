package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Quoting of command words by the Windows C runtime's rules, and the words' round trip through a real argv. */
class CommandLineTest {
    /** Words that need care, with their quoted form. */
    static Stream<Arguments> quotedForms() {
        return Stream.of(
                Arguments.of("abc", "abc"),
                Arguments.of("C:\\dir\\", "C:\\dir\\"),
                Arguments.of("a\\\\b", "a\\\\b"),
                Arguments.of("", "\"\""),
                Arguments.of(" ", "\" \""),
                Arguments.of("a b", "\"a b\""),
                Arguments.of("tab\there", "\"tab\there\""),
                Arguments.of("\"", "\"\\\"\""),
                Arguments.of("say \"hi\"", "\"say \\\"hi\\\"\""),
                Arguments.of("a\\\"b", "\"a\\\\\\\"b\""),
                Arguments.of("C:\\My Dir\\", "\"C:\\My Dir\\\\\""),
                Arguments.of("two\\\\ \\\\", "\"two\\\\ \\\\\\\\\""));
    }

    @ParameterizedTest
    @MethodSource("quotedForms")
    void quotesOnlyWhereNeeded(String word, String expected) {
        assertEquals(expected, CommandLine.quote(word));
    }

    /** Words that must reach argv unchanged. Newlines are left out: the child prints one word per line. */
    static final List<String> HARD_WORDS = List.of("plain", "", " ", "a b", "  two  blanks  ", "\t", "tab\there",
            "\"", "\"\"", "\"quoted\"", "say \"hi\" now", "\\", "\\\\", "a\\", "a\\\\", "a\\\"b", "\\\"", "\\\\\"",
            "C:\\My Dir\\", "ends with backslash and blank \\", "trailing\\\\\\", "'single'", "$HOME", "%PATH%",
            "*?[]{}()<>|&;!~`#", "ünïcödé ✓", "=", "--opt=a b");

    @Test
    void hardWordsReachArgvIntact() throws Exception {
        List<String> words = new ArrayList<>(List.of("args"));
        words.addAll(HARD_WORDS);
        TestChild.Result r = TestChild.run(words.toArray(new String[0]));
        assertEquals(0, r.exitCode(), r.err());
        assertEquals(String.join("\n", HARD_WORDS) + "\n", r.out());
    }

    /** The program word of a detached start, by the C runtime's program-name rule: quoted whole, never escaped. */
    static Stream<Arguments> programForms() {
        return Stream.of(
                Arguments.of("/usr/bin/env", "/usr/bin/env"),
                Arguments.of("C:\\dir\\p.exe", "C:\\dir\\p.exe"),
                Arguments.of("", "\"\""),
                Arguments.of("/opt/my tools/run", "\"/opt/my tools/run\""),
                Arguments.of("/opt/a b\\", "\"/opt/a b\\\""),
                Arguments.of("C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\""),
                Arguments.of("tab\there", "\"tab\there\""));
    }

    @ParameterizedTest
    @MethodSource("programForms")
    void programNameIsQuotedByTheProgramNameRule(String program, String expected) {
        assertEquals(expected, CommandLine.quoteProgram(program));
    }

    @Test
    void programNameWithAQuoteCannotBeStartedDetached() {
        assertThrows(IllegalArgumentException.class, () -> CommandLine.quoteProgram("/tmp/a\"b"));
    }

    /**
     * A detached start of a program whose path holds a blank and ends in a backslash: by the other words' rule
     * the backslash before the closing quote would be doubled, and the program-name rule would keep both.
     */
    @Test
    void detachedStartRunsAProgramWithABlankAndABackslashInItsPath(@TempDir Path temp) throws Exception {
        Path dir = Files.createDirectory(temp.resolve("odd dir"));
        Path child = Files.copy(Path.of(TestChild.path()), dir.resolve("child\\"), StandardCopyOption.COPY_ATTRIBUTES);
        Path out = temp.resolve("out");
        long pid = new TrovikBuilder(child.toString(), "to-file", out.toString(), "args", "ran").startDetached();
        assertTrue(pid > 0);
        long deadline = System.nanoTime() + java.util.concurrent.TimeUnit.MINUTES.toNanos(1);
        while (!Files.exists(out) && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        assertEquals("ran\n", Files.readString(out));
    }

    @Test
    void programPathWithBlanksIsQuoted(@TempDir Path temp) throws Exception {
        Path dir = Files.createDirectory(temp.resolve("dir with blanks"));
        Path child = Files.copy(Path.of(TestChild.path()), dir.resolve("test child"),
                StandardCopyOption.COPY_ATTRIBUTES);
        TestChild.Result r = TestChild.run(new TrovikBuilder(child.toString(), "args", "x y"),
                new byte[0]);
        assertEquals(0, r.exitCode(), r.err());
        assertEquals("x y\n", r.out());
    }

    @Test
    void nulAndEmptyCommandAreRefusedBeforeAnyLaunch() {
        assertThrows(IndexOutOfBoundsException.class, () -> new TrovikBuilder().start());
        assertThrows(IndexOutOfBoundsException.class, () -> new TrovikBuilder(new ArrayList<>()).startDetached());
        assertThrows(IllegalArgumentException.class, () -> TestChild.start("args", "a\0b"));
        assertThrows(IllegalArgumentException.class, () -> new TrovikBuilder("tool\0").startDetached());
        assertThrows(NullPointerException.class, () -> TestChild.start("args", null));

        Map<String, Map<String, String>> badEnvironments = new LinkedHashMap<>();
        badEnvironments.put("NUL in value", Map.of("A", "x\0y"));
        badEnvironments.put("NUL in name", Map.of("A\0B", "x"));
        badEnvironments.put("= in name", Map.of("A=B", "x"));
        badEnvironments.put("empty name", Map.of("", "x"));
        badEnvironments.forEach((what, env) -> {
            TrovikBuilder b = TestChild.builder("exit", "0");
            b.environment().clear();
            // The map refuses the entry as it goes in, as ProcessBuilder's does.
            assertThrows(IllegalArgumentException.class, () -> b.environment().putAll(env), what);
            assertTrue(b.environment().isEmpty(), what);
        });
        TrovikBuilder b = TestChild.builder("cwd").directory(new java.io.File("a\0b"));
        assertThrows(IllegalArgumentException.class, b::start);
    }

    @Test
    void environmentEntriesDistinguishInheritFromEmpty() {
        assertArrayEquals(new String[0], CommandLine.environmentEntries(null, false));
        assertArrayEquals(new String[] {""}, CommandLine.environmentEntries(Map.of(), false));
        assertArrayEquals(new String[] {"A=1"}, CommandLine.environmentEntries(Map.of("A", "1"), false));
        assertArrayEquals(new String[] {"=C:=C:\\x"}, CommandLine.environmentEntries(Map.of("=C:", "C:\\x"), true));
    }

    @Test
    void wordsOverTheLimitFailAsIOExceptionWithTheLibrarysCause() {
        String word = "x".repeat(2000);
        java.io.IOException e = assertThrows(java.io.IOException.class, () -> TestChild.start("args", word));
        assertEquals(Exception.class, e.getCause().getClass());
        assertEquals("Too long command line", e.getCause().getMessage());

        TrovikBuilder b = TestChild.builder("exit", "0");
        b.environment().put("TROVIK_BIG", "y".repeat(5000));
        e = assertThrows(java.io.IOException.class, b::start);
        assertEquals(Exception.class, e.getCause().getClass());
        assertEquals("Too many environment variables", e.getCause().getMessage());
        assertTrue(e.getMessage().startsWith("Cannot run program"), e.getMessage());
    }

    /**
     * Characters beyond the BMP and outside any ANSI code page reach the command as the JDK's ProcessBuilder gives
     * them on Linux: standard UTF-8 (the VM hands the library modified UTF-8, where U+1F600 is six bytes); a lone
     * surrogate, which UTF-8 cannot carry, becomes '?'.
     */
    @Test
    void wordsEnvironmentAndDirectoryArriveAsUtf8(@TempDir Path temp) throws Exception {
        List<String> words = List.of("\u00e9", "\u20ac", "\ud83d\ude00", "\u4e2d\u6587", "Jos\u00e9-\u20ac\ud83d\ude00\u4e2d");
        List<String> modeAndWords = new ArrayList<>(List.of("text-args"));
        modeAndWords.addAll(words);
        modeAndWords.add("lone\ud83d");
        TestChild.Result r = TestChild.run(modeAndWords.toArray(new String[0]));
        assertEquals(0, r.exitCode(), r.err());
        assertEquals(String.join("\n", words) + "\nlone?\n", r.out());

        String value = String.join("\u00b7", words);
        TrovikBuilder b = TestChild.builder("text-env", "TROVIK_TEXT");
        b.environment().put("TROVIK_TEXT", value);
        r = TestChild.run(b, new byte[0]);
        assertEquals(0, r.exitCode(), r.err());
        assertEquals(value + "\n", r.out());

        Path dir = Files.createDirectory(temp.resolve("dir " + value));
        r = TestChild.run(TestChild.builder("text-cwd").directory(dir.toFile()), new byte[0]);
        assertEquals(0, r.exitCode(), r.err());
        assertEquals(dir.toRealPath().toString() + "\n", r.out());
    }
}
