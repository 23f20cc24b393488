package velmar.utils.trovik;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The sentences for a system below the floor, from the texts such systems give. */
class SystemFloorTest {
    @ParameterizedTest
    @CsvSource(delimiter = '|', nullValues = "-", value = {
        "2.6.32-754.el6.x86_64 | Trovik needs Linux 3.10 or later; this system runs Linux 2.6.32-754.el6.x86_64.",
        "3.9.11                | Trovik needs Linux 3.10 or later; this system runs Linux 3.9.11.",
        "3.10.0-1160.el7.x86_64 | -",
        "4.18.0-513.el8.x86_64 | -",
        "6.1.0-18-amd64        | -",
        "10.0                  | -",
        "unknown               | -",
        "2.x                   | -",
    })
    void kernelFloor(String release, String sentence) {
        assertEquals(sentence, SystemFloor.kernelBelowFloor(release));
    }

    @Test
    void muslIsNamedFromTheMemoryMap() {
        String glibcMaps = String.join("\n",
                "55d0c2a00000-55d0c2a01000 r--p 00000000 08:01 131 /usr/lib/jvm/java-17/bin/java",
                "7f3a1c000000-7f3a1c028000 r--p 00000000 08:01 262 /usr/lib/x86_64-linux-gnu/libc.so.6",
                "7f3a1c200000-7f3a1c22a000 r--p 00000000 08:01 263 /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                "7ffd4a1e0000-7ffd4a201000 rw-p 00000000 00:00 0 [stack]");
        assertNull(SystemFloor.muslIn(glibcMaps));
        String alpine = String.join("\n",
                "5581a7c00000-5581a7c01000 r--p 00000000 00:2f 4 /usr/lib/jvm/java-17-openjdk/bin/java",
                "7f8e2a400000-7f8e2a414000 r--p 00000000 00:2f 9 /lib/ld-musl-x86_64.so.1");
        assertEquals("/lib/ld-musl-x86_64.so.1", SystemFloor.muslIn(alpine));
        assertEquals("/usr/lib/libc.musl-x86_64.so.1",
                SystemFloor.muslIn("7f00-7f01 r-xp 00000000 00:2f 9 /usr/lib/libc.musl-x86_64.so.1"));
        assertEquals("Trovik does not run on musl libc (Alpine Linux and the like): its Linux natives need glibc 2.17"
                + " or later, and this JVM runs on musl (/lib/ld-musl-x86_64.so.1).",
                SystemFloor.muslSentence("/lib/ld-musl-x86_64.so.1"));
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', nullValues = "-", value = {
        // glibc's own wording of a missing symbol version, on a CentOS 6 (glibc 2.12)
        "/c/libtrovik.so: /lib64/libc.so.6: version `GLIBC_2.17' not found (required by /c/libtrovik.so) | 2.12"
            + " | Trovik needs glibc 2.17 or later (its natives ask /lib64/libc.so.6 for GLIBC_2.17); this system has"
            + " glibc 2.12.",
        "/c/libtrovik.so: /lib64/libc.so.6: version `GLIBC_2.34' not found (required by /c/libtrovik.so) | -"
            + " | Trovik needs glibc 2.17 or later (its natives ask /lib64/libc.so.6 for GLIBC_2.34); this system has"
            + " an older glibc.",
        "/c/libtrovik.so: /lib64/libstdc++.so.6: version `GLIBCXX_3.4.29' not found (required by /c/libtrovik.so)"
            + " | - | Trovik's natives need a C++ runtime with GLIBCXX_3.4.29; this system's /lib64/libstdc++.so.6 is"
            + " older and lacks it.",
        "/c/libtrovik.so: libc.so.6: cannot open shared object file: No such file or directory | - | -",
        "Can't load library: /c/libtrovik.so | - | -",
    })
    void loadFailureBelowTheFloor(String message, String found, String sentence) {
        assertEquals(sentence, SystemFloor.explainLoadFailure(message, file -> {
            assertEquals("/lib64/libc.so.6", file, "the release asked of the library named");
            return found;
        }));
    }

    @Test
    void thisMachineMeetsTheFloorAndItsGlibcReleaseIsRead() throws Exception {
        assertNull(SystemFloor.checkRunningSystem());
        String maps = new String(Files.readAllBytes(Path.of("/proc/self/maps")), StandardCharsets.ISO_8859_1);
        String libc = maps.lines().map(l -> l.substring(l.indexOf('/') < 0 ? l.length() : l.indexOf('/')))
                .filter(p -> p.endsWith("/libc.so.6")).findFirst().orElseThrow();
        String release = SystemFloor.glibcRelease(libc);
        assertTrue(release != null && release.matches("2\\.[0-9]+") && Integer.parseInt(release.substring(2)) >= 17,
                libc + " gave " + release);
        assertNull(SystemFloor.glibcRelease("/nonexistent/libc.so.6"));
    }
}
