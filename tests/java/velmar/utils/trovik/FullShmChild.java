package velmar.utils.trovik;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;

/**
 * Run as a JVM of its own in a mount namespace whose /dev/shm is a tiny tmpfs (ExhaustionTest): launches with
 * /dev/shm full from before the library's load, then again with it full while one command runs (the next launch
 * needs a new slot's events), and prints one line per step. A full /dev/shm must fail the launch, not the JVM.
 */
public final class FullShmChild {
    private FullShmChild() {
    }

    /** Fills the file system of {@code file} to the last byte. */
    static void fill(Path file) {
        byte[] block = new byte[4096];
        try (FileOutputStream out = new FileOutputStream(file.toFile())) {
            for (;;) {
                out.write(block);
            }
        } catch (IOException full) {
            // ENOSPC: full
        }
        try (FileOutputStream out = new FileOutputStream(file.toFile(), true)) {
            for (;;) {
                out.write(0);
            }
        } catch (IOException full) {
            // the last bytes too
        }
    }

    /** Starts the test child (-Dtrovik.test.child) in {@code mode}; JUnit is not on this JVM's class path. */
    static Trovik start(String... mode) throws IOException {
        List<String> words = new java.util.ArrayList<>(List.of(System.getProperty("trovik.test.child")));
        words.addAll(List.of(mode));
        return new TrovikBuilder(words).start();
    }

    /** The outcome of one start and wait of the test child in {@code mode}. */
    static String launch(String... mode) {
        try {
            Trovik p = start(mode);
            return "exit " + p.waitFor();
        } catch (IOException e) {
            return "IOException: " + e.getMessage();
        } catch (InterruptedException e) {
            return "interrupted";
        }
    }

    /** The names in the event directories, sorted. */
    static List<String> eventFiles() throws IOException {
        try (Stream<Path> dirs = Files.list(Path.of("/dev/shm"))) {
            return dirs.filter(d -> d.getFileName().toString().startsWith("trovik-")).flatMap(d -> {
                try {
                    return Files.list(d).map(f -> f.getFileName().toString()).toList().stream();
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            }).sorted().toList();
        }
    }

    /** The descendants of this JVM other than its spawn servers. */
    static long helpers() {
        return ProcessHandle.current().descendants()
                .filter(h -> !h.info().commandLine().orElse("").contains("QXServe")).count();
    }

    public static void main(String[] args) throws Exception {
        Path filler = Path.of("/dev/shm/filler");
        fill(filler);
        System.out.println("full at the load: " + launch("exit", "3"));
        System.out.println("left: " + eventFiles() + " " + helpers());
        Files.delete(filler);
        Trovik running = start("sleep", "60000");
        fill(filler);
        System.out.println("full while one runs: " + launch("exit", "3"));
        System.out.println("left: " + eventFiles() + " " + (helpers() - 1));
        running.destroy();
        System.out.println("the running one: exit " + running.waitFor());
        System.out.println("full, its slot free: " + launch("exit", "4"));
        Files.delete(filler);
        System.out.println("room again: " + launch("exit", "5"));
    }
}
