package velmar.utils.trovik.tool;

/**
 * The tool's one use of {@code sun.misc.Signal}, the JDK's only way to handle the JVM's signals ({@code
 * jdk.unsupported}, which every OpenJDK carries). A class of its own, compiled apart from the others (whose every
 * warning is an error) for the warning that each use of that API draws (java/CMakeLists.txt). Through reflection
 * it would need a dynamic proxy, which costs a cold JVM about ten milliseconds at each start of the tool.
 * {@link Signals} is the way in.
 */
final class SignalRelay implements sun.misc.SignalHandler {
    private final Runnable handler;

    private SignalRelay(Runnable handler) {
        this.handler = handler;
    }

    @Override
    public void handle(sun.misc.Signal signal) {
        handler.run();
    }

    /** Installs {@code handler} for the signal named {@code name}; throws as {@code Signal.handle} does. */
    static void install(String name, Runnable handler) {
        sun.misc.Signal.handle(new sun.misc.Signal(name), new SignalRelay(handler));
    }
}
