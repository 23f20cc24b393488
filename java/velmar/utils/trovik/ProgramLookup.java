package velmar.utils.trovik;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;

/**
 * Linux: the program of a start found the way the JDK's {@code ProcessBuilder} finds it, before the launch, so
 * that a program that cannot run fails with the JDK's reason ("error=2, No such file or directory") rather than
 * with the helper's "Launching failed".
 *
 * <ul>
 * <li>The working directory is checked first, as the JDK's child changes into it before it looks for the
 * program: missing (error=2), not a directory (error=20), not searchable (error=13).</li>
 * <li>A program with a '/' is that path, relative ones against the working directory.</li>
 * <li>A program without '/' is searched in the JVM's {@code PATH} (":/bin:/usr/bin" when it is unset), not in
 * the command's environment; an empty entry is the working directory, a relative entry lies below it. A folder
 * that lacks the program, is no folder or loops is passed over; a file that is found but may not run is
 * remembered (error=13) and the search goes on; any other failure ends it.</li>
 * <li>A directory, a device or a file without the right to execute it is "error=13, Permission denied", as
 * {@code execve} says.</li>
 * </ul>
 * The result is the program's absolute path, which then stands in the command line in place of the word: the
 * helper runs exactly that file. So the command's {@code argv[0]} is that path (the JDK keeps the word there).
 * A check that cannot tell (an error the file system reports in a way not listed here, or a name that the JVM's
 * file-name encoding cannot hold, as a non-ASCII name under a C locale) lets the launch decide: the word then goes
 * to the helper as it stands, and the helper finds it by the PATH of the command's environment.
 */
final class ProgramLookup {
    static final int ENOENT = 2;
    static final int EACCES = 13;
    static final int ENOTDIR = 20;
    static final int ENAMETOOLONG = 36;
    static final int ELOOP = 40;

    /** What the JDK's child uses when the JVM has no PATH. */
    private static final String DEFAULT_PATH = ":/bin:/usr/bin";

    private ProgramLookup() {
    }

    /** The failure of a lookup, as the JDK words it: {@code error=N, text}. */
    static IOException failure(int errno) {
        return failure(errno, text(errno));
    }

    /** The JDK 25 form of the reason: "Exec failed, error: N (text) ". */
    private static final boolean EXEC_FAILED_FORM = Runtime.version().feature() >= 25;

    /**
     * A failure with the system's error code and its text, as the JDK that runs words it: on Linux
     * {@code error=N, text} (from JDK 25 on {@code Exec failed, error: N (text) }, with its blank at the end), on
     * Windows {@code CreateProcess error=N, text}.
     */
    static IOException failure(int code, String systemText) {
        String text = systemText == null ? "" : systemText.replaceAll("[\\r\\n]+$", "");
        if (NativeLibrary.runningOnWindows()) {
            return new IOException("CreateProcess error=" + code + ", " + text);
        }
        if (EXEC_FAILED_FORM) {
            return new IOException("Exec failed, error: " + code + " (" + text + ") ");
        }
        return new IOException("error=" + code + ", " + text);
    }

    /** glibc's texts for the codes that a lookup gives. */
    static String text(int errno) {
        switch (errno) {
            case ENOENT:
                return "No such file or directory";
            case EACCES:
                return "Permission denied";
            case ENOTDIR:
                return "Not a directory";
            case ENAMETOOLONG:
                return "File name too long";
            case ELOOP:
                return "Too many levels of symbolic links";
            default:
                return "Unknown error " + errno;
        }
    }

    /**
     * The absolute path of the program that a start of {@code program} in {@code dir} runs.
     *
     * @param program the first command word, as given
     * @param dir     the working directory, or null for the JVM's
     * @param path    the search path, the JVM's {@code PATH} (null when unset)
     * @throws IOException {@code error=N, text} when the directory or the program is not usable
     */
    static String resolve(String program, String dir, String path) throws IOException {
        try {
            return find(program, dir, path);
        } catch (InvalidPathException e) {
            // A name that the JVM's file-name encoding cannot hold (a C locale and a non-ASCII name): the
            // library's launch takes the word as it stands and decides.
            return program;
        }
    }

    private static String find(String program, String dir, String path) throws IOException {
        if (dir != null && dir.isEmpty()) {
            throw failure(ENOENT); // chdir(""), as the JDK's child does it
        }
        Path base = Paths.get(dir == null ? "" : dir).toAbsolutePath();
        if (dir != null) {
            int error = checkDirectory(base);
            if (error != 0) {
                throw failure(error);
            }
        }
        if (program.isEmpty()) {
            throw failure(ENOENT);
        }
        if (program.indexOf('/') >= 0) {
            Path file = base.resolve(program);
            int error = checkProgram(file);
            if (error != 0) {
                throw failure(error);
            }
            return file.toString();
        }
        int remembered = ENOENT;
        for (String folder : (path == null ? DEFAULT_PATH : path).split(":", -1)) {
            Path file = base.resolve(folder.isEmpty() ? program : folder + "/" + program);
            int error = checkProgram(file);
            switch (error) {
                case 0:
                    return file.toString();
                case EACCES:
                    remembered = EACCES;
                    break;
                case ENOENT:
                case ENOTDIR:
                case ELOOP:
                    break;
                default:
                    throw failure(error);
            }
        }
        throw failure(remembered);
    }

    /** 0 when {@code execve} would run the file, else its error; 0 also when the check cannot tell. */
    static int checkProgram(Path file) {
        BasicFileAttributes attributes;
        try {
            attributes = Files.readAttributes(file, BasicFileAttributes.class);
        } catch (IOException e) {
            return errorOf(e);
        }
        if (!attributes.isRegularFile()) {
            return EACCES;
        }
        return Files.isExecutable(file) ? 0 : EACCES;
    }

    /** 0 when {@code chdir} would enter the folder, else its error; 0 also when the check cannot tell. */
    static int checkDirectory(Path dir) {
        BasicFileAttributes attributes;
        try {
            attributes = Files.readAttributes(dir, BasicFileAttributes.class);
        } catch (IOException e) {
            return errorOf(e);
        }
        if (!attributes.isDirectory()) {
            return ENOTDIR;
        }
        return Files.isExecutable(dir) ? 0 : EACCES;
    }

    /** The error number behind the file system's exception; 0 when it is none of those a lookup tells. */
    private static int errorOf(IOException e) {
        if (e instanceof NoSuchFileException) {
            return ENOENT;
        }
        if (e instanceof AccessDeniedException) {
            return EACCES;
        }
        String reason = e instanceof FileSystemException ? ((FileSystemException) e).getReason() : null;
        if (reason == null) {
            return 0;
        }
        for (int errno : new int[] {ENOTDIR, ENAMETOOLONG, ELOOP}) {
            if (reason.startsWith(text(errno))) {
                return errno;
            }
        }
        return 0;
    }
}
