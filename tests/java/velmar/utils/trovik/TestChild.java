package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;

/**
 * The test child program (one executable, a mode per first argument) and small helpers around it; public for the
 * tests of the tool's package.
 */
public final class TestChild {
    private TestChild() {
    }

    /** A system property that the test run must set, with a message that says so. */
    public static String property(String name) {
        String value = System.getProperty(name);
        assertNotNull(value, "the test run must set -D" + name);
        return value;
    }

    public static String path() {
        return property("trovik.test.child");
    }

    /**
     * The words that start a JVM like the tests' own: its java, with the native access that the tests' JVM was
     * granted (on JDK 24 and later a JVM without it warns on stderr at the load of the natives).
     */
    public static List<String> java() {
        List<String> words = new ArrayList<>();
        words.add(java.nio.file.Path.of(System.getProperty("java.home"), "bin", "java").toString());
        for (String option : java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (option.startsWith("--enable-native-access=")) {
                words.add(option);
            }
        }
        return words;
    }

    /** The child's command words for a mode and its arguments. */
    public static List<String> command(String... modeAndArgs) {
        List<String> words = new ArrayList<>();
        words.add(path());
        words.addAll(Arrays.asList(modeAndArgs));
        return words;
    }

    public static TrovikBuilder builder(String... modeAndArgs) {
        return new TrovikBuilder(command(modeAndArgs));
    }

    public static Trovik start(String... modeAndArgs) throws IOException {
        return builder(modeAndArgs).start();
    }

    /** What a finished command gave. */
    public record Result(int exitCode, String out, String err) {
    }

    /** Starts, feeds {@code input} and closes the input, reads both outputs to their end, waits. */
    public static Result run(TrovikBuilder builder, byte[] input) throws Exception {
        Trovik p = builder.start();
        try (var in = p.getOutputStream(); var out = p.getInputStream(); var err = p.getErrorStream()) {
            CompletableFuture<String> errText = CompletableFuture.supplyAsync(() -> readQuietly(err));
            in.write(input);
            in.close();
            String outText = text(out);
            return new Result(p.waitFor(), outText, errText.get());
        }
    }

    public static Result run(String... modeAndArgs) throws Exception {
        return run(builder(modeAndArgs), new byte[0]);
    }

    public static String text(InputStream in) throws IOException {
        return new String(in.readAllBytes(), StandardCharsets.UTF_8);
    }

    private static String readQuietly(InputStream in) {
        try {
            return text(in);
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    /** Reads one line (without its '\n') byte by byte, so that nothing after it is consumed. */
    public static String line(InputStream in) throws IOException {
        StringBuilder s = new StringBuilder();
        for (int c; (c = in.read()) != '\n'; ) {
            if (c < 0) {
                return s.length() == 0 ? null : s.toString();
            }
            s.append((char) c);
        }
        return s.toString();
    }

    /**
     * The words of a JVM of its own that runs {@code main} of the tests with the library built here: this JVM's
     * {@code java}, the jar of classes and the test classes.
     */
    public static List<String> jvm(Class<?> main, String... args) {
        List<String> words = java();
        if (Runtime.version().feature() >= 22 && words.size() == 1) {
            words.add("--enable-native-access=ALL-UNNAMED"); // no warning of the JVM's in the output
        }
        words.addAll(List.of("-Dtrovik.library.path=" + property("trovik.library.path"), "-cp",
                location(TrovikBuilder.class) + java.io.File.pathSeparator + location(main), main.getName()));
        words.addAll(Arrays.asList(args));
        return words;
    }

    private static String location(Class<?> c) {
        try {
            return java.nio.file.Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
        } catch (java.net.URISyntaxException e) {
            throw new IllegalStateException(e);
        }
    }

    /** The bytes that the child's "write N" mode writes: byte i is i % 251. */
    public static byte[] pattern(int n) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) {
            b[i] = (byte) (i % 251);
        }
        return b;
    }
}
