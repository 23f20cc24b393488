package velmar.utils.trovik.tool;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The tool's search of a command name in the PATH that the command gets (--env PATH=..., --clear-env), as env(1)
 * and execvp(3) search it; the library itself searches the JVM's PATH, as ProcessBuilder does.
 */
final class ProgramSearch {
    /** execvp's search when the environment has no PATH (glibc's confstr(_CS_PATH)). */
    static final String DEFAULT_PATH = "/bin:/usr/bin";

    private ProgramSearch() {
    }

    /**
     * The path to run for {@code program}: the program itself when it holds a '/'; else the first executable file
     * of that name in {@code path}'s folders, or when none is executable the first file (whose start then fails
     * with "Permission denied", as execvp's does); null when no folder holds it. Relative folders (an empty entry
     * is ".") stay relative, to the working directory {@code dir} (null: the tool's), where the launch resolves
     * them.
     */
    static String find(String program, String path, String dir) {
        if (program.contains("/")) {
            return program;
        }
        if (program.isEmpty()) {
            return null;
        }
        String notExecutable = null;
        for (String folder : (path == null ? DEFAULT_PATH : path).split(":", -1)) {
            String candidate = (folder.isEmpty() ? "." : folder) + "/" + program;
            Path file = Paths.get(candidate);
            Path onDisk = file.isAbsolute() || dir == null ? file : Paths.get(dir).resolve(file);
            if (Files.isRegularFile(onDisk)) {
                if (Files.isExecutable(onDisk)) {
                    return candidate;
                }
                if (notExecutable == null) {
                    notExecutable = candidate;
                }
            }
        }
        return notExecutable;
    }
}
