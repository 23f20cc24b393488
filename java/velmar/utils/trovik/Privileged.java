package velmar.utils.trovik;

import java.io.IOException;
import java.security.AccessController;
import java.security.PrivilegedAction;
import java.security.PrivilegedActionException;
import java.security.PrivilegedExceptionAction;

/**
 * The library under a SecurityManager (up to JDK 23; from JDK 24 on there is none, and these only run their
 * action): a start asks the caller for exactly what {@link ProcessBuilder#start()} asks, and the library's own
 * work asks the library's code alone.
 *
 * <ul>
 * <li>The caller needs {@code FilePermission(program, "execute")}, as {@code SecurityManager.checkExec} words
 * it ("&lt;&lt;ALL FILES&gt;&gt;" for a name without '/'), and the permissions to open the files of its redirects,
 * which the start opens with the caller's rights, as the JDK's does.</li>
 * <li>The library's own work runs privileged, on the rights of the library's code: the loading of the natives
 * (its properties, files and {@code System.load}), the lookup of the program (the JVM's {@code PATH},
 * {@code user.dir}, the files on the way) and the use of the JVM's own standard streams.</li>
 * <li>A start that fails, where the caller may not read the program, gives no reason and has the
 * {@code SecurityException} as its cause, as the JDK's does, so that the failure tells nothing of a file the
 * caller may not see.</li>
 * </ul>
 */
final class Privileged {
    private Privileged() {
    }

    /** Runs the library's own work on the library's rights. */
    @SuppressWarnings("removal")
    static <T> T run(PrivilegedAction<T> action) {
        return AccessController.doPrivileged(action);
    }

    /** Runs the library's own work on the library's rights; its IOException comes through as it is. */
    @SuppressWarnings("removal")
    static <T> T runIo(PrivilegedExceptionAction<T> action) throws IOException {
        try {
            return AccessController.doPrivileged(action);
        } catch (PrivilegedActionException e) {
            Exception cause = e.getException();
            if (cause instanceof IOException) {
                throw (IOException) cause;
            }
            throw new IllegalStateException(cause);
        }
    }

    /** The system property {@code name} (or {@code fallback}), read on the library's rights. */
    static String property(String name, String fallback) {
        return run(new PropertyRead(name, fallback));
    }

    /** A class rather than a lambda: the first lambda costs a cold JVM the method-handle machinery. */
    private static final class PropertyRead implements PrivilegedAction<String> {
        private final String name;
        private final String fallback;

        PropertyRead(String name, String fallback) {
            this.name = name;
            this.fallback = fallback;
        }

        @Override
        public String run() {
            return System.getProperty(name, fallback);
        }
    }

    /**
     * The JDK's check at a start: the caller may execute the program.
     *
     * @throws SecurityException when it may not
     */
    @SuppressWarnings("removal")
    static void checkExec(String program) {
        SecurityManager security = System.getSecurityManager();
        if (security != null) {
            security.checkExec(program);
        }
    }

    /** The refusal of the caller's read of the program after a failed start, or null when it may read it. */
    @SuppressWarnings("removal")
    static SecurityException readRefused(String program) {
        SecurityManager security = System.getSecurityManager();
        if (security == null) {
            return null;
        }
        try {
            security.checkRead(program);
            return null;
        } catch (SecurityException e) {
            return e;
        }
    }
}
