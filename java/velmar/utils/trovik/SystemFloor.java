package velmar.utils.trovik;

import java.io.FileInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The oldest Linux system the natives run on, and one clear sentence for a system below it: glibc 2.17 and
 * kernel 3.10, the floor of the JDK's own Linux builds. musl (Alpine Linux) is no target.
 *
 * <p>The functions take the system's facts as text (the kernel release, the JVM's memory map, the message of a
 * failed load) so that each case can be checked with the texts another system would give.
 */
final class SystemFloor {
    static final String GLIBC_FLOOR = "2.17";
    static final int KERNEL_MAJOR = 3;
    static final int KERNEL_MINOR = 10;

    /**
     * The texts of a failed load, compiled only then: a regular expression costs a cold JVM milliseconds, which
     * the check at every start does without.
     */
    private static final class Texts {
        /** "version `GLIBC_2.34' not found (required by /x/libtrovik.so)", as glibc's dynamic loader words it. */
        static final Pattern MISSING_VERSION =
                Pattern.compile("(\\S+): version [`']((GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+))' not found");
        static final Pattern RELEASE = Pattern.compile("release version ([0-9]+\\.[0-9]+)");
    }

    private SystemFloor() {
    }

    /**
     * The sentence for a kernel below the floor, or null. {@code release} is uname's release ("os.version");
     * one that does not start with "major.minor" is given the benefit of the doubt.
     */
    static String kernelBelowFloor(String release) {
        String text = release == null ? "" : release;
        // "major.minor" at the start, as digits a dot digits.
        int dot = digitsEnd(text, 0);
        if (dot == 0 || dot > 9 || dot == text.length() || text.charAt(dot) != '.') {
            return null;
        }
        int minorEnd = digitsEnd(text, dot + 1);
        if (minorEnd == dot + 1 || minorEnd - dot > 10) {
            return null;
        }
        int major = Integer.parseInt(text.substring(0, dot));
        int minor = Integer.parseInt(text.substring(dot + 1, minorEnd));
        if (major > KERNEL_MAJOR || (major == KERNEL_MAJOR && minor >= KERNEL_MINOR)) {
            return null;
        }
        return "Trovik needs Linux " + KERNEL_MAJOR + "." + KERNEL_MINOR + " or later; this system runs Linux "
                + release + ".";
    }

    /** The index after the decimal digits of {@code text} from {@code from} on. */
    private static int digitsEnd(String text, int from) {
        int i = from;
        while (i < text.length() && text.charAt(i) >= '0' && text.charAt(i) <= '9') {
            i++;
        }
        return i;
    }

    /** The musl C library mapped into this JVM, read from the text of /proc/self/maps, or null when none is. */
    static String muslIn(String maps) {
        if (!maps.contains("musl")) {
            return null; // the common case, without a look at each of the JVM's several hundred mappings
        }
        for (String line : maps.split("\n")) {
            int slash = line.indexOf('/');
            if (slash < 0) {
                continue;
            }
            String path = line.substring(slash);
            String name = path.substring(path.lastIndexOf('/') + 1);
            if (name.startsWith("ld-musl-") || name.startsWith("libc.musl-")) {
                return path;
            }
        }
        return null;
    }

    static String muslSentence(String muslPath) {
        return "Trovik does not run on musl libc (Alpine Linux and the like): its Linux natives need glibc "
                + GLIBC_FLOOR + " or later, and this JVM runs on musl (" + muslPath + ").";
    }

    /**
     * Checks the running system before the library is loaded: null when it meets the floor, else the sentence.
     * Reads the kernel release and this JVM's memory map (a few hundred lines).
     */
    static String checkRunningSystem() {
        String kernel = kernelBelowFloor(System.getProperty("os.version"));
        if (kernel != null) {
            return kernel;
        }
        // Through the stream that the JVM's own start has loaded: a file channel's classes and their native
        // library would cost this check milliseconds of a cold JVM.
        try (FileInputStream in = new FileInputStream("/proc/self/maps")) {
            String musl = muslIn(new String(in.readAllBytes(), StandardCharsets.ISO_8859_1));
            return musl == null ? null : muslSentence(musl);
        } catch (IOException | SecurityException e) {
            return null; // no /proc: nothing to say before the load; a failed load is explained afterwards
        }
    }

    /**
     * Turns the message of a failed {@code System.load} into one sentence when the cause is a C or C++ library
     * older than the natives need; null for every other failure. {@code libraryVersion} gives the release of a
     * C library file (see {@link #glibcRelease}); it is asked only when the message names one.
     */
    static String explainLoadFailure(String message, java.util.function.Function<String, String> libraryVersion) {
        if (message == null) {
            return null;
        }
        Matcher m = Texts.MISSING_VERSION.matcher(message);
        if (!m.find()) {
            return null;
        }
        String file = m.group(1);
        String version = m.group(2);
        String family = m.group(3);
        if (family.equals("GLIBC")) {
            String found = libraryVersion.apply(file);
            return "Trovik needs glibc " + GLIBC_FLOOR + " or later (its natives ask " + file + " for " + version
                    + "); this system has " + (found == null ? "an older glibc" : "glibc " + found) + ".";
        }
        return "Trovik's natives need a C++ runtime with " + version + "; this system's " + file
                + " is older and lacks it.";
    }

    /** The release of a glibc file ("2.36"), read from the banner it carries, or null. */
    static String glibcRelease(String libcFile) {
        try {
            Matcher m = Texts.RELEASE.matcher(new String(Files.readAllBytes(Path.of(libcFile)), StandardCharsets.ISO_8859_1));
            return m.find() ? m.group(1) : null;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }
}
