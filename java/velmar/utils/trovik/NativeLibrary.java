package velmar.utils.trovik;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.System.Logger.Level;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.CodeSource;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.function.Supplier;
import java.util.jar.JarFile;
import java.util.zip.ZipEntry;

/**
 * Finds and loads the native library, once per class loader.
 *
 * <p>Two sources, in this order:
 * <ol>
 * <li>The directory named by the system property {@value #LIBRARY_PATH_PROPERTY}: an installed copy of the library
 * and its console helper side by side, loaded from there as they are.</li>
 * <li>The natives packed into the jar, one resource folder per target under {@code velmar/utils/trovik/natives/},
 * described by the manifest {@code natives/SHA256SUMS} (lines "hex-digest, two blanks, target/file") and the
 * version in {@code natives/VERSION}. The running JVM's pair is extracted into a cache root: the folder named by
 * {@value #CACHE_DIR_PROPERTY}, or else the user's cache folder ({@link #cacheRoot}). When that root fails the
 * checks of {@link NativeCache}, cannot be written, or its files cannot be executed (a noexec mount), the pair goes
 * into a fresh private folder under {@code java.io.tmpdir} instead, which this JVM removes at its exit. Each
 * version, target and content hash has a folder of its own; every file is checked against its digest before it
 * is loaded or executed, and its identity (device, inode, size, change time) is then recorded in the folder's
 * seal, so that a later start checks an unchanged file without hashing it again. At each start the loader removes
 * the leftovers of crashed JVMs and the folders that no running JVM uses any more (old versions among them).</li>
 * </ol>
 * The console helper must lie next to the library: the library starts it from its own directory.
 *
 * <p>The JVM lets one class loader load a given library file. A further class loader of these classes gets a
 * copy of its own, in a folder of its own next to the first.
 *
 * <p>{@code -D}{@value #DEBUG_PROPERTY}{@code =true} logs each step through {@link System.Logger} (logger
 * "velmar.utils.trovik", level INFO); a refused cache folder is logged as a WARNING in any case.
 *
 * <p>Failures raise {@link UnsatisfiedLinkError} with a message that names what is missing or wrong (each place
 * tried, and why it failed; or what this system lacks); a later use raises the same message again.
 */
final class NativeLibrary {
    /** System property naming a directory that holds an installed library and its helper. */
    static final String LIBRARY_PATH_PROPERTY = "trovik.library.path";
    /** System property naming the cache root that the natives are extracted into. */
    static final String CACHE_DIR_PROPERTY = "trovik.cache.dir";
    /** System property that, when "true", logs what the loader did. */
    static final String DEBUG_PROPERTY = "trovik.debug";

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
    static final Target LINUX_AARCH64 = new Target("linux-aarch64", "libtrovik.so", "ombrix", false);
    static final Target WINDOWS_X86 = new Target("windows-x86", "trovik.dll", "ombrix.exe", true);
    static final Target WINDOWS_X86_64 = new Target("windows-x86_64", "trovik.dll", "ombrix.exe", true);

    /**
     * One file of a pair: its SHA-256 and where its content comes from when it must be written, asked only then:
     * bytes at hand, or the jar's resource {@code target/file}, checked against the digest as it is read.
     * (A class rather than lambdas: each lambda's first use costs a cold JVM a generated class.)
     */
    static final class Source implements Supplier<byte[]> {
        final String file;
        final String digest;
        private final byte[] known; // null: read from the jar
        private final String target;

        Source(String file, String digest, byte[] known, String target) {
            this.file = file;
            this.digest = digest;
            this.known = known;
            this.target = target;
        }

        @Override
        public byte[] get() {
            if (known != null) {
                return known;
            }
            byte[] content = readResources(RESOURCE_ROOT + target + "/" + file)[0];
            if (content == null) {
                throw new UnsatisfiedLinkError("trovik.jar is damaged: " + target + "/" + file
                        + " is listed but missing");
            }
            if (!hex(sha256(content)).equals(digest)) {
                throw new UnsatisfiedLinkError("trovik.jar is damaged: " + target + "/" + file
                        + " does not match its SHA-256");
            }
            return content;
        }
    }

    /** The loader's work, on the library's rights (see {@link #load}). */
    private static final class LocateAndLoad implements java.security.PrivilegedAction<Path> {
        @Override
        public Path run() {
            return locateAndLoad();
        }
    }

    private static final Object lock = new Object();
    private static Path loadedPath; // guarded by lock; null until the library is loaded
    private static String failure; // guarded by lock; the message of the first failed load
    /** Guarded by lock: the in-use marks of the folders this class loader loaded from, held for the JVM's life. */
    private static final List<NativeCache.Held> inUse = new ArrayList<>();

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
                // On the library's own rights: a caller under a SecurityManager needs none of the loader's.
                loadedPath = Privileged.run(new LocateAndLoad());
            } catch (UnsatisfiedLinkError | SecurityException e) {
                failure = e.getMessage();
                if (DEBUG) {
                    debug("failed: " + e.getMessage());
                }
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
        boolean x86 = arch.equals("x86") || (arch.length() == 4 && arch.charAt(0) == 'i' && arch.charAt(1) >= '3'
                && arch.charAt(1) <= '6' && arch.endsWith("86")); // i386 to i686, without a regular expression
        if (os.startsWith("windows")) {
            if (x86_64 && !model.equals("32")) {
                return WINDOWS_X86_64;
            }
            return x86 || x86_64 ? WINDOWS_X86 : null;
        }
        if (os.equals("linux") && !model.equals("32")) {
            if (x86_64) {
                return LINUX_X86_64;
            }
            if (arch.equals("aarch64")) {
                return LINUX_AARCH64;
            }
        }
        return null;
    }

    /** Read once, on the library's rights: a start asks it, and a caller under a SecurityManager may not. */
    private static final boolean WINDOWS = Privileged.property("os.name", "").toLowerCase(Locale.ROOT)
            .startsWith("windows");

    static boolean runningOnWindows() {
        return WINDOWS;
    }

    private static String platformText() {
        return System.getProperty("os.name") + " on " + System.getProperty("os.arch") + " ("
                + System.getProperty("sun.arch.data.model", "?") + "-bit JVM)";
    }

    // ---- logging

    /** Whether {@value #DEBUG_PROPERTY} is true; the callers of {@link #debug} ask it first, to make no text else. */
    static final boolean DEBUG = Boolean.parseBoolean(Privileged.property(DEBUG_PROPERTY, null));

    private static System.Logger logger() {
        return System.getLogger("velmar.utils.trovik");
    }

    /** Logs a step; called when {@link #DEBUG} is true. */
    static void debug(String text) {
        logger().log(Level.INFO, "trovik natives: " + text);
    }

    private static void warn(String text) {
        logger().log(Level.WARNING, "trovik natives: " + text);
    }

    // ---- finding the pair

    /** Finds the library, extracting it first when it comes from the jar, and loads it; returns its file. */
    private static Path locateAndLoad() {
        Target target = runningTarget();
        if (target != null && !target.windows) {
            String below = SystemFloor.checkRunningSystem();
            if (below != null) {
                throw new UnsatisfiedLinkError(below);
            }
        }
        String installed = System.getProperty(LIBRARY_PATH_PROPERTY);
        if (installed != null && !installed.isEmpty()) {
            if (target == null) {
                throw new UnsatisfiedLinkError("Trovik has no natives for " + platformText());
            }
            return fromInstalledDirectory(Paths.get(installed).toAbsolutePath(), target);
        }
        byte[][] texts = readResources(MANIFEST, VERSION); // one opening of the jar for both
        Map<String, String> manifest = parseManifest(texts[0]);
        if (target == null) {
            throw new UnsatisfiedLinkError("Trovik has no natives for " + platformText() + "; this jar carries "
                    + describeTargets(manifest));
        }
        return fromJar(target, manifest, texts[1]);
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
        Path library;
        try {
            // Loaded and executed as they are, so they must lie where no other user can change them.
            Path real = NativeCache.verifiedDirectory(dir, false, false);
            NativeCache.checkInstalledFile(real.resolve(target.helper));
            NativeCache.checkInstalledFile(real.resolve(target.library));
            library = real.resolve(target.library);
            if (loadFile(library)) {
                return library;
            }
        } catch (NativeCache.Refused e) {
            throw new UnsatisfiedLinkError("-D" + LIBRARY_PATH_PROPERTY + "=" + dir + ": " + e.getMessage());
        }
        // Another class loader has this file: a copy of the installed pair, in a fresh folder of our own.
        List<Source> pair = new ArrayList<>();
        for (String file : new String[] {target.helper, target.library}) {
            byte[] content = readInstalled(dir.resolve(file));
            pair.add(new Source(file, hex(sha256(content)), content, target.name));
        }
        Path tmp = Paths.get(System.getProperty("java.io.tmpdir"));
        try {
            return fromFreshFolder(tmp, "installed-" + target.name, target, pair);
        } catch (NativeCache.Refused e) {
            throw new UnsatisfiedLinkError(library + " is loaded by another class loader already, and a copy for this"
                    + " one cannot be made under java.io.tmpdir: " + e.getMessage());
        }
    }

    private static byte[] readInstalled(Path file) {
        try {
            return Files.readAllBytes(file);
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("cannot read " + file + " (" + e + ")");
        }
    }

    /** The manifest of the jar's natives, "target/file" to hex digest; empty when the jar carries none. */
    private static Map<String, String> parseManifest(byte[] text) {
        Map<String, String> digests = new LinkedHashMap<>();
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

    private static Path fromJar(Target target, Map<String, String> manifest, byte[] versionBytes) {
        String libraryKey = target.name + "/" + target.library;
        String helperKey = target.name + "/" + target.helper;
        if (!manifest.containsKey(libraryKey) || !manifest.containsKey(helperKey)) {
            throw new UnsatisfiedLinkError("This trovik.jar carries no natives for " + target.name + " (the JVM is "
                    + platformText() + "); it carries " + describeTargets(manifest)
                    + ". Repackage it with dist/" + target.name + "/ built, or set -D" + LIBRARY_PATH_PROPERTY
                    + "=DIR to load an installed copy.");
        }
        String version = versionBytes == null ? "0" : new String(versionBytes, StandardCharsets.UTF_8).trim();
        // The pair's content in the name, from the manifest's digests: no hashing at a start whose files are sealed
        // (the first use of MessageDigest alone costs a cold JVM tens of milliseconds).
        String contentHash = manifest.get(libraryKey).substring(0, 8) + manifest.get(helperKey).substring(0, 8);
        String folderName = version + "-" + target.name + "-" + contentHash;
        // The helper first: the library is the file whose presence says the pair is complete.
        List<Source> pair = List.of(new Source(target.helper, manifest.get(helperKey), null, target.name),
                new Source(target.library, manifest.get(libraryKey), null, target.name));

        List<String> tried = new ArrayList<>();
        String configured = System.getProperty(CACHE_DIR_PROPERTY);
        boolean named = configured != null && !configured.isEmpty();
        Path cache = named ? Paths.get(configured) : cacheRoot();
        String cacheLabel = named ? "-D" + CACHE_DIR_PROPERTY + "=" + cache : "the cache folder " + cache;
        try {
            return fromCacheRoot(cache, folderName, target, pair);
        } catch (NativeCache.Refused e) {
            tried.add(cacheLabel + ": " + e.getMessage());
            warn(cacheLabel + " refused: " + e.getMessage() + "; trying a fresh folder under java.io.tmpdir");
        }
        Path tmp = Paths.get(System.getProperty("java.io.tmpdir"));
        try {
            return fromFreshFolder(tmp, folderName, target, pair);
        } catch (NativeCache.Refused e) {
            tried.add("a fresh folder under java.io.tmpdir (" + tmp + "): " + e.getMessage());
        }
        StringBuilder text = new StringBuilder("Cannot set up the Trovik natives for " + target.name
                + ": every place failed:");
        for (int i = 0; i < tried.size(); i++) {
            text.append(i == 0 ? " " : "; ").append(i + 1).append(") ").append(tried.get(i));
        }
        throw new UnsatisfiedLinkError(text.toString());
    }

    /** Extracts into the persistent cache root {@code cache} and loads from there. */
    private static Path fromCacheRoot(Path cache, String folderName, Target target, List<Source> pair)
            throws NativeCache.Refused {
        Path root = NativeCache.verifiedDirectory(cache, true, true);
        Path folder = root.resolve(folderName);
        synchronized (NativeCache.JVM_WIDE_LOCK) {
            NativeCache.Held rootLock = lockRoot(root);
            try {
                List<String> removed = NativeCache.removeUnused(root, folderName);
                if (DEBUG && !removed.isEmpty()) {
                    debug("removed the unused folders " + removed + " from " + root);
                }
                setUp(folder, target, pair);
            } finally {
                rootLock.close();
            }
        }
        if (loadFile(folder.resolve(target.library))) {
            return folder.resolve(target.library);
        }
        return loadOwnCopy(root, folderName, target, pair);
    }

    /**
     * Extracts into a fresh folder of this JVM under {@code parent} and loads from there; the folder goes at the
     * JVM's exit, or at a later start when the JVM was killed.
     */
    private static Path fromFreshFolder(Path parent, String folderName, Target target, List<Source> pair)
            throws NativeCache.Refused {
        Path fresh = NativeCache.freshFolder(parent);
        Path folder = fresh.resolve(folderName);
        synchronized (NativeCache.JVM_WIDE_LOCK) {
            deleteOnExit(fresh, fresh.resolve(NativeCache.FRESH_MARK), fresh.resolve(NativeCache.LOCK_FILE));
            NativeCache.Held rootLock = lockRoot(fresh);
            try {
                deleteOnExit(folder, folder.resolve(NativeCache.IN_USE_FILE), folder.resolve(NativeCache.SEAL_FILE),
                        folder.resolve(target.helper), folder.resolve(target.library));
                setUp(folder, target, pair);
            } finally {
                rootLock.close();
            }
            List<String> removed = NativeCache.removeUnusedFresh(fresh.getParent(), fresh);
            if (DEBUG && !removed.isEmpty()) {
                debug("removed the unused fresh folders " + removed + " from " + fresh.getParent());
            }
        }
        if (DEBUG) {
            debug("using the fresh folder " + fresh);
        }
        if (loadFile(folder.resolve(target.library))) {
            return folder.resolve(target.library);
        }
        return loadOwnCopy(fresh, folderName, target, pair);
    }

    /**
     * This class loader's own copy of the pair, for when another class loader of this JVM has loaded the file
     * already: a new folder beside the first, gone at the JVM's exit (or, after a kill, at a later start).
     */
    private static Path loadOwnCopy(Path root, String folderName, Target target, List<Source> pair)
            throws NativeCache.Refused {
        Path copy;
        synchronized (NativeCache.JVM_WIDE_LOCK) {
            NativeCache.Held rootLock = lockRoot(root);
            try {
                try {
                    copy = NativeCache.newPrivateDirectory(root, folderName + NativeCache.COPY_MARK);
                } catch (IOException e) {
                    throw new NativeCache.Refused("cannot create a folder in " + root + " (" + e + ")");
                }
                deleteOnExit(copy, copy.resolve(NativeCache.IN_USE_FILE), copy.resolve(NativeCache.SEAL_FILE),
                        copy.resolve(target.helper), copy.resolve(target.library));
                setUp(copy, target, pair);
            } finally {
                rootLock.close();
            }
        }
        if (DEBUG) {
            debug("another class loader has the library loaded: this one uses its own copy in " + copy);
        }
        Path library = copy.resolve(target.library);
        if (!loadFile(library)) {
            throw new UnsatisfiedLinkError(library + ", a fresh copy, is said to be loaded by another class loader");
        }
        return library;
    }

    private static NativeCache.Held lockRoot(Path root) throws NativeCache.Refused {
        return NativeCache.lockRoot(root, DEBUG ? "waiting for another JVM that holds the lock of " + root : null);
    }

    /**
     * Makes {@code folder} hold the verified pair, marked as in use by this JVM, with the leftovers of crashed
     * extractions removed; the helper must be executable there. Caller holds the root's lock.
     */
    private static void setUp(Path folder, Target target, List<Source> pair) throws NativeCache.Refused {
        NativeCache.ownFolder(folder);
        NativeCache.Held mark = NativeCache.markInUse(folder);
        if (mark != null) {
            inUse.add(mark);
        }
        List<String> stale = NativeCache.removeStaleTemporaries(folder);
        if (DEBUG && !stale.isEmpty()) {
            debug("removed the leftovers " + stale + " of a crashed extraction from " + folder);
        }
        NativeCache.Seal seal = new NativeCache.Seal(folder);
        for (Source source : pair) {
            String how = NativeCache.install(folder, source.file, source.digest, source, seal);
            if (DEBUG) {
                debug(how + " " + folder.resolve(source.file));
            }
        }
        seal.save();
        if (!target.windows && !Files.isExecutable(folder.resolve(target.helper))) {
            throw new NativeCache.Refused(folder.resolve(target.helper) + " cannot be executed there (is the file"
                    + " system mounted noexec?)");
        }
    }

    private static void deleteOnExit(Path... paths) {
        for (Path path : paths) {
            path.toFile().deleteOnExit();
        }
    }

    /**
     * Loads {@code library} into this class loader. Returns false when another class loader has it loaded;
     * refuses the place when the file cannot be mapped for execution there; explains a system below the floor.
     */
    private static boolean loadFile(Path library) throws NativeCache.Refused {
        try {
            System.load(library.toString());
            if (DEBUG) {
                debug("loaded " + library);
            }
            return true;
        } catch (IllegalCallerException e) {
            // JDK 24 and later under --illegal-native-access=deny, or JDK 22 and later in a module layer that was
            // not granted native access: no place can help.
            UnsatisfiedLinkError denied = new UnsatisfiedLinkError("Trovik needs native access, which this JVM"
                    + " denies (" + e.getMessage() + "): start the JVM with " + nativeAccessFlag());
            denied.initCause(e);
            throw denied;
        } catch (UnsatisfiedLinkError e) {
            String message = String.valueOf(e.getMessage());
            if (message.contains("already loaded in another classloader")) {
                return false;
            }
            String below = runningOnWindows() ? null
                    : SystemFloor.explainLoadFailure(message, SystemFloor::glibcRelease);
            if (below != null) {
                UnsatisfiedLinkError explained = new UnsatisfiedLinkError(below);
                explained.initCause(e);
                throw explained;
            }
            if (message.contains("failed to map segment") || message.contains("Operation not permitted")) {
                throw new NativeCache.Refused(library + " cannot be mapped for execution there (" + message + ")");
            }
            throw e;
        }
    }

    /**
     * The JVM option that grants these classes native access: the module's name when they are loaded as the
     * module velmar.utils.trovik, ALL-UNNAMED on the class path.
     */
    static String nativeAccessFlag() {
        Module module = NativeLibrary.class.getModule();
        return "--enable-native-access=" + (module.isNamed() ? module.getName() : "ALL-UNNAMED");
    }

    /**
     * The user's cache root for Trovik: {@code $XDG_CACHE_HOME/trovik} or {@code ~/.cache/trovik} on Linux and
     * other Unix systems, {@code %LOCALAPPDATA%\trovik} on Windows.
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

    /**
     * The resources {@code names} beside these classes, each null when there is none. Read from the jar file that
     * holds these classes when they come from one: the class loader's way, a URL and its connection, costs a
     * cold JVM several milliseconds of classes at every start, while the jar is open already. The class loader is
     * asked otherwise (a folder of classes, a jar inside another, a run-time image), and for what the jar lacks.
     */
    private static byte[][] readResources(String... names) {
        byte[][] found = new byte[names.length][];
        File jar = ownJar();
        if (jar != null) {
            try (JarFile file = new JarFile(jar)) {
                for (int i = 0; i < names.length; i++) {
                    ZipEntry entry = file.getEntry(RESOURCE_PREFIX + names[i]);
                    if (entry != null) {
                        try (InputStream in = file.getInputStream(entry)) {
                            found[i] = in.readAllBytes();
                        }
                    }
                }
            } catch (IOException | SecurityException e) {
                // asked of the class loader below, which says what fails
            }
        }
        for (int i = 0; i < names.length; i++) {
            if (found[i] == null) {
                found[i] = loaderResource(names[i]);
            }
        }
        return found;
    }

    private static byte[] loaderResource(String name) {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(name)) {
            return in == null ? null : in.readAllBytes();
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("trovik.jar cannot be read: " + name + ": " + e);
        }
    }

    /** Where the resources of this package lie in a jar. */
    private static final String RESOURCE_PREFIX = "velmar/utils/trovik/";

    /** The local jar file that these classes were loaded from, or null when they were not loaded from one. */
    private static File ownJar() {
        try {
            CodeSource source = NativeLibrary.class.getProtectionDomain().getCodeSource();
            URL location = source == null ? null : source.getLocation();
            if (location == null || !"file".equals(location.getProtocol())) {
                return null;
            }
            File file = new File(location.toURI());
            return file.isFile() ? file : null;
        } catch (URISyntaxException | IllegalArgumentException | SecurityException e) {
            return null;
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
