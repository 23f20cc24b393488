package velmar.utils.trovik;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;

/**
 * Finds and loads the native library, once per class loader.
 *
 * <p>Two sources, in this order:
 * <ol>
 * <li>The directory named by the system property {@value #LIBRARY_PATH_PROPERTY}: an installed copy of the library
 * and its console helper side by side, loaded from there as they are.</li>
 * <li>The natives packed into the jar, one resource folder per target under {@code velmar/utils/trovik/natives/},
 * described by the manifest {@code natives/SHA256SUMS} (lines "hex-digest, two blanks, target/file") and the
 * version in {@code natives/VERSION}. The running JVM's pair is extracted into a per-user cache folder, one folder
 * per version, target and content hash, private to the user, and every file is checked against its digest before
 * it is used.</li>
 * </ol>
 * The console helper must lie next to the library: the library starts it from its own directory.
 *
 * <p>Failures raise {@link UnsatisfiedLinkError} with a message that names what is missing or wrong; a later use
 * raises the same message again.
 */
final class NativeLibrary {
    /** System property naming a directory that holds an installed library and its helper. */
    static final String LIBRARY_PATH_PROPERTY = "trovik.library.path";

    static final String RESOURCE_ROOT = "natives/";
    static final String MANIFEST = RESOURCE_ROOT + "SHA256SUMS";
    static final String VERSION = RESOURCE_ROOT + "VERSION";

    /** The file names of one target's pair. */
    static final class Target {
        final String name;
        final String library;
        final String helper;
        final boolean windows;

        Target(String name, String library, String helper, boolean windows) {
            this.name = name;
            this.library = library;
            this.helper = helper;
            this.windows = windows;
        }
    }

    static final Target LINUX_X86_64 = new Target("linux-x86_64", "libtrovik.so", "ombrix", false);
    static final Target WINDOWS_X86 = new Target("windows-x86", "trovik.dll", "ombrix.exe", true);
    static final Target WINDOWS_X86_64 = new Target("windows-x86_64", "trovik.dll", "ombrix.exe", true);

    private static final Object lock = new Object();
    private static Path loadedPath; // guarded by lock; null until the library is loaded
    private static String failure; // guarded by lock; the message of the first failed load

    private NativeLibrary() {
    }

    /** Loads the library unless it is loaded already. Called by the static initializers of the host classes. */
    static void load() {
        synchronized (lock) {
            if (loadedPath != null) {
                return;
            }
            if (failure != null) {
                throw new UnsatisfiedLinkError(failure);
            }
            try {
                Path library = locate();
                System.load(library.toString());
                loadedPath = library;
            } catch (UnsatisfiedLinkError | SecurityException e) {
                failure = e.getMessage();
                throw e;
            }
        }
    }

    /** The target of the running JVM, or null when Trovik has no natives for it. */
    static Target runningTarget() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        String model = System.getProperty("sun.arch.data.model", "");
        boolean x86_64 = arch.equals("amd64") || arch.equals("x86_64");
        boolean x86 = arch.equals("x86") || arch.matches("i[3-6]86");
        if (os.startsWith("windows")) {
            if (x86_64 && !model.equals("32")) {
                return WINDOWS_X86_64;
            }
            return x86 || x86_64 ? WINDOWS_X86 : null;
        }
        if (os.equals("linux") && x86_64 && !model.equals("32")) {
            return LINUX_X86_64;
        }
        return null;
    }

    static boolean runningOnWindows() {
        return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");
    }

    private static String platformText() {
        return System.getProperty("os.name") + " on " + System.getProperty("os.arch") + " ("
                + System.getProperty("sun.arch.data.model", "?") + "-bit JVM)";
    }

    /** The library file to load, extracted first when it comes from the jar. */
    private static Path locate() {
        Target target = runningTarget();
        String installed = System.getProperty(LIBRARY_PATH_PROPERTY);
        if (installed != null && !installed.isEmpty()) {
            if (target == null) {
                throw new UnsatisfiedLinkError("Trovik has no natives for " + platformText());
            }
            return fromInstalledDirectory(Paths.get(installed).toAbsolutePath(), target);
        }
        Map<String, String> manifest = readManifest();
        if (target == null) {
            throw new UnsatisfiedLinkError("Trovik has no natives for " + platformText() + "; this jar carries "
                    + describeTargets(manifest));
        }
        return fromJar(target, manifest);
    }

    private static Path fromInstalledDirectory(Path dir, Target target) {
        List<String> missing = new ArrayList<>();
        for (String file : new String[] {target.library, target.helper}) {
            if (!Files.isRegularFile(dir.resolve(file))) {
                missing.add(file);
            }
        }
        if (!missing.isEmpty()) {
            throw new UnsatisfiedLinkError("-D" + LIBRARY_PATH_PROPERTY + "=" + dir + ": " + String.join(" and ", missing)
                    + (missing.size() == 1 ? " is" : " are") + " missing there (" + target.name
                    + " needs " + target.library + " with " + target.helper + " beside it)");
        }
        if (!target.windows && !Files.isExecutable(dir.resolve(target.helper))) {
            throw new UnsatisfiedLinkError("-D" + LIBRARY_PATH_PROPERTY + "=" + dir + ": " + target.helper
                    + " is not executable");
        }
        return dir.resolve(target.library);
    }

    /** The manifest of the jar's natives, "target/file" to hex digest; empty when the jar carries none. */
    private static Map<String, String> readManifest() {
        Map<String, String> digests = new LinkedHashMap<>();
        byte[] text = readResource(MANIFEST);
        if (text == null) {
            return digests;
        }
        for (String line : new String(text, StandardCharsets.UTF_8).split("\n")) {
            line = line.trim();
            if (line.isEmpty()) {
                continue;
            }
            int blank = line.indexOf("  ");
            if (blank != 64) {
                throw new UnsatisfiedLinkError("trovik.jar is damaged: bad line in " + MANIFEST + ": " + line);
            }
            digests.put(line.substring(66), line.substring(0, 64));
        }
        return digests;
    }

    private static String describeTargets(Map<String, String> manifest) {
        Set<String> targets = new TreeSet<>();
        for (String path : manifest.keySet()) {
            targets.add(path.substring(0, path.indexOf('/')));
        }
        return targets.isEmpty() ? "no natives at all (set -D" + LIBRARY_PATH_PROPERTY + "=DIR to load an installed copy)"
                : "natives for " + String.join(", ", targets) + " only";
    }

    private static Path fromJar(Target target, Map<String, String> manifest) {
        String libraryKey = target.name + "/" + target.library;
        String helperKey = target.name + "/" + target.helper;
        if (!manifest.containsKey(libraryKey) || !manifest.containsKey(helperKey)) {
            throw new UnsatisfiedLinkError("This trovik.jar carries no natives for " + target.name + " (the JVM is "
                    + platformText() + "); it carries " + describeTargets(manifest)
                    + ". Repackage it with dist/" + target.name + "/ built, or set -D" + LIBRARY_PATH_PROPERTY
                    + "=DIR to load an installed copy.");
        }
        byte[] versionBytes = readResource(VERSION);
        String version = versionBytes == null ? "0" : new String(versionBytes, StandardCharsets.UTF_8).trim();
        String contentHash = hex(sha256((manifest.get(libraryKey) + manifest.get(helperKey))
                .getBytes(StandardCharsets.US_ASCII))).substring(0, 16);
        Path dir = cacheRoot().resolve(version + "-" + target.name + "-" + contentHash);
        try {
            makePrivateDirectory(dir.getParent());
            makePrivateDirectory(dir);
            install(dir, target.name, target.helper, manifest.get(helperKey));
            install(dir, target.name, target.library, manifest.get(libraryKey));
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("Cannot extract the Trovik natives into " + dir + ": " + e);
        }
        return dir.resolve(target.library);
    }

    /**
     * The user's cache folder for Trovik: {@code $XDG_CACHE_HOME/trovik} or {@code ~/.cache/trovik} on Linux and
     * other Unix systems, {@code %LOCALAPPDATA%\trovik} on Windows. Never a shared temporary folder: the helper
     * is executed from there, and a folder that others can write would let them plant one.
     */
    static Path cacheRoot() {
        String home = System.getProperty("user.home");
        if (runningOnWindows()) {
            String local = System.getenv("LOCALAPPDATA");
            Path base = local != null && !local.isEmpty() ? Paths.get(local) : Paths.get(home, "AppData", "Local");
            return base.resolve("trovik");
        }
        String xdg = System.getenv("XDG_CACHE_HOME");
        Path base = xdg != null && xdg.startsWith("/") ? Paths.get(xdg) : Paths.get(home, ".cache");
        return base.resolve("trovik");
    }

    private static boolean posix() {
        return !runningOnWindows();
    }

    private static final Set<PosixFilePermission> OWNER_ONLY_DIR = PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> OWNER_ONLY_FILE = PosixFilePermissions.fromString("rwx------");

    /**
     * Creates {@code dir} for the user alone, or makes an existing one so. On POSIX systems a symbolic link is
     * refused, and so is a folder that the user does not own (the change of its mode then fails). On Windows the
     * folder lies in the user's own profile, whose access rules it inherits.
     */
    private static void makePrivateDirectory(Path dir) throws IOException {
        if (!posix()) {
            Files.createDirectories(dir);
            return;
        }
        FileAttribute<Set<PosixFilePermission>> mode = PosixFilePermissions.asFileAttribute(OWNER_ONLY_DIR);
        if (!Files.exists(dir, LinkOption.NOFOLLOW_LINKS)) {
            Files.createDirectories(dir.getParent());
            try {
                Files.createDirectory(dir, mode);
            } catch (java.nio.file.FileAlreadyExistsException raced) {
                // Another JVM made it at the same moment; it is checked below like any existing folder.
            }
        }
        if (Files.isSymbolicLink(dir) || !Files.isDirectory(dir, LinkOption.NOFOLLOW_LINKS)) {
            throw new IOException(dir + " is not a plain directory");
        }
        if (!Files.getPosixFilePermissions(dir, LinkOption.NOFOLLOW_LINKS).equals(OWNER_ONLY_DIR)) {
            try {
                Files.setPosixFilePermissions(dir, OWNER_ONLY_DIR);
            } catch (FileSystemException e) {
                throw new IOException(dir + " is not private to this user and cannot be made so (" + e + ")");
            }
        }
    }

    /**
     * Makes {@code dir/file} the resource's verified content: an existing file whose digest matches is kept;
     * otherwise the resource is checked, written to a private temporary file in the same folder and moved into
     * place atomically, so that a JVM starting at the same moment sees either no file or the whole file.
     */
    private static void install(Path dir, String target, String file, String expected) throws IOException {
        Path destination = dir.resolve(file);
        if (matches(destination, expected)) {
            return;
        }
        byte[] content = readResource(RESOURCE_ROOT + target + "/" + file);
        if (content == null) {
            throw new IOException("trovik.jar is damaged: " + target + "/" + file + " is listed but missing");
        }
        if (!hex(sha256(content)).equals(expected)) {
            throw new IOException("trovik.jar is damaged: " + target + "/" + file + " does not match its SHA-256");
        }
        Path temporary = posix()
                ? Files.createTempFile(dir, "." + file + ".", ".part", PosixFilePermissions.asFileAttribute(OWNER_ONLY_FILE))
                : Files.createTempFile(dir, "." + file + ".", ".part");
        try {
            try (OutputStream out = Files.newOutputStream(temporary)) {
                out.write(content);
            }
            if (!posix()) {
                temporary.toFile().setExecutable(true, true);
            }
            try {
                Files.move(temporary, destination, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                throw new IOException("the file system of " + dir + " cannot move files atomically", e);
            } catch (FileSystemException e) {
                // On Windows a loaded module cannot be replaced: fine when another JVM has just put the same file.
                if (!matches(destination, expected)) {
                    throw e;
                }
            }
        } finally {
            Files.deleteIfExists(temporary);
        }
        if (!matches(destination, expected)) {
            throw new IOException(destination + " changed while it was being installed");
        }
    }

    private static boolean matches(Path file, String expectedHex) throws IOException {
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) {
            return false;
        }
        return hex(sha256(Files.readAllBytes(file))).equals(expectedHex);
    }

    private static byte[] readResource(String name) {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(name)) {
            return in == null ? null : in.readAllBytes();
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("trovik.jar cannot be read: " + name + ": " + e);
        }
    }

    static byte[] sha256(byte[] data) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(data);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("SHA-256 is part of every Java platform", e);
        }
    }

    static String hex(byte[] bytes) {
        StringBuilder s = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) {
            s.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
        }
        return s.toString();
    }

    /** The library file that was loaded, for messages and tests; null before a load. */
    static Path loadedLibrary() {
        synchronized (lock) {
            return loadedPath;
        }
    }
}
