package velmar.utils.trovik.tool;

/**
 * Handlers for the JVM's own signals (Ctrl-C, SIGTERM), for the command-line tool.
 *
 * <p>The JDK's only way is {@code sun.misc.Signal} of the {@code jdk.unsupported} module, used by
 * {@link SignalRelay} alone; a JVM without that module merely runs without the handlers.
 */
final class Signals {
    private Signals() {
    }

    /**
     * Runs {@code handler} on a thread of the JVM's each time the signal named {@code name} ("INT", "TERM")
     * arrives, instead of the JVM's default action. Returns false when the handler could not be installed (no
     * such signal on this platform, the JVM reserves it, the signal was ignored when the JVM started, or the JVM
     * lacks {@code sun.misc.Signal}).
     */
    static boolean handle(String name, Runnable handler) {
        try {
            SignalRelay.install(name, handler);
            return true;
        } catch (LinkageError | RuntimeException e) {
            return false;
        }
    }
}
