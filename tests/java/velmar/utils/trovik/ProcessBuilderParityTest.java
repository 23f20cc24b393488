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
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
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
                        Start.of("./missing").in(temp.resolve("gone").toString())));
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
        // 200 kB on stdout, then a line on stderr, through the ring of the join, read in small reads at an offset.
        // The line comes in the order of arrival, so somewhere near the end: what is left around it is the stdout.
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

    private static void closeAll(Process p) throws IOException {
        p.getOutputStream().close();
        p.getInputStream().close();
        p.getErrorStream().close();
    }
}
