package velmar.utils.trovik;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.Supplier;

/**
 * The folders that the natives are extracted into, and the rules that keep them ours.
 *
 * <p>Other local users are adversaries: a folder that one of them can write, or that one of them owns, would let
 * them swap the library or the helper between our check and our use, and the helper runs with our rights (root's,
 * for a JVM of root). So on Linux:
 * <ul>
 * <li>Every folder on the way to a cache root is owned by this user or by root, and no other user can write it,
 * unless it is sticky and owned by root (as /tmp is), where others can add names but not rename or remove ours.
 * The cache root and everything below it are owned by this user. Symbolic links on the way are followed only when
 * this user or root owns them, and the folders they lead to are checked the same way. Once the chain holds, no
 * other user can change what a path below it names, so the files are checked and then loaded by path without a
 * race.</li>
 * <li>A folder that fails is refused with a message naming it. It is never chmod'ed into shape: a chmod by root
 * succeeds on another user's folder and leaves it theirs.</li>
 * <li>Root gets no exception.</li>
 * </ul>
 * POSIX ACLs need no look of their own: an entry that lets another user or group write raises the ACL mask, which
 * the mode shows as its group bits, and a group-writable folder is refused.
 *
 * <p>Layout of a cache root: {@code .lock}, taken by every JVM while it sets up or cleans the root; one folder per
 * version, target and content hash, each with an {@code .in-use} file that every JVM using the folder holds a
 * shared lock on for its whole life, so that a folder whose {@code .in-use} can be locked exclusively is unused and
 * may go. Temporaries are made only under the root's lock, so one found under it is a crash's leftover.
 *
 * <p>On Windows the folders lie in the user's profile, whose access rules they inherit; the owner and mode checks
 * are Linux's.
 *
 * <p>Threads: callers hold {@link #JVM_WIDE_LOCK} around every use of a root's lock (file locks are the JVM's,
 * not a class loader's, and a second one on the same file fails instead of waiting). Lock order: a class loader's
 * {@code NativeLibrary} lock, then {@link #JVM_WIDE_LOCK}, then a root's {@code .lock}. An in-use mark is taken
 * under all three and its shared lock never waits: the only exclusive holder is a cleaner, which tries it (never
 * waits) while it holds the lock of that same root.
 */
final class NativeCache {
    static final String LOCK_FILE = ".lock";
    static final String IN_USE_FILE = ".in-use";
    /** Between a folder's name and the random part of the own copy of a further class loader. */
    static final String COPY_MARK = ".loader-";
    /** Prefix of the fresh folders made under java.io.tmpdir. */
    static final String FRESH_PREFIX = "trovik-";
    /** The mark of a fresh folder, so that a cache root that someone named trovik-... is never taken for one. */
    static final String FRESH_MARK = ".fresh";

    /**
     * One monitor for the whole JVM, whatever the class loader: string literals are interned JVM-wide. Held around
     * every file lock of a cache root (see the class comment).
     */
    static final Object JVM_WIDE_LOCK = "velmar.utils.trovik.NativeCache: natives extraction";

    private static final int S_IFMT = 0170000;
    private static final int S_IFDIR = 0040000;
    private static final int S_IFLNK = 0120000;
    private static final int S_IFREG = 0100000;
    private static final int S_ISVTX = 01000;
    private static final int OTHERS_WRITE = 0022;
    private static final int MAX_LINKS = 40;

    // Plain sets: an EnumSet (which fromString makes) finds its enum's values by reflection at a cold JVM's start.
    private static final Set<PosixFilePermission> OWNER_ONLY = Set.of(PosixFilePermission.OWNER_READ,
            PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE);
    private static final Set<PosixFilePermission> OWNER_READ_WRITE = Set.of(PosixFilePermission.OWNER_READ,
            PosixFilePermission.OWNER_WRITE);

    private static volatile Integer uid; // this process's effective user id, read once

    /** A place that cannot be used; the message says which folder or file and why, in words. */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;

        Refused(String why) {
            super(why);
        }
    }

    private NativeCache() {
    }

    static boolean posix() {
        return !NativeLibrary.runningOnWindows();
    }

    // ---- who we are, and what a path is

    /** This process's effective user id, from /proc/self/status ("Uid: real effective saved fs"). */
    static int currentUid() throws Refused {
        Integer known = uid;
        if (known != null) {
            return known;
        }
        // Read as bytes through the stream that the JVM's own start has loaded; a Reader would load more classes.
        try (java.io.FileInputStream in = new java.io.FileInputStream("/proc/self/status")) {
            for (String line : new String(in.readAllBytes(), StandardCharsets.ISO_8859_1).split("\n")) {
                if (line.startsWith("Uid:")) {
                    known = Integer.valueOf(secondField(line.substring(4)));
                    uid = known;
                    return known;
                }
            }
        } catch (IOException | RuntimeException e) {
            throw new Refused("cannot tell this process's user id from /proc/self/status (" + e + ")");
        }
        throw new Refused("cannot tell this process's user id: /proc/self/status has no Uid line");
    }

    /**
     * The second of the blank-separated fields of {@code text} (split by hand: a regular expression would cost a
     * cold JVM milliseconds at every load of the natives).
     */
    static String secondField(String text) {
        int i = 0;
        for (int field = 0;; field++) {
            while (i < text.length() && Character.isWhitespace(text.charAt(i))) {
                i++;
            }
            int start = i;
            while (i < text.length() && !Character.isWhitespace(text.charAt(i))) {
                i++;
            }
            if (field == 1 || start == i) {
                return text.substring(start, i);
            }
        }
    }

    /** The mode (type bits included) and owner of {@code path} itself, a link not followed; null when missing. */
    static int[] modeAndOwner(Path path) throws Refused {
        try {
            Map<String, Object> a = Files.readAttributes(path, "unix:mode,uid", LinkOption.NOFOLLOW_LINKS);
            return new int[] {(Integer) a.get("mode"), (Integer) a.get("uid")};
        } catch (NoSuchFileException e) {
            return null;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
            throw new Refused("cannot read the owner and mode of " + path + " (" + e + ")");
        }
    }

    private static String octal(int mode) {
        return String.format("%04o", mode & 07777);
    }

    /**
     * Checks one folder of a chain. {@code ownOnly}: the folder must be this user's (the cache root and below);
     * otherwise root's will do too (the system folders above it).
     */
    static void checkFolder(Path dir, int[] modeOwner, boolean ownOnly) throws Refused {
        int me = currentUid();
        int mode = modeOwner[0];
        int owner = modeOwner[1];
        if ((mode & S_IFMT) != S_IFDIR) {
            throw new Refused(dir + " is not a directory");
        }
        if (owner != me && (ownOnly || owner != 0)) {
            throw new Refused(dir + " is owned by uid " + owner + ", not by this user (uid " + me + ")"
                    + (ownOnly ? "" : " or root"));
        }
        if ((mode & OTHERS_WRITE) != 0 && !((mode & S_ISVTX) != 0 && owner == 0 && !ownOnly)) {
            throw new Refused(dir + " can be written by other users (mode " + octal(mode) + ")");
        }
    }

    /**
     * The real path of {@code dir} after checking every folder from / down to it (see the class comment),
     * creating the missing ones for this user alone (mode 0700) when {@code create}. Links are followed by hand,
     * each one checked before its target is used. {@code own}: {@code dir} itself must be this user's (a cache
     * root); otherwise a system folder of root will do (java.io.tmpdir).
     */
    static Path verifiedDirectory(Path dir, boolean create, boolean own) throws Refused {
        Path absolute = dir.toAbsolutePath();
        if (!posix()) {
            try {
                Files.createDirectories(absolute);
                return absolute;
            } catch (IOException e) {
                throw new Refused("cannot create " + absolute + " (" + e + ")");
            }
        }
        Deque<String> pending = new ArrayDeque<>();
        for (Path name : absolute) {
            if (!name.toString().equals(".")) {
                pending.add(name.toString());
            }
        }
        Path root = absolute.getRoot();
        Path current = root;
        checkFolder(root, require(root), false);
        int links = 0;
        while (!pending.isEmpty()) {
            String name = pending.removeFirst();
            if (name.equals(".") || name.isEmpty()) {
                continue;
            }
            if (name.equals("..")) {
                current = current.getParent() == null ? root : current.getParent();
                continue;
            }
            Path next = current.resolve(name);
            int[] mo = modeAndOwner(next);
            if (mo == null && create) {
                mo = createPrivateDirectory(next);
            }
            if (mo == null) {
                throw new Refused(next + " does not exist");
            }
            if ((mo[0] & S_IFMT) == S_IFLNK) {
                int me = currentUid();
                if (mo[1] != me && mo[1] != 0) {
                    throw new Refused(next + " is a symbolic link owned by uid " + mo[1] + ", not by this user (uid "
                            + me + ") or root");
                }
                if (++links > MAX_LINKS) {
                    throw new Refused(absolute + " has too many levels of symbolic links");
                }
                Path target;
                try {
                    target = Files.readSymbolicLink(next);
                } catch (IOException e) {
                    throw new Refused("cannot read the symbolic link " + next + " (" + e + ")");
                }
                List<String> names = new ArrayList<>();
                for (Path part : target) {
                    names.add(part.toString());
                }
                for (int i = names.size() - 1; i >= 0; i--) {
                    pending.addFirst(names.get(i));
                }
                if (target.isAbsolute()) {
                    current = root;
                }
                continue;
            }
            checkFolder(next, mo, false);
            current = next;
        }
        checkFolder(current, require(current), own);
        return current;
    }

    private static int[] require(Path path) throws Refused {
        int[] mo = modeAndOwner(path);
        if (mo == null) {
            throw new Refused(path + " does not exist");
        }
        return mo;
    }

    /** Makes {@code dir} with mode 0700; an existing one (another JVM's, at the same moment) is simply read. */
    private static int[] createPrivateDirectory(Path dir) throws Refused {
        try {
            Files.createDirectory(dir, PosixFilePermissions.asFileAttribute(OWNER_ONLY));
        } catch (FileAlreadyExistsException raced) {
            // checked below like any existing folder
        } catch (IOException e) {
            throw new Refused("cannot create " + dir + " (" + e + ")");
        }
        return require(dir);
    }

    /** Makes or checks a folder right inside a verified folder: it must be this user's and private to them. */
    static void ownFolder(Path dir) throws Refused {
        if (!posix()) {
            try {
                Files.createDirectories(dir);
                return;
            } catch (IOException e) {
                throw new Refused("cannot create " + dir + " (" + e + ")");
            }
        }
        int[] mo = modeAndOwner(dir);
        if (mo == null) {
            mo = createPrivateDirectory(dir);
        }
        checkFolder(dir, mo, true);
    }

    /**
     * A new folder under {@code parent} (java.io.tmpdir), made for this JVM alone with an unpredictable name and
     * mode 0700, its whole chain checked.
     */
    static Path freshFolder(Path parent) throws Refused {
        Path base = verifiedDirectory(parent, false, false);
        try {
            Path fresh = newPrivateDirectory(base, FRESH_PREFIX);
            if (posix()) {
                checkFolder(fresh, require(fresh), true);
            }
            Files.createFile(fresh.resolve(FRESH_MARK));
            return fresh;
        } catch (IOException e) {
            throw new Refused("cannot create a folder in " + base + " (" + e + ")");
        }
    }

    // ---- files

    /** A new folder in {@code parent} with an unpredictable name after {@code prefix}, for this user alone. */
    static Path newPrivateDirectory(Path parent, String prefix) throws IOException {
        return posix() ? Files.createTempDirectory(parent, prefix, PosixFilePermissions.asFileAttribute(OWNER_ONLY))
                : Files.createTempDirectory(parent, prefix);
    }

    /** A new temporary "NAME.random.part" in {@code dir} with {@code mode}: the form the leftover sweep knows. */
    private static Path newTemporary(Path dir, String name, Set<PosixFilePermission> mode) throws IOException {
        return posix() ? Files.createTempFile(dir, name + ".", ".part", PosixFilePermissions.asFileAttribute(mode))
                : Files.createTempFile(dir, name + ".", ".part");
    }

    /** Whether {@code file} is a regular file of this user that no other user can write. */
    static boolean ownPrivateFile(Path file) throws Refused {
        if (!posix()) {
            return Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS);
        }
        int[] mo = modeAndOwner(file);
        return mo != null && (mo[0] & S_IFMT) == S_IFREG && mo[1] == currentUid() && (mo[0] & OTHERS_WRITE) == 0;
    }

    /**
     * Checks a file of an installed copy, which is used as it is: a regular file (not a link) of this user or
     * root that no other user can write.
     */
    static void checkInstalledFile(Path file) throws Refused {
        if (!posix()) {
            return;
        }
        int[] mo = require(file);
        int me = currentUid();
        if ((mo[0] & S_IFMT) != S_IFREG) {
            throw new Refused(file + " is not a regular file (name the folder that holds the files themselves)");
        }
        if (mo[1] != me && mo[1] != 0) {
            throw new Refused(file + " is owned by uid " + mo[1] + ", not by this user (uid " + me + ") or root");
        }
        if ((mo[0] & OTHERS_WRITE) != 0) {
            throw new Refused(file + " can be written by other users (mode " + octal(mo[0]) + ")");
        }
    }

    static boolean matches(Path file, String expectedHex) throws Refused {
        if (!ownPrivateFile(file)) {
            return false;
        }
        try {
            return NativeLibrary.hex(NativeLibrary.sha256(Files.readAllBytes(file))).equals(expectedHex);
        } catch (IOException e) {
            return false;
        }
    }

    /**
     * The identity of a file as the kernel keeps it: device, inode, size and change time (which no write, chmod
     * or rename can leave as it was, and which no user can set). Null where the file system does not give it.
     */
    static String identity(Path file) {
        if (!posix()) {
            return null;
        }
        try {
            Map<String, Object> a = Files.readAttributes(file, "unix:dev,ino,size,ctime", LinkOption.NOFOLLOW_LINKS);
            // The change time in nanoseconds, from its instant: FileTime.to(TimeUnit) would load the time units'
            // classes at a cold JVM's start.
            java.time.Instant ctime = ((java.nio.file.attribute.FileTime) a.get("ctime")).toInstant();
            return a.get("dev") + ":" + a.get("ino") + ":" + a.get("size") + ":"
                    + (ctime.getEpochSecond() * 1_000_000_000L + ctime.getNano());
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
            return null;
        }
    }

    /**
     * The record of a folder's verified files ({@value #SEAL_FILE}: lines "file digest identity"), so that a later
     * start checks a file it verified before by its identity instead of hashing it again. The folder and the chain
     * above it are ours alone, so only this user (or root) could change a file, and any change gives it a new
     * identity.
     */
    static final class Seal {
        private final Path dir;
        private final Map<String, String> lines = new java.util.TreeMap<>();
        private boolean changed;

        Seal(Path dir) {
            this.dir = dir;
            try {
                // Bytes split by hand, read through the stream that the JVM's own start has loaded: a Reader's
                // classes, or a channel's, would cost a cold JVM's start more than the record.
                byte[] record;
                try (java.io.FileInputStream in = new java.io.FileInputStream(dir.resolve(SEAL_FILE).toFile())) {
                    record = in.readAllBytes();
                }
                for (String line : new String(record, StandardCharsets.US_ASCII).split("\n")) {
                    int blank = line.indexOf(' ');
                    if (blank > 0) {
                        lines.put(line.substring(0, blank), line.substring(blank + 1));
                    }
                }
            } catch (IOException | RuntimeException e) {
                lines.clear(); // no record, or a broken one: every file is hashed
            }
        }

        boolean vouchesFor(String file, String digest, String identity) {
            return identity != null && (digest + " " + identity).equals(lines.get(file));
        }

        void record(String file, String digest, String identity) {
            if (identity != null && !(digest + " " + identity).equals(lines.get(file))) {
                lines.put(file, digest + " " + identity);
                changed = true;
            }
        }

        /** Writes the record when it changed, atomically. Caller holds the root's lock. */
        void save() throws Refused {
            if (!changed) {
                return;
            }
            StringBuilder text = new StringBuilder();
            for (Map.Entry<String, String> line : lines.entrySet()) {
                text.append(line.getKey()).append(' ').append(line.getValue()).append('\n');
            }
            Path temporary = null;
            try {
                temporary = newTemporary(dir, SEAL_FILE, OWNER_READ_WRITE);
                Files.write(temporary, text.toString().getBytes(StandardCharsets.US_ASCII));
                Files.move(temporary, dir.resolve(SEAL_FILE), StandardCopyOption.ATOMIC_MOVE,
                        StandardCopyOption.REPLACE_EXISTING);
                changed = false;
            } catch (IOException e) {
                throw new Refused("cannot write " + dir.resolve(SEAL_FILE) + " (" + e + ")");
            } finally {
                deleteQuietly(temporary);
            }
        }
    }

    static final String SEAL_FILE = ".verified";

    private static void deleteQuietly(Path file) {
        if (file != null) {
            try {
                Files.deleteIfExists(file);
            } catch (IOException ignored) {
                // a leftover is removed at the next start
            }
        }
    }

    /**
     * Makes {@code dir/file} the verified content: a file that is ours and private is kept when the seal vouches
     * for it or its digest matches; anything else is replaced by a fresh copy, written to a temporary file in the
     * same folder and moved into place atomically. Called under the root's lock, in a verified folder.
     *
     * @return how the file was found: "sealed", "verified" (hashed) or "extracted"
     */
    static String install(Path dir, String file, String expectedHex, Supplier<byte[]> content, Seal seal)
            throws Refused {
        Path destination = dir.resolve(file);
        if (ownPrivateFile(destination)) {
            String identity = identity(destination);
            if (seal.vouchesFor(file, expectedHex, identity)) {
                return "sealed";
            }
            if (matches(destination, expectedHex)) {
                seal.record(file, expectedHex, identity);
                return "verified";
            }
        }
        byte[] bytes = content.get();
        Path temporary = null;
        try {
            temporary = newTemporary(dir, "." + file, OWNER_ONLY);
            try (FileChannel out = FileChannel.open(temporary, StandardOpenOption.WRITE);
                    OutputStream stream = java.nio.channels.Channels.newOutputStream(out)) {
                stream.write(bytes);
                out.force(true);
            }
            if (!posix()) {
                temporary.toFile().setExecutable(true, true);
            }
            try {
                Files.move(temporary, destination, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                throw new Refused("the file system of " + dir + " cannot move files atomically");
            } catch (FileSystemException e) {
                // On Windows a loaded module cannot be replaced: fine when it already holds the same content.
                if (!matches(destination, expectedHex)) {
                    throw e;
                }
            }
        } catch (IOException e) {
            throw new Refused("cannot write " + destination + " (" + e + ")");
        } finally {
            deleteQuietly(temporary);
        }
        // What lies there now is what we wrote: no other user can change anything in this folder.
        if (!ownPrivateFile(destination)) {
            throw new Refused(destination + " is not the private file just written");
        }
        seal.record(file, expectedHex, identity(destination));
        return "extracted";
    }

    // ---- locks

    /** A file lock with its channel; closing releases both. */
    static final class Held implements AutoCloseable {
        final FileChannel channel;
        final FileLock lock;

        Held(FileChannel channel, FileLock lock) {
            this.channel = channel;
            this.lock = lock;
        }

        @Override
        public void close() {
            try {
                channel.close(); // releases the lock
            } catch (IOException ignored) {
                // nothing is left to release
            }
        }
    }

    private static FileChannel openLockFile(Path file) throws IOException {
        if (!posix()) {
            return FileChannel.open(file, StandardOpenOption.CREATE, StandardOpenOption.WRITE);
        }
        FileAttribute<Set<PosixFilePermission>> mode = PosixFilePermissions.asFileAttribute(OWNER_READ_WRITE);
        return FileChannel.open(file,
                Set.of(StandardOpenOption.CREATE, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS), mode);
    }

    /**
     * Takes the exclusive lock of a cache root, waiting for another JVM that holds it. {@code waitingNote} is
     * logged once when the lock is taken by someone else (null: nothing is). Caller holds {@link #JVM_WIDE_LOCK}.
     */
    static Held lockRoot(Path root, String waitingNote) throws Refused {
        Path file = root.resolve(LOCK_FILE);
        FileChannel channel = null;
        try {
            channel = openLockFile(file);
            FileLock lock = channel.tryLock();
            if (lock == null) {
                if (waitingNote != null) {
                    NativeLibrary.debug(waitingNote);
                }
                lock = channel.lock();
            }
            return new Held(channel, lock);
        } catch (IOException | OverlappingFileLockException e) {
            closeQuietly(channel);
            throw new Refused("cannot lock " + file + " (" + e + ")");
        }
    }

    /**
     * Marks {@code folder} as used by this JVM for the rest of its life: a shared lock on its {@code .in-use}.
     * Returns null when this JVM holds it already (another class loader). Caller holds the root's lock.
     */
    static Held markInUse(Path folder) throws Refused {
        Path file = folder.resolve(IN_USE_FILE);
        FileChannel channel = null;
        try {
            Set<java.nio.file.OpenOption> options = Set.of(StandardOpenOption.CREATE, StandardOpenOption.READ,
                    StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
            channel = posix() ? FileChannel.open(file, options, PosixFilePermissions.asFileAttribute(OWNER_READ_WRITE))
                    : FileChannel.open(file, StandardOpenOption.CREATE, StandardOpenOption.READ, StandardOpenOption.WRITE);
            return new Held(channel, channel.lock(0, Long.MAX_VALUE, true));
        } catch (OverlappingFileLockException alreadyOurs) {
            closeQuietly(channel);
            return null;
        } catch (IOException e) {
            closeQuietly(channel);
            throw new Refused("cannot lock " + file + " (" + e + ")");
        }
    }

    private static void closeQuietly(FileChannel channel) {
        if (channel != null) {
            try {
                channel.close();
            } catch (IOException ignored) {
                // nothing more to release
            }
        }
    }

    /** Whether no JVM uses {@code folder}: its {@code .in-use} exists and can be locked exclusively right now. */
    private static Held unusedFolder(Path folder) {
        Path file = folder.resolve(IN_USE_FILE);
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) {
            return null; // no marker: not a folder of ours, or one being made; left alone
        }
        FileChannel channel = null;
        try {
            channel = FileChannel.open(file, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
            FileLock lock = channel.tryLock();
            if (lock != null) {
                return new Held(channel, lock);
            }
        } catch (IOException | OverlappingFileLockException inUse) {
            // in use by this JVM or unreadable: left alone
        }
        closeQuietly(channel);
        return null;
    }

    // ---- cleaning

    /**
     * Removes every folder in {@code root} but {@code keep} whose {@code .in-use} shows that no JVM uses it: old
     * versions, and the copies of class loaders of JVMs that have ended. Caller holds the root's lock.
     *
     * @return the names removed
     */
    static List<String> removeUnused(Path root, String keep) throws Refused {
        List<String> removed = new ArrayList<>();
        for (Path entry : list(root)) {
            String name = entry.getFileName().toString();
            if (name.equals(keep) || name.equals(LOCK_FILE) || !ownDirectory(entry)) {
                continue;
            }
            try (Held unused = unusedFolder(entry)) {
                if (unused != null && removeTree(entry)) {
                    removed.add(name);
                }
            }
        }
        return removed;
    }

    /**
     * Removes the temporaries that a JVM killed in the middle of an extraction left in {@code folder}. Caller holds
     * the root's lock, under which alone temporaries are made, so every one found is a leftover.
     */
    static List<String> removeStaleTemporaries(Path folder) throws Refused {
        List<String> removed = new ArrayList<>();
        for (Path entry : list(folder)) {
            String name = entry.getFileName().toString();
            if (name.startsWith(".") && name.endsWith(".part")) {
                try {
                    Files.deleteIfExists(entry);
                    removed.add(name);
                } catch (IOException e) {
                    throw new Refused("cannot remove the leftover " + entry + " (" + e + ")");
                }
            }
        }
        return removed;
    }

    /**
     * Removes the fresh folders of this user under {@code parent} (java.io.tmpdir) that JVMs no longer use: ones
     * with the fresh mark, whose lock can be taken and whose every folder is unused. A fresh folder still being
     * set up holds its lock or has no folder yet, and is left alone. Caller holds {@link #JVM_WIDE_LOCK}.
     */
    static List<String> removeUnusedFresh(Path parent, Path keep) {
        List<String> removed = new ArrayList<>();
        List<Path> entries;
        try {
            entries = list(parent);
        } catch (Refused e) {
            return removed;
        }
        for (Path fresh : entries) {
            String name = fresh.getFileName().toString();
            if (!name.startsWith(FRESH_PREFIX) || fresh.equals(keep) || !ownDirectory(fresh)
                    || !Files.isRegularFile(fresh.resolve(FRESH_MARK), LinkOption.NOFOLLOW_LINKS)
                    || !Files.isRegularFile(fresh.resolve(LOCK_FILE), LinkOption.NOFOLLOW_LINKS)) {
                continue;
            }
            try (Held lock = tryLockRoot(fresh)) {
                if (lock == null) {
                    continue;
                }
                List<Path> folders = new ArrayList<>();
                for (Path entry : list(fresh)) {
                    String entryName = entry.getFileName().toString();
                    if (!entryName.equals(LOCK_FILE) && !entryName.equals(FRESH_MARK)) {
                        folders.add(entry);
                    }
                }
                if (folders.isEmpty()) {
                    continue;
                }
                boolean allUnused = true;
                List<Held> held = new ArrayList<>();
                for (Path folder : folders) {
                    Held unused = ownDirectory(folder) ? unusedFolder(folder) : null;
                    if (unused == null) {
                        allUnused = false;
                        break;
                    }
                    held.add(unused);
                }
                try {
                    if (allUnused && removeTree(fresh)) {
                        removed.add(name);
                    }
                } finally {
                    for (Held h : held) {
                        h.close();
                    }
                }
            } catch (Refused e) {
                // not ours to judge: left alone
            }
        }
        return removed;
    }

    private static Held tryLockRoot(Path root) {
        FileChannel channel = null;
        try {
            channel = FileChannel.open(root.resolve(LOCK_FILE), StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
            FileLock lock = channel.tryLock();
            if (lock != null) {
                return new Held(channel, lock);
            }
        } catch (IOException | OverlappingFileLockException e) {
            // held or unreadable
        }
        closeQuietly(channel);
        return null;
    }

    /** Whether {@code path} is a folder of this user, a link not followed. */
    private static boolean ownDirectory(Path path) {
        if (!posix()) {
            return Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS);
        }
        try {
            int[] mo = modeAndOwner(path);
            return mo != null && (mo[0] & S_IFMT) == S_IFDIR && mo[1] == currentUid();
        } catch (Refused e) {
            return false;
        }
    }

    private static List<Path> list(Path dir) throws Refused {
        List<Path> entries = new ArrayList<>();
        // The names through java.io.File, whose classes the JVM's own start has loaded: a directory stream's cost
        // a cold JVM a dozen more. The stream is asked only when that fails, for the system's reason.
        String[] names = dir.toFile().list();
        if (names != null) {
            for (String name : names) {
                try {
                    entries.add(dir.resolve(name));
                } catch (java.nio.file.InvalidPathException notOurs) {
                    // a name that the file-name encoding cannot hold: none of ours, left alone
                }
            }
            return entries;
        }
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(dir)) {
            for (Path entry : stream) {
                entries.add(entry);
            }
        } catch (IOException e) {
            throw new Refused("cannot list " + dir + " (" + e + ")");
        }
        return entries;
    }

    /** Removes a tree of ours, links not followed. On Windows a loaded module cannot go: then it stays. */
    private static boolean removeTree(Path top) {
        try {
            Files.walkFileTree(top, new SimpleFileVisitor<Path>() {
                @Override
                public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) throws IOException {
                    Files.delete(file);
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult postVisitDirectory(Path dir, IOException e) throws IOException {
                    if (e != null) {
                        throw e;
                    }
                    Files.delete(dir);
                    return FileVisitResult.CONTINUE;
                }
            });
            return true;
        } catch (IOException e) {
            return false;
        }
    }
}
