package velmar.utils.trovik;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Linux: the program of a start found the way the JDK's {@code ProcessBuilder} finds it, before the launch, so
 * that a program that cannot run fails with the JDK's reason ("error=2, No such file or directory") rather than
 * with the helper's "Launching failed".
 *
 * <ul>
 * <li>The working directory is checked first, as the JDK's child changes into it before it looks for the
 * program: missing (error=2), not a directory (error=20), not searchable (error=13).</li>
 * <li>A program with a '/' is that path, relative ones against the working directory.</li>
 * <li>A program with a trailing '/' names a directory: a directory is error=13, anything else error=20, as
 * {@code execve} says (the JVM's paths drop that slash, so it is looked at before them).</li>
 * <li>A program without '/' is searched in the JVM's {@code PATH}, not in the command's environment; an empty
 * entry is the working directory, a relative entry lies below it. When the JVM has no {@code PATH}, the JDK
 * searches ":/bin:/usr/bin" (the working directory first) for a start with an environment of its own and
 * "/bin:/usr/bin" (the search of glibc's {@code execvp}) for one that inherits the JVM's. A folder that lacks the
 * program, is no folder or loops is passed over; a file that is found but may not run is remembered (error=13)
 * and the search goes on; any other failure ends it.</li>
 * <li>A directory, a device or a file without the right to execute it is "error=13, Permission denied", as
 * {@code execve} says.</li>
 * <li>A script ({@code #!}) runs only when its interpreter does: a missing interpreter is error=2 and one that
 * may not run error=13, as {@code execve} says of the script itself, so the search passes over such a script to a
 * later one of the same name, as the JDK's does. An interpreter that is a script is checked the same way.</li>
 * </ul>
 * The text is the running JDK's form ({@link #jdkReason}): "error=2, No such file or directory" before JDK 25,
 * "Exec failed, error: 2 (No such file or directory) " (with its closing blank) from JDK 25 on.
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

    /** What the JDK's child searches when the JVM has no PATH and the start has an environment of its own. */
    private static final String DEFAULT_PATH = ":/bin:/usr/bin";
    /** What glibc's execvp searches without a PATH: the JDK's child for a start that inherits the environment. */
    private static final String EXECVP_DEFAULT_PATH = "/bin:/usr/bin";
    /** The bytes of a script's first line that the kernel reads for its interpreter. */
    private static final int SCRIPT_HEADER = 256;
    /** How many interpreters in a row the lookup follows; a longer chain is left to the launch to judge. */
    private static final int INTERPRETER_DEPTH = 4;

    private ProgramLookup() {
    }

    /** The failure of a lookup, in the running JDK's words. */
    static IOException failure(int errno) {
        return failure(errno, text(errno));
    }

    /** The JDK 25 form of the reason: "Exec failed, error: N (text) ". */
    private static final boolean EXEC_FAILED_FORM = Runtime.version().feature() >= 25;

    /**
     * The reason that the running JDK gives on Linux for a start whose program or directory failed with
     * {@code errno}: {@code error=N, text} as JDK 17 words it, {@code Exec failed, error: N (text) } as JDK 25
     * does; the releases between are taken to word it as 17 does.
     */
    static String jdkReason(int errno, String text) {
        if (EXEC_FAILED_FORM) {
            return "Exec failed, error: " + errno + " (" + text + ") ";
        }
        return "error=" + errno + ", " + text;
    }

    /**
     * A failure with the system's error code and its text, as the JDK that runs words it: on Linux
     * {@link #jdkReason}, on Windows {@code CreateProcess error=N, text}.
     */
    static IOException failure(int code, String systemText) {
        String text = systemText == null ? "" : withoutLineEnd(systemText);
        if (NativeLibrary.runningOnWindows()) {
            return new IOException("CreateProcess error=" + code + ", " + text);
        }
        return new IOException(jdkReason(code, text));
    }

    /**
     * The text without its line ends (the system's texts on Windows end with one); a closing blank stays, since
     * the JDK 25 form of a failed start ends with one.
     */
    static String withoutLineEnd(String text) {
        int end = text.length();
        while (end > 0 && (text.charAt(end - 1) == '\r' || text.charAt(end - 1) == '\n')) {
            end--;
        }
        return text.substring(0, end);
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
     * @param program        the first command word, as given
     * @param dir            the working directory, or null for the JVM's
     * @param path           the search path, the JVM's {@code PATH} (null when unset)
     * @param ownEnvironment whether the start has an environment of its own (which picks the search without a
     *                       {@code PATH})
     * @throws IOException {@code error=N, text} when the directory or the program is not usable
     */
    static String resolve(String program, String dir, String path, boolean ownEnvironment) throws IOException {
        if (path == null) {
            path = ownEnvironment ? DEFAULT_PATH : EXECVP_DEFAULT_PATH;
        }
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
            int error = program.endsWith("/") ? checkDirectoryName(file) : checkProgram(file, base);
            if (error != 0) {
                throw failure(error);
            }
            return file.toString();
        }
        int remembered = ENOENT;
        for (String folder : path.split(":", -1)) {
            Path file = base.resolve(folder.isEmpty() ? program : folder + "/" + program);
            int error = checkProgram(file, base);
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

    /**
     * 0 when {@code execve} would run the file, else its error; 0 also when the check cannot tell. A relative
     * interpreter of a script lies below {@code base}, the command's working directory.
     */
    static int checkProgram(Path file, Path base) {
        for (int depth = 0; ; depth++) {
            BasicFileAttributes attributes;
            try {
                attributes = Files.readAttributes(file, BasicFileAttributes.class);
            } catch (IOException e) {
                return errorOf(e);
            }
            if (!attributes.isRegularFile() || !Files.isExecutable(file)) {
                return EACCES;
            }
            String interpreter = interpreterOf(file, attributes);
            if (interpreter == null) {
                return 0;
            }
            if (depth == INTERPRETER_DEPTH) {
                return 0; // the kernel ends such a chain at a depth of its own (ELOOP): the launch tells
            }
            file = base.resolve(interpreter);
        }
    }

    /**
     * What {@link #readInterpreter} found in the files read lately, by path: a start of the same program does not
     * read it again while its identity, size and modification time stay. Cleared when full.
     */
    private static final Map<Path, Header> HEADERS = new ConcurrentHashMap<>();
    private static final int HEADERS_KEPT = 64;

    /** The interpreter of a file (null: none), and the attributes of the file when it was read. */
    private static final class Header {
        final Object fileKey;
        final FileTime modified;
        final long size;
        final String interpreter;

        Header(BasicFileAttributes attributes, String interpreter) {
            fileKey = attributes.fileKey();
            modified = attributes.lastModifiedTime();
            size = attributes.size();
            this.interpreter = interpreter;
        }

        boolean describes(BasicFileAttributes attributes) {
            return fileKey != null && fileKey.equals(attributes.fileKey())
                    && modified.equals(attributes.lastModifiedTime()) && size == attributes.size();
        }
    }

    /** The interpreter of {@code file}, whose attributes were just read: from {@link #HEADERS}, or read. */
    private static String interpreterOf(Path file, BasicFileAttributes attributes) {
        Header known = HEADERS.get(file);
        if (known != null && known.describes(attributes)) {
            return known.interpreter;
        }
        String interpreter = readInterpreter(file);
        if (HEADERS.size() >= HEADERS_KEPT) {
            HEADERS.clear();
        }
        HEADERS.put(file, new Header(attributes, interpreter));
        return interpreter;
    }

    /**
     * The interpreter that the kernel would run for a script: the first word after "#!" on its first line; null
     * when the file is no script, names none (the JDK then runs it with /bin/sh), or cannot be read (the kernel
     * reads it all the same, so the launch decides).
     */
    private static String readInterpreter(Path file) {
        byte[] header = new byte[SCRIPT_HEADER];
        int n = 0;
        try (InputStream in = new FileInputStream(file.toFile())) { // lighter than a channel: read at every start
            for (int k; n < header.length && (k = in.read(header, n, header.length - n)) > 0; ) {
                n += k;
            }
        } catch (IOException | SecurityException e) {
            return null;
        }
        if (n < 2 || header[0] != '#' || header[1] != '!') {
            return null;
        }
        int start = 2;
        while (start < n && (header[start] == ' ' || header[start] == '\t')) {
            start++;
        }
        int end = start;
        while (end < n && header[end] != ' ' && header[end] != '\t' && header[end] != '\n' && header[end] != 0) {
            end++;
        }
        if (end == start || end == n && n == header.length) {
            return null; // no interpreter, or one cut off by the header's end: the kernel refuses it with ENOEXEC
        }
        return new String(header, start, end - start, StandardCharsets.UTF_8);
    }

    /** The error of {@code execve} for a name with a trailing slash: the directory's, or ENOTDIR for a file. */
    private static int checkDirectoryName(Path file) {
        try {
            return Files.readAttributes(file, BasicFileAttributes.class).isDirectory() ? EACCES : ENOTDIR;
        } catch (IOException e) {
            return errorOf(e);
        }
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

    /** Whether the deepest folder of {@code path} that exists is a file: a path through it fails with ENOTDIR. */
    private static boolean throughAFile(Path path) {
        for (Path folder = path.getParent(); folder != null; folder = folder.getParent()) {
            if (Files.exists(folder)) {
                return !Files.isDirectory(folder);
            }
        }
        return false;
    }

    /** The error number behind the file system's exception; 0 when it is none of those a lookup tells. */
    private static int errorOf(IOException e) {
        if (e instanceof NoSuchFileException) {
            // From JDK 25 on a path through a file is reported as missing too: the system said ENOTDIR then.
            String file = ((NoSuchFileException) e).getFile();
            return file != null && throughAFile(Paths.get(file)) ? ENOTDIR : ENOENT;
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
