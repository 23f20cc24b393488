package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The same starts through {@link ProcessBuilder} and through {@link TrovikBuilder}, side by side: what the JDK does
 * is the expected result (messages, exceptions, streams, redirects), where the library does not differ by design.
 */
class ProcessBuilderParityTest {
    @TempDir
    static Path temp;

    /** One start, described once and built for either side. */
    record Start(List<String> command, String dir, Redirect in, Redirect out, Redirect err, boolean merge) {
        static Start of(String... command) {
            return new Start(List.of(command), null, Redirect.PIPE, Redirect.PIPE, Redirect.PIPE, false);
        }

        Start in(String directory) {
            return new Start(command, directory, in, out, err, merge);
        }

        Start redirect(Redirect input, Redirect output, Redirect error, boolean mergeError) {
            return new Start(command, dir, input, output, error, mergeError);
        }

        Process jdk() throws IOException {
            ProcessBuilder b = new ProcessBuilder(command).redirectInput(in).redirectOutput(out).redirectError(err)
                    .redirectErrorStream(merge);
            if (dir != null) {
                b.directory(new File(dir));
            }
            return b.start();
        }

        Process trovik() throws IOException {
            TrovikBuilder b = new TrovikBuilder(command).redirectInput(in).redirectOutput(out).redirectError(err)
                    .redirectErrorStream(merge);
            if (dir != null) {
                b.directory(new File(dir));
            }
            return b.start();
        }
    }

    interface Starter {
        Process start(Start s) throws IOException;
    }

    static Stream<Arguments> sides() {
        return Stream.of(Arguments.of("ProcessBuilder", (Starter) Start::jdk),
                Arguments.of("Trovik", (Starter) Start::trovik));
    }

    private static Path file(String name, String mode) throws IOException {
        Path p = temp.resolve(name);
        if (!Files.exists(p)) {
            Files.write(p, "#!/bin/sh\necho from-script\n".getBytes(StandardCharsets.US_ASCII));
        }
        Files.setPosixFilePermissions(p, PosixFilePermissions.fromString(mode));
        return p;
    }

    static Stream<Arguments> launchFailures() throws IOException {
        String child = TestChild.path();
        Path notExecutable = file("not-executable", "rw-r--r--");
        Path folder = Files.createDirectories(temp.resolve("a-folder"));
        Path plainFile = file("plain-file", "rw-r--r--");
        Path loop = temp.resolve("link-loop");  // a link to itself: ELOOP
        if (!Files.isSymbolicLink(loop)) {
            Files.createSymbolicLink(loop, loop.getFileName());
        }
        return Stream.of(
                Arguments.of("symbolic link loop as program", Start.of(loop.toString())),
                Arguments.of("symbolic link loop on the way", Start.of(loop + "/x")),
                Arguments.of("missing absolute program", Start.of(temp.resolve("missing").toString(), "x")),
                Arguments.of("missing name on the PATH", Start.of("trovik-no-such-program-on-the-path")),
                Arguments.of("missing non-ASCII name", Start.of(temp.resolve("nöpe-€").toString())),
                Arguments.of("empty program name", Start.of("")),
                Arguments.of("file without the right to run it", Start.of(notExecutable.toString())),
                Arguments.of("folder as program", Start.of(folder.toString())),
                Arguments.of("path through a file", Start.of(plainFile + "/x")),
                Arguments.of("relative path missing below the directory", Start.of("./missing").in(folder.toString())),
                Arguments.of("missing directory", Start.of(child, "cwd").in(temp.resolve("gone").toString())),
                Arguments.of("file as directory", Start.of(child, "cwd").in(plainFile.toString())),
                Arguments.of("missing program in a missing directory",
                        Start.of("./missing").in(temp.resolve("gone").toString())),
                Arguments.of("#! interpreter missing", Start.of(script("missing-interpreter", "/no/such/interpreter"))),
                Arguments.of("#! interpreter not executable",
                        Start.of(script("interpreter-not-executable", notExecutable.toString()))),
                Arguments.of("lone surrogate in the program name", Start.of("trovik-lone-\uD800-surrogate")),
                Arguments.of("empty directory", Start.of(child, "cwd").in("")));
    }

    /** An executable script whose {@code #!} line names {@code interpreter}: only the exec finds it wrong. */
    private static String script(String name, String interpreter) throws IOException {
        Path p = temp.resolve(name);
        Files.write(p, ("#!" + interpreter + "\necho ran\n").getBytes(StandardCharsets.US_ASCII));
        Files.setPosixFilePermissions(p, PosixFilePermissions.fromString("rwx------"));
        return p.toString();
    }

    /** The message and its cause, word for word as the JDK gives them. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("launchFailures")
    void launchFailuresGiveTheJdksReason(String what, Start start) {
        IOException jdk = assertThrows(IOException.class, start::jdk);
        IOException trovik = assertThrows(IOException.class, start::trovik);
        assertEquals(jdk.getMessage(), trovik.getMessage(), what);
        assertNotNull(trovik.getCause(), what);
        assertEquals(jdk.getCause().getMessage(), trovik.getCause().getMessage(), what);
    }

    static Stream<Arguments> lookups() throws IOException {
        Path folder = Files.createDirectories(temp.resolve("lookup"));
        Path script = folder.resolve("run-me");
        Files.write(script, "#!/bin/sh\necho \"ran in $(pwd)\"\n".getBytes(StandardCharsets.US_ASCII));
        Files.setPosixFilePermissions(script, PosixFilePermissions.fromString("rwx------"));
        return Stream.of(
                Arguments.of("name on the JVM's PATH", Start.of("sh", "-c", "echo found"), "found\n"),
                Arguments.of("relative path against the new directory", Start.of("./run-me").in(folder.toString()),
                        "ran in " + folder.toRealPath() + "\n"),
                Arguments.of("relative path with a folder", Start.of("lookup/run-me").in(temp.toString()),
                        "ran in " + temp.toRealPath() + "\n"));
    }

    /** Programs found as the JDK finds them (the command's argv[0] is the path found, see ProgramLookup). */
    @ParameterizedTest(name = "{0}")
    @MethodSource("lookups")
    void programsAreFoundAsTheJdkFindsThem(String what, Start start, String expected) throws Exception {
        assertEquals(expected, new String(run(start.jdk(), new byte[0]).out, StandardCharsets.UTF_8), what);
        assertEquals(expected, new String(run(start.trovik(), new byte[0]).out, StandardCharsets.UTF_8), what);
    }

    @Test
    void thePathOfTheCommandsEnvironmentIsNotSearched() throws IOException {
        Path folder = Files.createDirectories(temp.resolve("private-bin"));
        Path script = folder.resolve("only-here");
        Files.write(script, "#!/bin/sh\necho here\n".getBytes(StandardCharsets.US_ASCII));
        Files.setPosixFilePermissions(script, PosixFilePermissions.fromString("rwx------"));
        ProcessBuilder jdk = new ProcessBuilder("only-here");
        jdk.environment().put("PATH", folder.toString());
        TrovikBuilder trovik = new TrovikBuilder("only-here");
        trovik.environment().put("PATH", folder.toString());
        assertEquals(assertThrows(IOException.class, jdk::start).getMessage(),
                assertThrows(IOException.class, trovik::start).getMessage());
    }

    /** What a finished process gave. */
    record Output(int code, byte[] out, byte[] err) {
    }

    /** Feeds {@code input}, reads both streams to their end at once, waits. */
    static Output run(Process p, byte[] input) throws Exception {
        CompletableFuture<byte[]> err = CompletableFuture.supplyAsync(() -> readAll(p.getErrorStream()));
        CompletableFuture<byte[]> out = CompletableFuture.supplyAsync(() -> readAll(p.getInputStream()));
        try (OutputStream in = p.getOutputStream()) {
            in.write(input);
        } catch (IOException e) {
            // The command did not read it all, or its input is redirected: the output says the rest.
        }
        int code = p.waitFor();
        return new Output(code, out.get(1, TimeUnit.MINUTES), err.get(1, TimeUnit.MINUTES));
    }

    private static byte[] readAll(InputStream in) {
        try (in) {
            return in.readAllBytes();
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    private static String text(Path p) throws IOException {
        return new String(Files.readAllBytes(p), StandardCharsets.UTF_8);
    }

    /** A redirect case: the start, the input fed, what the file holds before, then the checks on the outcome. */
    record RedirectCase(String name, Start start, byte[] input, String fileBefore, Path file, String out, String err,
            String fileAfter) {
    }

    static Stream<Arguments> redirectCases() {
        String child = TestChild.path();
        byte[] noInput = new byte[0];
        List<RedirectCase> cases = new ArrayList<>();
        cases.add(new RedirectCase("stderr merged into the piped stdout",
                Start.of(child, "stderr", "to-err").redirect(Redirect.PIPE, Redirect.PIPE, Redirect.PIPE, true),
                        noInput,
                null, null, "to-err", "", null));
        cases.add(new RedirectCase("stdout to a file",
                Start.of(child, "args", "x", "y").redirect(Redirect.PIPE, Redirect.to(f("out").toFile()),
                        Redirect.PIPE, false),
                noInput, "old content that is longer", f("out"), "", "", "x\ny\n"));
        cases.add(new RedirectCase("stdout appended to a file",
                Start.of(child, "args", "z").redirect(Redirect.PIPE, Redirect.appendTo(f("app").toFile()),
                        Redirect.PIPE, false),
                noInput, "before\n", f("app"), "", "", "before\nz\n"));
        cases.add(new RedirectCase("stderr to a file",
                Start.of(child, "stderr", "e").redirect(Redirect.PIPE, Redirect.PIPE, Redirect.to(f("err").toFile()),
                        false),
                noInput, null, f("err"), "", "", "e"));
        cases.add(new RedirectCase("stderr merged into stdout's file",
                Start.of(child, "stderr", "m").redirect(Redirect.PIPE, Redirect.to(f("merged").toFile()),
                        Redirect.PIPE, true),
                noInput, null, f("merged"), "", "", "m"));
        cases.add(new RedirectCase("stdout discarded",
                Start.of(child, "write", "300000").redirect(Redirect.PIPE, Redirect.DISCARD, Redirect.PIPE, false),
                noInput, null, null, "", "", null));
        cases.add(new RedirectCase("stdin from a file",
                Start.of(child, "echo").redirect(Redirect.from(f("in").toFile()), Redirect.PIPE, Redirect.PIPE, false),
                "ignored".getBytes(StandardCharsets.UTF_8), "line one\nline two\n", f("in"), "line one\nline two\n", "",
                "line one\nline two\n"));
        cases.add(new RedirectCase("stdin from a file, stdout to another",
                Start.of(child, "echo").redirect(Redirect.from(f("in2").toFile()), Redirect.to(f("out2").toFile()),
                        Redirect.PIPE, false),
                noInput, "copied\n", f("in2"), "", "", "copied\n"));
        List<Arguments> arguments = new ArrayList<>();
        for (RedirectCase c : cases) {
            sides().forEach(side -> arguments.add(Arguments.of(c.name + " (" + side.get()[0] + ")", side.get()[1], c)));
        }
        return arguments.stream();
    }

    private static Path f(String name) {
        return temp.resolve("redirect-" + name);
    }

    /** Each redirect gives the JDK's result, and the getter of a redirected stream gives a null stream. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("redirectCases")
    void redirectsWorkAsTheJdks(String name, Starter starter, RedirectCase c) throws Exception {
        if (c.fileBefore != null) {
            Files.write(c.file, c.fileBefore.getBytes(StandardCharsets.UTF_8));
        } else if (c.file != null) {
            Files.deleteIfExists(c.file);
        }
        Output o = run(starter.start(c.start), c.input);
        assertEquals(0, o.code, name);
        assertEquals(c.out, new String(o.out, StandardCharsets.UTF_8), name);
        assertEquals(c.err, new String(o.err, StandardCharsets.UTF_8), name);
        if (c.fileAfter != null) {
            assertEquals(c.fileAfter, text(c.file), name + ": the file is whole when waitFor returns");
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void redirectedStreamsAreNullStreams(String side, Starter starter) throws Exception {
        Start s = Start.of(TestChild.path(), "echo").redirect(Redirect.from(f("null-in").toFile()), Redirect.DISCARD,
                Redirect.DISCARD, false);
        Files.write(f("null-in"), new byte[0]);
        Process p = starter.start(s);
        assertEquals(-1, p.getInputStream().read(), side);
        assertEquals(0, p.getInputStream().available(), side);
        assertEquals(-1, p.getErrorStream().read(new byte[4]), side);
        IOException write = assertThrows(IOException.class, () -> {
            p.getOutputStream().write('x');
            p.getOutputStream().flush();
        });
        assertEquals("Stream closed", write.getMessage(), side);
        p.getInputStream().close();
        assertEquals(-1, p.getInputStream().read(), side + ": closing the null stream does nothing");
        assertEquals(0, p.waitFor(), side);
    }

    @Test
    void mergedStreamKeepsAllBytesOfBothStreams() throws Exception {
        // 200 kB on stdout, then a line on stderr, through the one pipe, read in small reads at an offset. The
        // line comes after the stdout's last write; what is left around it is the stdout.
        Trovik p = new TrovikBuilder("sh", "-c", "\"$0\" write 200000; echo err-line >&2", TestChild.path())
                .redirectErrorStream(true).start();
        p.getOutputStream().close();
        InputStream in = p.getInputStream();
        java.io.ByteArrayOutputStream all = new java.io.ByteArrayOutputStream();
        byte[] buf = new byte[777];
        for (int n; (n = in.read(buf, 3, 700)) > 0; ) {
            all.write(buf, 3, n);
        }
        assertEquals(0, p.waitFor());
        String text = new String(all.toByteArray(), StandardCharsets.ISO_8859_1);
        int line = text.lastIndexOf("err-line\n");
        assertTrue(line >= 0, "the stderr line is in the joined stream");
        String stdout = text.substring(0, line) + text.substring(line + "err-line\n".length());
        assertArrayEquals(TestChild.pattern(200000), stdout.getBytes(StandardCharsets.ISO_8859_1));
        assertEquals(-1, p.getErrorStream().read(), "the error stream is a null stream");
        in.close();
        assertEquals("Stream closed", assertThrows(IOException.class, in::read).getMessage());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void missingInputFileFailsTheStartAsTheJdks(String side, Starter starter) throws Exception {
        Start s = Start.of(TestChild.path(), "echo").redirect(Redirect.from(temp.resolve("no-input").toFile()),
                Redirect.PIPE, Redirect.PIPE, false);
        IOException e = assertThrows(IOException.class, () -> starter.start(s));
        assertEquals("Cannot run program \"" + TestChild.path() + "\": " + temp.resolve("no-input")
                + " (No such file or directory)", e.getMessage(), side);
    }

    @Test
    void redirectsForTheWrongDirectionAreRefusedAsTheJdkRefusesThem() {
        File f = f("direction").toFile();
        List<Consumer<ProcessBuilder>> jdk = List.of(b -> b.redirectInput(Redirect.to(f)),
                b -> b.redirectInput(Redirect.DISCARD), b -> b.redirectOutput(Redirect.from(f)),
                b -> b.redirectError(Redirect.from(f)));
        List<Consumer<TrovikBuilder>> trovik = List.of(b -> b.redirectInput(Redirect.to(f)),
                b -> b.redirectInput(Redirect.DISCARD), b -> b.redirectOutput(Redirect.from(f)),
                b -> b.redirectError(Redirect.from(f)));
        assertThrows(NullPointerException.class, () -> new ProcessBuilder("x").redirectOutput((Redirect) null));
        assertThrows(NullPointerException.class, () -> new TrovikBuilder("x").redirectOutput((Redirect) null));
        for (int i = 0; i < jdk.size(); i++) {
            int k = i;
            RuntimeException expected = assertThrows(RuntimeException.class,
                    () -> jdk.get(k).accept(new ProcessBuilder("x")));
            RuntimeException actual = assertThrows(RuntimeException.class,
                    () -> trovik.get(k).accept(new TrovikBuilder("x")));
            assertEquals(expected.getClass(), actual.getClass(), "case " + i);
            assertEquals(expected.getMessage(), actual.getMessage(), "case " + i);
        }
        TrovikBuilder b = new TrovikBuilder("x").inheritIO();
        assertEquals(List.of(Redirect.INHERIT, Redirect.INHERIT, Redirect.INHERIT),
                List.of(b.redirectInput(), b.redirectOutput(), b.redirectError()));
    }

    /** Operations on the environment map, each done on the JDK's map and on the library's. */
    static Stream<Arguments> environmentOperations() {
        return Stream.of(
                Arguments.of("put null name", (Consumer<Map<String, String>>) m -> m.put(null, "x")),
                Arguments.of("put null value", (Consumer<Map<String, String>>) m -> m.put("A", null)),
                Arguments.of("put name with =", (Consumer<Map<String, String>>) m -> m.put("A=B", "x")),
                Arguments.of("put name with NUL", (Consumer<Map<String, String>>) m -> m.put("A\0B", "x")),
                Arguments.of("put value with NUL", (Consumer<Map<String, String>>) m -> m.put("A", "x\0y")),
                Arguments.of("putAll with a bad entry",
                        (Consumer<Map<String, String>>) m -> m.putAll(Map.of("B=", "1"))),
                Arguments.of("get null", (Consumer<Map<String, String>>) m -> m.get(null)),
                Arguments.of("containsKey null", (Consumer<Map<String, String>>) m -> m.containsKey(null)),
                Arguments.of("containsValue null", (Consumer<Map<String, String>>) m -> m.containsValue(null)),
                Arguments.of("remove null", (Consumer<Map<String, String>>) m -> m.remove(null)),
                Arguments.of("setValue with NUL", (Consumer<Map<String, String>>) m -> {
                    m.put("SET", "1");
                    m.entrySet().iterator().next().setValue("a\0b");
                }),
                Arguments.of("setValue null", (Consumer<Map<String, String>>) m -> {
                    m.put("SET", "1");
                    m.entrySet().iterator().next().setValue(null);
                }));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("environmentOperations")
    void environmentMapRefusesWhatTheJdksRefuses(String what, Consumer<Map<String, String>> operation) {
        Map<String, String> jdk = new ProcessBuilder("x").environment();
        Map<String, String> trovik = new TrovikBuilder("x").environment();
        jdk.clear();
        trovik.clear();
        RuntimeException expected = assertThrows(RuntimeException.class, () -> operation.accept(jdk), what);
        RuntimeException actual = assertThrows(RuntimeException.class, () -> operation.accept(trovik), what);
        assertEquals(expected.getClass(), actual.getClass(), what);
        if (expected instanceof IllegalArgumentException) {
            // (The JDK's NullPointerExceptions carry the JVM's helpful texts, which name its own locals.)
            assertEquals(expected.getMessage(), actual.getMessage(), what);
        }
        assertEquals(jdk, trovik, what + ": the same entries are left");
    }

    @Test
    void environmentMapIsAWorkingMap() {
        Map<String, String> m = new TrovikBuilder("x").environment();
        assertEquals(System.getenv(), m);
        m.clear();
        m.put("A", "1");
        m.put("B", "2");
        m.entrySet().iterator().next().setValue("9");
        m.keySet().remove("B");
        m.values().removeIf("9"::equals);
        assertTrue(m.isEmpty());
        m.put("C", "3");
        assertEquals(Map.of("C", "3"), m);
    }

    /** A query on the map or one of its views, typed loosely so that it can pass what no String map holds. */
    interface MapQuery {
        Object ask(Map<Object, Object> map);
    }

    private static Arguments query(String what, MapQuery query) {
        return Arguments.of(what, query);
    }

    /** The queries whose answers the JDK's map gives its own way: checked types, and what the defaults do. */
    static Stream<Arguments> environmentQueries() {
        Object yes = Boolean.TRUE;
        return Stream.of(
                query("keySet().remove(Boolean)", m -> m.keySet().remove(yes)),
                query("keySet().remove(null)", m -> m.keySet().remove(null)),
                query("keySet().contains(Boolean)", m -> m.keySet().contains(yes)),
                query("keySet().contains(null)", m -> m.keySet().contains(null)),
                query("keySet().containsAll([null])", m -> m.keySet().containsAll(Arrays.asList((Object) null))),
                query("keySet().removeAll([null])", m -> m.keySet().removeAll(Arrays.asList((Object) null))),
                query("keySet().remove(name)", m -> m.keySet().remove("K")),
                query("values().remove(Boolean)", m -> m.values().remove(yes)),
                query("values().remove(null)", m -> m.values().remove(null)),
                query("values().contains(Boolean)", m -> m.values().contains(yes)),
                query("values().contains(null)", m -> m.values().contains(null)),
                query("values().remove(value)", m -> m.values().remove("V")),
                query("entrySet().remove(Boolean)", m -> m.entrySet().remove(yes)),
                query("entrySet().remove(null)", m -> m.entrySet().remove(null)),
                query("entrySet().contains(Boolean)", m -> m.entrySet().contains(yes)),
                query("entrySet().contains(null)", m -> m.entrySet().contains(null)),
                query("entrySet().contains(entry of Boolean and String)",
                        m -> m.entrySet().contains(new java.util.AbstractMap.SimpleEntry<>(yes, "V"))),
                query("entrySet().contains(entry of String and Boolean)",
                        m -> m.entrySet().contains(new java.util.AbstractMap.SimpleEntry<>("K", yes))),
                query("entrySet().contains(entry of null and String)",
                        m -> m.entrySet().contains(new java.util.AbstractMap.SimpleEntry<>(null, "V"))),
                query("entrySet().contains(entry of K and V)", m -> m.entrySet().contains(Map.entry("K", "V"))),
                query("entrySet().remove(entry of Boolean and String)",
                        m -> m.entrySet().remove(new java.util.AbstractMap.SimpleEntry<>(yes, "V"))),
                query("entrySet().remove(entry of K and null)",
                        m -> m.entrySet().remove(new java.util.AbstractMap.SimpleEntry<>("K", null))),
                query("entrySet().remove(entry of K and V)", m -> m.entrySet().remove(Map.entry("K", "V"))),
                query("entrySet().removeAll([null])", m -> m.entrySet().removeAll(Arrays.asList((Object) null))),
                query("containsKey(Boolean)", m -> m.containsKey(yes)),
                query("containsValue(Boolean)", m -> m.containsValue(yes)),
                query("get(Boolean)", m -> m.get(yes)),
                query("getOrDefault(null, d)", m -> m.getOrDefault(null, "d")),
                query("getOrDefault(Boolean, d)", m -> m.getOrDefault(yes, "d")),
                query("getOrDefault(missing, d)", m -> m.getOrDefault("MISSING", "d")),
                query("putIfAbsent(K, null)", m -> m.putIfAbsent("K", null)),
                query("putIfAbsent(new, null)", m -> m.putIfAbsent("NEW", null)),
                query("putIfAbsent(null, v)", m -> m.putIfAbsent(null, "v")),
                query("putIfAbsent(K, value with NUL)", m -> m.putIfAbsent("K", "a\0b")),
                query("putIfAbsent(name with =, v)", m -> m.putIfAbsent("A=B", "v")),
                query("remove(K, null)", m -> m.remove("K", null)),
                query("remove(null, V)", m -> m.remove(null, "V")),
                query("replace(K, null)", m -> m.replace("K", null)),
                query("replace(missing, null)", m -> m.replace("MISSING", null)),
                query("computeIfAbsent(new, to null)", m -> m.computeIfAbsent("NEW", k -> null)),
                query("compute(K, to null)", m -> m.compute("K", (k, v) -> null)));
    }

    /** What a query gave: its answer, or the class of what it threw (and the text of a ClassCastException). */
    private static String answer(Map<String, String> map, MapQuery query) {
        try {
            @SuppressWarnings("unchecked")
            Map<Object, Object> loose = (Map<Object, Object>) (Map<?, ?>) map;
            return "answered " + query.ask(loose);
        } catch (ClassCastException e) {
            return "threw " + e; // the JVM's text names the two classes: the same on both sides
        } catch (RuntimeException e) {
            // (A NullPointerException of the JDK's map carries the JVM's helpful text, which names its locals.)
            return "threw " + e.getClass().getName();
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("environmentQueries")
    void environmentMapAnswersAsTheJdks(String what, MapQuery query) {
        Map<String, String> jdk = new ProcessBuilder("x").environment();
        Map<String, String> trovik = new TrovikBuilder("x").environment();
        for (Map<String, String> m : List.of(jdk, trovik)) {
            m.clear();
            m.put("K", "V");
            m.put("OTHER", "W");
        }
        assertEquals(answer(jdk, query), answer(trovik, query), what);
        assertEquals(jdk, trovik, what + ": the same entries are left");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void waitForWithANullUnitThrowsAlways(String side, Starter starter) throws Exception {
        Process p = starter.start(Start.of(TestChild.path(), "sleep", "60000"));
        assertThrows(NullPointerException.class, () -> p.waitFor(0, null), side + ": zero time, running");
        assertThrows(NullPointerException.class, () -> p.waitFor(-1, null), side + ": negative time, running");
        p.destroyForcibly();
        p.waitFor();
        assertThrows(NullPointerException.class, () -> p.waitFor(1, null), side + ": ended");
        assertThrows(NullPointerException.class, () -> p.waitFor(0, null), side + ": ended, zero time");
        closeAll(p);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void readAfterCloseThrowsAlsoWithBytesInTheBuffer(String side, Starter starter) throws Exception {
        Process p = starter.start(Start.of(TestChild.path(), "args", "abcdef"));
        InputStream out = p.getInputStream();
        assertEquals('a', out.read(), side);
        out.close();
        assertEquals("Stream closed", assertThrows(IOException.class, out::read).getMessage(), side);
        assertEquals("Stream closed", assertThrows(IOException.class, () -> out.read(new byte[4], 1, 2)).getMessage(),
                side);
        p.waitFor();
        closeAll(p);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void stdinIsClosedWhenTheCommandHasEnded(String side, Starter starter) throws Exception {
        Process p = starter.start(Start.of(TestChild.path(), "exit", "0"));
        p.waitFor();
        // The JDK closes it on its exit thread right after the end; before that a write may still meet the pipe
        // ("Broken pipe"). Give both a moment on a loaded machine.
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        IOException e = null;
        while (e == null && System.nanoTime() < deadline) {
            try {
                p.getOutputStream().write(new byte[] {1, 2, 3});
                p.getOutputStream().flush();
            } catch (IOException failed) {
                if ("Stream closed".equals(failed.getMessage())) {
                    e = failed;
                }
            }
            Thread.sleep(10);
        }
        assertNotNull(e, side);
        p.getInputStream().close();
        p.getErrorStream().close();
    }

    /** The JDK's text with the serial in place of the pid: what Trovik's toString gives for the same state. */
    private static String withSerial(String jdkText, Trovik p) {
        return jdkText.replaceFirst("^Process\\[pid=\\d+,", "Trovik[serial=" + p.serial() + ",");
    }

    @Test
    void toStringAndExitValueUseTheJdksWords() throws Exception {
        Process jdk = Start.of(TestChild.path(), "sleep", "60000").jdk();
        Trovik trovik = (Trovik) Start.of(TestChild.path(), "sleep", "60000").trovik();
        assertTrue(jdk.toString().matches("Process\\[pid=\\d+, exitValue=\"not exited\"]"), jdk.toString());
        assertEquals(withSerial(jdk.toString(), trovik), trovik.toString());
        assertEquals(assertThrows(IllegalThreadStateException.class, jdk::exitValue).getMessage(),
                assertThrows(IllegalThreadStateException.class, trovik::exitValue).getMessage());
        closeAll(jdk);
        closeAll(trovik);
        jdk.destroy();
        trovik.destroy();
        jdk.waitFor();
        trovik.waitFor();
        for (String code : new String[] {"0", "3"}) {
            Process ended = Start.of(TestChild.path(), "exit", code).jdk();
            Trovik endedToo = (Trovik) Start.of(TestChild.path(), "exit", code).trovik();
            ended.waitFor();
            endedToo.waitFor();
            assertEquals("exitValue=" + code + "]", ended.toString().replaceFirst(".*, ", ""));
            assertEquals(withSerial(ended.toString(), endedToo), endedToo.toString());
            closeAll(ended);
            closeAll(endedToo);
        }
    }

    /** A merged error's redirect: the file before the start (null: none), the redirect, the file after. */
    static Stream<Arguments> mergedErrorFiles() {
        List<Arguments> cases = new ArrayList<>();
        Object[][] table = {
                {"an old file is truncated", "old content", "to", ""},
                {"a missing file is created", null, "to", ""},
                {"an appended file keeps its content", "old content", "append", "old content"},
        };
        for (Object[] row : table) {
            sides().forEach(side -> cases.add(Arguments.of(row[0] + " (" + side.get()[0] + ")", side.get()[1], row[1],
                    row[2], row[3])));
        }
        return cases.stream();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("mergedErrorFiles")
    void mergedErrorStreamStillOpensTheErrorFile(String what, Starter starter, String before, String how,
            String after) throws Exception {
        Path file = f("merged-error");
        Files.deleteIfExists(file);
        if (before != null) {
            Files.write(file, before.getBytes(StandardCharsets.UTF_8));
        }
        Redirect error = how.equals("to") ? Redirect.to(file.toFile()) : Redirect.appendTo(file.toFile());
        Start s = Start.of(TestChild.path(), "stderr", "to-err").redirect(Redirect.PIPE, Redirect.PIPE, error, true);
        Output o = run(starter.start(s), new byte[0]);
        assertEquals("to-err", new String(o.out, StandardCharsets.UTF_8), what + ": merged into the output");
        assertEquals(after, text(file), what);
    }

    @Test
    void mergedErrorFileThatCannotBeOpenedFailsTheStartAsTheJdks() throws IOException {
        Path folder = Files.createDirectories(temp.resolve("error-folder"));
        for (File target : new File[] {folder.toFile(), temp.resolve("gone/error").toFile()}) {
            Start s = Start.of(TestChild.path(), "exit", "0").redirect(Redirect.PIPE, Redirect.PIPE,
                    Redirect.to(target), true);
            assertEquals(assertThrows(IOException.class, s::jdk).getMessage(),
                    assertThrows(IOException.class, s::trovik).getMessage(), target.toString());
        }
    }

    /** One step on a process's input stream, and what it gave: "ok" or the exception's class and text. */
    interface InputStep {
        void run(OutputStream in) throws IOException;
    }

    private static String steps(OutputStream in, Map<String, InputStep> steps) {
        StringBuilder transcript = new StringBuilder();
        steps.forEach((name, step) -> {
            String outcome;
            try {
                step.run(in);
                outcome = "ok";
            } catch (IOException e) {
                outcome = e.getClass().getName() + ": " + e.getMessage();
            }
            transcript.append(name).append(" -> ").append(outcome).append('\n');
        });
        return transcript.toString();
    }

    private static Map<String, InputStep> steps(Object... nameAndStep) {
        Map<String, InputStep> steps = new java.util.LinkedHashMap<>();
        for (int i = 0; i < nameAndStep.length; i += 2) {
            steps.put((String) nameAndStep[i], (InputStep) nameAndStep[i + 1]);
        }
        return steps;
    }

    /**
     * The input stream's buffer and its rules, side by side: a write is held in 8 KiB until a flush, a full buffer
     * or a close sends it; a failure comes from the write that reaches the pipe; after a close the buffer still
     * takes bytes; after the command's end the pipe is closed under the buffer.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void inputStreamIsBufferedWithTheJdksRules(String side, Starter starter) throws Exception {
        // A command that has closed its input: only a write that reaches the pipe fails.
        Process gone = starter.start(Start.of("sh", "-c", "exec 0<&-; echo closed; exec \"$0\" sleep 60000",
                TestChild.path()));
        assertTrue(gone.getOutputStream() instanceof java.io.BufferedOutputStream, side);
        assertEquals('c', gone.getInputStream().read(), side + ": its input is closed now");
        String brokenPipe = steps(gone.getOutputStream(), steps(
                "write 10", (InputStep) in -> in.write(new byte[10]),
                "flush", (InputStep) OutputStream::flush,
                "flush again", (InputStep) OutputStream::flush,
                "write 9000", (InputStep) in -> in.write(new byte[9000]),
                "close", (InputStep) OutputStream::close,
                "close again", (InputStep) OutputStream::close));
        gone.destroy();
        gone.waitFor();

        // A running command whose input is closed by the caller: the buffer takes bytes, a send fails.
        Process running = starter.start(Start.of(TestChild.path(), "sleep", "60000"));
        String afterClose = steps(running.getOutputStream(), steps(
                "write 3", (InputStep) in -> in.write(new byte[3]),
                "close", (InputStep) OutputStream::close,
                "close again", (InputStep) OutputStream::close,
                "write 1", (InputStep) in -> in.write(1),
                "write 10", (InputStep) in -> in.write(new byte[10]),
                "write 0", (InputStep) in -> in.write(new byte[0]),
                "write 8192", (InputStep) in -> in.write(new byte[8192]),
                "flush", (InputStep) OutputStream::flush));
        running.destroy();
        running.waitFor();

        // An ended command: the pipe under the buffer is closed by the end, the buffer still takes bytes.
        Process ended = starter.start(Start.of(TestChild.path(), "exit", "3"));
        ended.waitFor();
        OutputStream in = ended.getOutputStream();
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        for (boolean closed = false; !closed && System.nanoTime() < deadline; ) {
            try {
                in.write(1);
                in.flush(); // "Broken pipe" until the end's close has run (the JDK closes it on its exit thread)
            } catch (IOException e) {
                closed = "Stream closed".equals(e.getMessage());
            }
        }
        String afterEnd = steps(in, steps(
                "close with a byte held", (InputStep) OutputStream::close,
                "write 1", (InputStep) out -> out.write(1),
                "flush", (InputStep) OutputStream::flush,
                "close again", (InputStep) OutputStream::close));

        assertEquals(String.join("\n", "write 10 -> ok", "flush -> java.io.IOException: Broken pipe",
                "flush again -> java.io.IOException: Broken pipe", "write 9000 -> java.io.IOException: Broken pipe",
                "close -> java.io.IOException: Broken pipe", "close again -> ok", ""), brokenPipe, side);
        assertEquals(String.join("\n", "write 3 -> ok", "close -> ok", "close again -> ok", "write 1 -> ok",
                "write 10 -> ok", "write 0 -> ok", "write 8192 -> java.io.IOException: Stream Closed",
                "flush -> java.io.IOException: Stream Closed", ""), afterClose, side);
        assertEquals(String.join("\n", "close with a byte held -> java.io.IOException: Stream closed",
                "write 1 -> ok", "flush -> java.io.IOException: Stream closed", "close again -> ok", ""), afterEnd,
                side);
        for (Process p : List.of(gone, running, ended)) {
            p.getInputStream().close();
            p.getErrorStream().close();
        }
    }

    /** The input stream of a redirected input: the JDK's null stream, whose writes fail byte by byte. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void redirectedInputGivesTheJdksNullStream(String side, Starter starter) throws Exception {
        Files.write(f("null-stream-in"), new byte[0]);
        Process p = starter.start(Start.of(TestChild.path(), "echo").redirect(
                Redirect.from(f("null-stream-in").toFile()), Redirect.PIPE, Redirect.PIPE, false));
        assertEquals(String.join("\n", "write 0 -> ok", "write 1 -> java.io.IOException: Stream closed",
                "write 3 -> java.io.IOException: Stream closed", "flush -> ok", "close -> ok",
                "write 0 after close -> ok", ""), steps(p.getOutputStream(), steps(
                        "write 0", (InputStep) in -> in.write(new byte[0]),
                        "write 1", (InputStep) in -> in.write(1),
                        "write 3", (InputStep) in -> in.write(new byte[3]),
                        "flush", (InputStep) OutputStream::flush,
                        "close", (InputStep) OutputStream::close,
                        "write 0 after close", (InputStep) in -> in.write(new byte[0]))), side);
        assertEquals(0, p.waitFor(), side);
        closeAll(p);
    }

    /** A full buffer sends itself: the first write's bytes arrive when the second does not fit beside them. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void aFullBufferIsSentWithoutAFlush(String side, Starter starter) throws Exception {
        Process p = starter.start(Start.of(TestChild.path(), "echo"));
        OutputStream in = p.getOutputStream();
        byte[] first = TestChild.pattern(5000);
        in.write(first);
        in.write(new byte[5000]); // does not fit beside the first: the first goes to the pipe, this one waits
        CompletableFuture<byte[]> echoed = CompletableFuture.supplyAsync(() -> {
            try {
                return p.getInputStream().readNBytes(first.length);
            } catch (IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        });
        assertArrayEquals(first, echoed.get(1, TimeUnit.MINUTES), side);
        in.write(new byte[] {'!'});
        in.flush();
        assertEquals(5001, p.getInputStream().readNBytes(5001).length, side + ": the flush sends the rest");
        in.close();
        assertEquals(-1, p.getInputStream().read(), side);
        assertEquals(0, p.waitFor(), side);
        closeAll(p);
    }

    /**
     * A JVM of its own, for what a start depends on but a running JVM cannot change: the JVM's PATH, and a
     * SecurityManager. It runs each case through ProcessBuilder, then through TrovikBuilder, and prints one line
     * per side: "case|side|outcome". Self-contained: the classes of JUnit are not on its class path.
     */
    static final class ChildJvm {
        interface Case {
            Process start(boolean trovik) throws Exception;
        }

        public static void main(String[] args) throws Exception {
            Map<String, Case> cases = args[0].equals("security") ? securityCases(args[1], Path.of(args[2]))
                    : pathCases(Path.of(args[1]));
            if (args[0].equals("security")) {
                installSecurityManager();
            }
            cases.forEach((name, c) -> {
                for (boolean trovik : new boolean[] {false, true}) {
                    System.out.println(name + "|" + (trovik ? "Trovik" : "ProcessBuilder") + "|" + outcome(c, trovik));
                }
            });
        }

        @SuppressWarnings("removal")
        private static void installSecurityManager() {
            System.setSecurityManager(new SecurityManager());
        }

        /** "exit N: first line of the output", or the exception's class, text and cause. */
        static String outcome(Case c, boolean trovik) {
            try {
                Process p = c.start(trovik);
                p.getOutputStream().close();
                String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
                if (!p.waitFor(1, TimeUnit.MINUTES)) {
                    p.destroyForcibly();
                    return "did not end";
                }
                p.getErrorStream().close();
                return "exit " + p.exitValue() + ": " + out.replace('\n', ' ');
            } catch (Throwable e) {
                Throwable cause = e.getCause();
                return e.getClass().getName() + ": " + e.getMessage()
                        + (cause == null ? "" : " / cause " + cause.getClass().getName() + ": " + cause.getMessage());
            }
        }

        private static Case start(Start s) {
            return trovik -> trovik ? s.trovik() : s.jdk();
        }

        /** Programs on the JVM's PATH (the caller sets it, or leaves it unset), found from the folder {@code root}. */
        static Map<String, Case> pathCases(Path root) {
            Map<String, Case> cases = new java.util.LinkedHashMap<>();
            String[][] table = {
                    {"prog", null}, {"prog", root.resolve("d").toString()}, {"sprog", null}, {"nxprog", null},
                    {"sh", null}, {"/bin/sh/", null}, {"prog/", null}, {root.resolve("dir") + "/", null},
                    {"relbin/", null},
            };
            for (boolean own : new boolean[] {false, true}) {
                for (String[] row : table) {
                    String name = row[0] + (row[1] == null ? "" : " in d") + (own ? ", own environment" : "");
                    cases.put(name, trovik -> {
                        if (trovik) {
                            TrovikBuilder b = new TrovikBuilder(row[0]);
                            b.directory(row[1] == null ? null : new File(row[1]));
                            if (own) {
                                b.environment().put("OWN", "1");
                            }
                            return b.start();
                        }
                        ProcessBuilder b = new ProcessBuilder(row[0]);
                        b.directory(row[1] == null ? null : new File(row[1]));
                        if (own) {
                            b.environment().put("OWN", "1");
                        }
                        return b.start();
                    });
                }
            }
            return cases;
        }

        /** The starts under a SecurityManager, with the permissions that {@link #policy} grants. */
        static Map<String, Case> securityCases(String child, Path root) {
            Map<String, Case> cases = new java.util.LinkedHashMap<>();
            Path granted = root.resolve("out-granted");
            cases.put("a granted program", start(Start.of(child, "args", "granted")));
            cases.put("a program not granted", start(Start.of("/bin/echo", "x")));
            cases.put("a name on the PATH", start(Start.of("sh", "-c", "echo x")));
            cases.put("a granted missing program that may not be read", start(Start.of(root + "/missing-a")));
            cases.put("a granted missing program that may be read", start(Start.of(root + "/missing-b")));
            cases.put("a granted program in a directory", start(Start.of(child, "cwd").in(root.toString())));
            cases.put("output to a granted file", trovik -> {
                Process p = start(Start.of(child, "args", "to-file").redirect(Redirect.PIPE,
                        Redirect.to(granted.toFile()), Redirect.PIPE, false)).start(trovik);
                p.waitFor();
                System.out.println("file|" + (trovik ? "Trovik" : "ProcessBuilder") + "|"
                        + Files.readString(granted).trim());
                return p;
            });
            cases.put("output to a file not granted", start(Start.of(child, "args", "x").redirect(Redirect.PIPE,
                    Redirect.to(root.resolve("out-denied").toFile()), Redirect.PIPE, false)));
            cases.put("a merged error's file not granted", start(Start.of(child, "args", "x").redirect(
                    Redirect.PIPE, Redirect.PIPE, Redirect.to(root.resolve("err-denied").toFile()), true)));
            cases.put("the JVM's input and output", start(Start.of(child, "echo").redirect(Redirect.INHERIT,
                    Redirect.INHERIT, Redirect.PIPE, false)));
            cases.put("the environment", trovik -> {
                Map<String, String> environment = trovik ? new TrovikBuilder(child).environment()
                        : new ProcessBuilder(child).environment();
                throw new IllegalStateException("got the environment, " + environment.size() + " entries");
            });
            return cases;
        }

        /** The lines of a run of this JVM, as "case" to "side" to outcome; fails when it does not end well. */
        static Map<String, Map<String, String>> run(Map<String, String> environment, Path directory,
                List<String> jvmOptions, String... args) throws Exception {
            List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java")
                    .toString(), "-Dtrovik.library.path=" + TestChild.property("trovik.library.path"), "-cp",
                    classPath()));
            command.addAll(jvmOptions);
            command.add(ChildJvm.class.getName());
            command.addAll(List.of(args));
            ProcessBuilder b = new ProcessBuilder(command).directory(directory.toFile());
            b.environment().clear();
            b.environment().putAll(environment);
            Process p = b.start();
            p.getOutputStream().close();
            CompletableFuture<byte[]> err = CompletableFuture.supplyAsync(() -> readAll(p.getErrorStream()));
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            String errors = new String(err.get(1, TimeUnit.MINUTES), StandardCharsets.UTF_8);
            assertEquals(0, p.waitFor(), out + errors);
            Map<String, Map<String, String>> lines = new java.util.LinkedHashMap<>();
            for (String line : out.split("\n")) {
                String[] parts = line.split("\\|", 3);
                if (parts.length == 3) {
                    lines.computeIfAbsent(parts[0], k -> new java.util.HashMap<>()).put(parts[1], parts[2]);
                }
            }
            assertTrue(!lines.isEmpty(), out + errors);
            return lines;
        }

        static String classPath() throws Exception {
            return TestChild.property("trovik.test.classes") + File.pathSeparator
                    + Path.of(ChildJvm.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        }

        /**
         * The policy of the run: the library's code may do anything (it is trusted, and its own work runs on its
         * rights); the caller's code, the tests' classes, gets only what its ProcessBuilder starts need.
         */
        static String policy(String child, Path root) throws Exception {
            String tests = ChildJvm.class.getProtectionDomain().getCodeSource().getLocation().toString();
            return String.join("\n",
                    "grant codeBase \"file:" + TestChild.property("trovik.test.classes") + "\" {",
                    "    permission java.security.AllPermission;",
                    "};",
                    "grant codeBase \"" + tests + "-\" {",
                    "    permission java.io.FilePermission \"" + child + "\", \"execute\";",
                    "    permission java.io.FilePermission \"" + root + "/missing-a\", \"execute\";",
                    "    permission java.io.FilePermission \"" + root + "/missing-b\", \"execute,read\";",
                    "    permission java.io.FilePermission \"" + root + "/out-granted\", \"read,write\";",
                    "};", "");
        }
    }

    /** Each case gave the same on both sides; the JDK's outcomes named here show that the cases mean something. */
    private static void assertSameOnBothSides(Map<String, Map<String, String>> lines, Map<String, String> anchors,
            String what) {
        lines.forEach((name, sides) -> assertEquals(sides.get("ProcessBuilder"), sides.get("Trovik"),
                what + ": " + name));
        anchors.forEach((name, expected) -> {
            assertNotNull(lines.get(name), what + ": " + name + " ran");
            String jdk = lines.get(name).get("ProcessBuilder");
            assertTrue(jdk.startsWith(expected), what + ": " + name + ": " + jdk);
        });
    }

    /** The PATH rules: the JVM's own PATH, in a JVM of its own per PATH, side by side with the JDK's search. */
    static Stream<Arguments> jvmPaths() throws IOException {
        Path root = pathFixture();
        String bad = root.resolve("bad").toString();
        String good = root.resolve("good").toString();
        String found = "exit 0: ";
        String missing = "java.io.IOException: Cannot run program \"prog\": ";
        return Stream.of(
                Arguments.of("a relative entry, then a bad #! before a good one",
                        "relbin:" + bad + ":" + good + ":/usr/bin:/bin",
                        Map.of("prog", found + "relbin of the JVM folder", "prog in d", found + "relbin of d",
                                "sprog", found + "the good one", "nxprog", found + "the good one",
                                "/bin/sh/", "java.io.IOException: Cannot run program \"/bin/sh/\": ",
                                "relbin/", "java.io.IOException: Cannot run program \"relbin/\": ")),
                Arguments.of("an empty entry first", ":/usr/bin:/bin",
                        Map.of("prog", found + "the JVM folder", "prog in d", found + "d")),
                Arguments.of("an empty entry between", "/usr/bin::/bin",
                        Map.of("prog", found + "the JVM folder", "prog in d", found + "d")),
                Arguments.of("an empty PATH", "", Map.of("prog", found + "the JVM folder",
                        "sh", "java.io.IOException: Cannot run program \"sh\": ")),
                Arguments.of("no PATH", null, Map.of("prog", missing, "prog, own environment",
                        found + "the JVM folder", "sh", found)));
    }

    /** The fixture of the PATH cases, made once: scripts that say which of them ran. */
    private static synchronized Path pathFixture() throws IOException {
        Path root = temp.resolve("path-rules");
        if (Files.exists(root)) {
            return root;
        }
        String[][] scripts = {
                {"relbin/prog", "#!/bin/sh\necho relbin of the JVM folder\n"},
                {"d/relbin/prog", "#!/bin/sh\necho relbin of d\n"},
                {"prog", "#!/bin/sh\necho the JVM folder\n"},
                {"d/prog", "#!/bin/sh\necho d\n"},
                {"bad/sprog", "#!" + root + "/no-such-interpreter\necho the bad one\n"},
                {"bad/nxprog", "#!" + root + "/not-executable\necho the bad one\n"},
                {"good/sprog", "#!/bin/sh\necho the good one\n"},
                {"good/nxprog", "#!/bin/sh\necho the good one\n"},
        };
        for (String[] script : scripts) {
            Path file = root.resolve(script[0]);
            Files.createDirectories(file.getParent());
            Files.write(file, script[1].getBytes(StandardCharsets.UTF_8));
            Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rwx------"));
        }
        Files.write(root.resolve("not-executable"), "#!/bin/sh\n".getBytes(StandardCharsets.UTF_8));
        Files.createDirectories(root.resolve("dir"));
        return root;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("jvmPaths")
    void pathRulesAreTheJdks(String what, String path, Map<String, String> anchors) throws Exception {
        Map<String, String> environment = new java.util.HashMap<>(System.getenv());
        environment.remove("PATH");
        if (path != null) {
            environment.put("PATH", path);
        }
        Path root = pathFixture();
        // The JVM runs in the fixture's folder, which relative entries and empty ones name.
        Map<String, Map<String, String>> lines = ChildJvm.run(environment, root, List.of(), "path", root.toString());
        assertSameOnBothSides(lines, anchors, what);
    }

    /**
     * Under a SecurityManager (JDK 17), in a JVM of its own whose policy grants the caller only what its
     * ProcessBuilder starts need: each start asks what the JDK's asks and throws where the JDK's throws.
     */
    @Test
    void underASecurityManagerAStartAsksWhatTheJdksAsks() throws Exception {
        int feature = Runtime.version().feature();
        org.junit.jupiter.api.Assumptions.assumeTrue(feature < 24,
                "JDK " + feature + " can no longer enable a SecurityManager (from JDK 24 on there is none)");
        Path root = Files.createDirectories(temp.resolve("security"));
        Files.deleteIfExists(root.resolve("out-granted"));
        Path policy = root.resolve("only-the-starts.policy");
        Files.write(policy, ChildJvm.policy(TestChild.path(), root).getBytes(StandardCharsets.UTF_8));
        Map<String, Map<String, String>> lines = ChildJvm.run(System.getenv(), root,
                List.of("-Djava.security.manager=allow", "-Djava.security.policy==" + policy), "security",
                TestChild.path(), root.toString());
        String denied = "java.security.AccessControlException: access denied (\"java.io.FilePermission\" ";
        assertSameOnBothSides(lines, Map.ofEntries(
                Map.entry("a granted program", "exit 0: granted"),
                Map.entry("a program not granted", denied + "\"/bin/echo\" \"execute\")"),
                Map.entry("a name on the PATH", denied + "\"<<ALL FILES>>\" \"execute\")"),
                Map.entry("a granted missing program that may not be read", "java.io.IOException: Cannot run program \""
                        + root + "/missing-a\" / cause " + denied + "\"" + root + "/missing-a\" \"read\")"),
                Map.entry("a granted missing program that may be read",
                        "java.io.IOException: Cannot run program \"" + root + "/missing-b\": "),
                Map.entry("a granted program in a directory", "exit 0: " + root.toRealPath()),
                Map.entry("output to a granted file", "exit 0: "),
                Map.entry("file", "to-file"),
                Map.entry("output to a file not granted", denied + "\"" + root + "/out-denied\" \"write\")"),
                Map.entry("a merged error's file not granted", denied + "\"" + root + "/err-denied\" \"write\")"),
                Map.entry("the JVM's input and output", "exit 0: "),
                Map.entry("the environment", "java.security.AccessControlException: access denied "
                        + "(\"java.lang.RuntimePermission\" \"getenv.*\")")), "under a SecurityManager");
    }

    // --- The directory, the JVM's own standard streams, one merged pipe, pipes released at the end ---------------

    /** A folder of the test's own in the JVM's current directory, for relative directories. */
    private static final String RELATIVE = "trovik-parity-" + ProcessHandle.current().pid();

    static Stream<Arguments> relativeDirectories() throws IOException {
        Path base = Path.of(RELATIVE).toAbsolutePath();
        Files.createDirectories(base.resolve("sub"));
        Path link = Path.of(RELATIVE + "-link").toAbsolutePath();
        if (!Files.isSymbolicLink(link)) {
            Files.createSymbolicLink(link, base);
        }
        Path script = base.resolve("run-here");
        Files.write(script, "#!/bin/sh\npwd -P\n".getBytes(StandardCharsets.US_ASCII));
        Files.setPosixFilePermissions(script, PosixFilePermissions.fromString("rwx------"));
        String cwd = Path.of(TestChild.path()).toAbsolutePath().toString(); // not relative to the new directory
        return Stream.of(Arguments.of(".", Start.of(cwd, "cwd").in(".")),
                Arguments.of("a folder", Start.of(cwd, "cwd").in(RELATIVE)),
                Arguments.of("a folder, then up from its child", Start.of(cwd, "cwd").in(RELATIVE + "/sub/..")),
                Arguments.of("a folder with a slash", Start.of(cwd, "cwd").in(RELATIVE + "/")),
                Arguments.of("a symlink", Start.of(cwd, "cwd").in(RELATIVE + "-link")),
                Arguments.of("a relative program in a relative directory", Start.of("./run-here").in(RELATIVE)));
    }

    @org.junit.jupiter.api.AfterAll
    static void removeRelativeFolders() throws IOException {
        for (String name : new String[] {RELATIVE + "-link", RELATIVE + "/run-here", RELATIVE + "/sub", RELATIVE}) {
            Files.deleteIfExists(Path.of(name));
        }
    }

    /**
     * A relative directory counts from the JVM's current directory, through the helper's launch, the detached
     * launch and the tool, as with the JDK.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("relativeDirectories")
    void aRelativeDirectoryCountsFromTheJvmsCurrentDirectory(String what, Start start) throws Exception {
        String jdk = new String(run(start.jdk(), new byte[0]).out, StandardCharsets.UTF_8);
        assertTrue(jdk.startsWith(Path.of("").toRealPath().toString()), what + ": " + jdk);
        assertEquals(jdk, new String(run(start.trovik(), new byte[0]).out, StandardCharsets.UTF_8), what);

        Path file = temp.resolve("detached-" + Math.abs(what.hashCode()));
        Files.deleteIfExists(file);
        List<String> words = new ArrayList<>(List.of("sh", "-c", "\"$@\" > \"$0\".part && mv \"$0\".part \"$0\"",
                file.toString()));
        words.addAll(start.command());
        new TrovikBuilder(words).directory(new File(start.dir())).startDetached();
        long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
        while (!Files.exists(file) && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        assertEquals(jdk, text(file), what + " (detached)");

        List<String> tool = TestChild.jvm(velmar.utils.trovik.tool.TrovikTool.class, "--dir", start.dir(), "--");
        tool.addAll(start.command());
        assertEquals(jdk, new String(run(new ProcessBuilder(tool).start(), new byte[0]).out, StandardCharsets.UTF_8),
                what + " (the tool)");
    }

    /** Lines that StandardStreamsChild printed, run through a shell: {@code before} the JVM, its redirections. */
    private static String childJvm(String before, String redirections, byte[] input, String... args)
            throws Exception {
        List<String> words = new ArrayList<>(List.of("sh", "-c", before + " exec \"$@\" " + redirections, "sh"));
        words.addAll(TestChild.jvm(StandardStreamsChild.class, args));
        Output o = run(new ProcessBuilder(words).start(), input);
        assertEquals(0, o.code, new String(o.err, StandardCharsets.UTF_8));
        return new String(o.out, StandardCharsets.UTF_8);
    }

    static Stream<Arguments> inheritedInputs() {
        byte[] lines = "line one\nline two\nline three\n".getBytes(StandardCharsets.UTF_8);
        return Stream.of(
                Arguments.of("three lines through two commands in turn", lines, "", "twice",
                        "first: line one|line two|line three|\nsecond: \n"),
                Arguments.of("300,000 bytes through two commands in turn", TestChild.pattern(300000), "", "split",
                        "first 100000\nsecond 200000\n"),
                Arguments.of("System.in after an inheriting command", "first\nsecond\n".getBytes(StandardCharsets.UTF_8),
                        "", "system-in", "command read first\njvm read second\n"),
                Arguments.of("the JVM's fd 0 closed", new byte[0], "<&-", "head", null));
    }

    /** An inherited input is the JVM's own descriptor: only the command reads it, and only what it reads. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("inheritedInputs")
    void anInheritedInputIsTheJvmsOwn(String what, byte[] input, String redirections, String scenario,
            String expected) throws Exception {
        String jdk = childJvm("", redirections, input, "jdk", scenario, TestChild.path());
        if (expected != null) {
            assertEquals(expected, jdk, what + ": ProcessBuilder");
        }
        assertEquals(jdk, childJvm("", redirections, input, "trovik", scenario, TestChild.path()), what);
    }

    /** With inheritIO() at a terminal (script's pseudo-terminal), the command's three streams are that terminal. */
    @Test
    void aTerminalStaysATerminal() throws Exception {
        org.junit.jupiter.api.Assumptions.assumeTrue(Files.isExecutable(Path.of("/usr/bin/script")), "no script(1)");
        String[] outputs = new String[2];
        String[] sides = {"jdk", "trovik"};
        for (int i = 0; i < 2; i++) {
            StringBuilder command = new StringBuilder();
            for (String word : TestChild.jvm(StandardStreamsChild.class, sides[i], "tty")) {
                command.append(" '").append(word.replace("'", "'\\''")).append('\'');
            }
            Output o = run(new ProcessBuilder("/usr/bin/script", "-qec", command.toString(), "/dev/null").start(),
                    new byte[0]);
            outputs[i] = new String(o.out, StandardCharsets.UTF_8).replace("\r", "");
        }
        assertEquals("tty 0\ntty 1\ntty 2\nexit 0\n", outputs[0], "ProcessBuilder");
        assertEquals(outputs[0], outputs[1]);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void aMergedStreamKeepsTheOrderOfTheWrites(String side, Starter starter) throws Exception {
        int outOfOrder = 0;
        for (int i = 0; i < 50; i++) {
            Output o = run(starter.start(Start.of("sh", "-c", "echo a; echo b >&2; echo c; echo d >&2")
                    .redirect(Redirect.PIPE, Redirect.PIPE, Redirect.PIPE, true)), new byte[0]);
            if (!"a\nb\nc\nd\n".equals(new String(o.out, StandardCharsets.UTF_8))) {
                outOfOrder++;
            }
            assertEquals(0, o.err.length, side);
        }
        assertEquals(0, outOfOrder, side + ": runs out of order");
    }

    static Stream<Arguments> mergedLines() {
        List<Arguments> cases = new ArrayList<>();
        for (int size : new int[] {100, 4000}) {
            sides().forEach(side -> cases.add(Arguments.of(side.get()[0] + ", lines of " + size, side.get()[1], size)));
        }
        return cases.stream();
    }

    /** 10 MiB of lines on each stream, each line one write of at most PIPE_BUF bytes: no line is torn. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("mergedLines")
    void aMergedStreamTearsNoLine(String what, Starter starter, int size) throws Exception {
        int count = 10 * 1024 * 1024 / size;
        Output o = run(starter.start(Start.of(TestChild.path(), "lines", String.valueOf(count), String.valueOf(size))
                .redirect(Redirect.PIPE, Redirect.PIPE, Redirect.PIPE, true)), new byte[0]);
        String[] lines = new String(o.out, StandardCharsets.ISO_8859_1).split("\n");
        String out = "o".repeat(size - 1);
        String err = "e".repeat(size - 1);
        int torn = 0;
        int outs = 0;
        for (String line : lines) {
            if (line.equals(out)) {
                outs++;
            } else if (!line.equals(err)) {
                torn++;
            }
        }
        assertEquals(0, torn, what + ": torn lines");
        assertEquals(2 * count, lines.length, what);
        assertEquals(count, outs, what);
    }

    /** One read returns what the command wrote and ended with, up to the length asked for. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void oneReadReturnsWhatIsThere(String side, Starter starter) throws Exception {
        for (int offset : new int[] {0, 3}) {
            Process p = starter.start(Start.of(TestChild.path(), "write", "4095"));
            p.getOutputStream().close();
            assertEquals(0, p.waitFor(), side);
            byte[] buf = new byte[20000];
            assertEquals(4095, p.getInputStream().read(buf, offset, 10000), side + ", offset " + offset);
            assertArrayEquals(TestChild.pattern(4095), Arrays.copyOfRange(buf, offset, offset + 4095), side);
            assertEquals(-1, p.getInputStream().read(buf), side);
            closeAll(p);
        }
    }

    /** A thousand launches whose streams are never closed, under a limit of 256 descriptors. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("sides")
    void endedCommandsLeaveNoDescriptorBehind(String side, Starter starter) throws Exception {
        assertEquals("started 1000\ndescriptors grew false\n", childJvm("ulimit -n 256;", "", new byte[0],
                side.equals("Trovik") ? "trovik" : "jdk", "unclosed", TestChild.path(), "1000"), side);
    }

    /**
     * No free descriptor: the JDK's reason. (JDK 25 names its spawn helper's step and adds advice; the reason is
     * then given in that JDK's plain form.)
     */
    @Test
    void noFreeDescriptorGivesTheJdksReason() throws Exception {
        String jdk = childJvm("ulimit -n 256;", "", new byte[0], "jdk", "no-descriptor", TestChild.path());
        String trovik = childJvm("ulimit -n 256;", "", new byte[0], "trovik", "no-descriptor", TestChild.path());
        if (Runtime.version().feature() < 25) {
            assertTrue(jdk.contains("error=24, Too many open files"), jdk);
            assertEquals(jdk, trovik);
        } else {
            assertTrue(jdk.contains("error: 24 (Too many open files)"), jdk);
            String reason = "Exec failed, error: 24 (Too many open files) ";
            assertEquals("Cannot run program \"" + TestChild.path() + "\": " + reason + " | java.io.IOException: "
                    + reason + "\n", trovik);
        }
    }

    /**
     * The pipes of an ended command go at its end: the JVM's descriptors are back to their number, and the reads
     * give the bytes that the pipe held, then the end. One that a descendant still holds stays until its end.
     */
    @Test
    void theEndReleasesThePipesAndKeepsTheirBytes() throws Exception {
        Map<String, String> before = openDescriptors();
        Trovik p = new TrovikBuilder(TestChild.command("write", "4095")).start();
        p.getOutputStream().close();
        assertEquals(0, p.waitFor());
        long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
        while (!openedSince(before).isEmpty() && System.nanoTime() < deadline) {
            Thread.sleep(5);
        }
        assertEquals(List.of(), openedSince(before), "the pipes are released without a read or a close");
        assertArrayEquals(TestChild.pattern(4095), p.getInputStream().readAllBytes());
        assertEquals(-1, p.getErrorStream().read());

        Trovik held = new TrovikBuilder("sh", "-c", "echo early; (sleep 0.3; echo late) &").start();
        assertEquals(0, held.waitFor());
        assertEquals("early\nlate\n", new String(held.getInputStream().readAllBytes(), StandardCharsets.UTF_8),
                "a descendant's output after the end still arrives");
        closeAll(held);
        closeAll(p);
    }

    /**
     * The JVM's descriptors and what each names. Compared by both, not counted: the JVM may close one of its own
     * meanwhile, and a new pipe may take its number.
     */
    private static Map<String, String> openDescriptors() throws IOException {
        Map<String, String> open = new TreeMap<>();
        Path folder = Path.of("/proc/self/fd");
        String listing = folder.toRealPath().toString();
        try (DirectoryStream<Path> fds = Files.newDirectoryStream(folder)) {
            for (Path fd : fds) {
                try {
                    String name = Files.readSymbolicLink(fd).toString();
                    if (!name.equals(listing)) open.put(fd.getFileName().toString(), name);
                } catch (NoSuchFileException closed) {
                    // closed while we looked
                }
            }
        }
        return open;
    }

    /**
     * The descriptors open now that were not open, with the same name, in {@code before}. Sockets are left out:
     * the library holds one for each spawn server and one for each standby's offer, and a launch takes an offer
     * that the next standby replaces at its own pace.
     */
    private static List<String> openedSince(Map<String, String> before) throws IOException {
        List<String> opened = new ArrayList<>();
        openDescriptors().forEach((fd, name) -> {
            if (!name.equals(before.get(fd)) && !name.startsWith("socket:")) opened.add(fd + " -> " + name);
        });
        return opened;
    }

    private static void closeAll(Process p) throws IOException {
        p.getOutputStream().close();
        p.getInputStream().close();
        p.getErrorStream().close();
    }
}
