package velmar.utils.trovik.tool;

import java.lang.reflect.Method;
import java.lang.reflect.Proxy;

/**
 * Handlers for the JVM's own signals (Ctrl-C, SIGTERM), for the command-line tool.
 *
 * <p>The JDK's only way is {@code sun.misc.Signal} of the {@code jdk.unsupported} module, which every OpenJDK
 * carries. It is reached by reflection so that the library compiles without warnings about internal API, and so
 * that a JVM without it merely runs without the handlers.
 */
final class Signals {
    private Signals() {
    }

    /**
     * Runs {@code handler} on a thread of the JVM's each time the signal named {@code name} ("INT", "TERM")
     * arrives, instead of the JVM's default action. Returns false when the handler could not be installed (no
     * such signal on this platform, the JVM reserves it, or the signal was ignored when the JVM started).
     */
    static boolean handle(String name, Runnable handler) {
        try {
            Class<?> signalClass = Class.forName("sun.misc.Signal");
            Class<?> handlerInterface = Class.forName("sun.misc.SignalHandler");
            Object signal = signalClass.getConstructor(String.class).newInstance(name);
            Object proxy = Proxy.newProxyInstance(handlerInterface.getClassLoader(), new Class<?>[] {handlerInterface},
                    (self, method, args) -> dispatch(self, method, args, handler));
            signalClass.getMethod("handle", signalClass, handlerInterface).invoke(null, signal, proxy);
            return true;
        } catch (ReflectiveOperationException | LinkageError | RuntimeException e) {
            return false;
        }
    }

    private static Object dispatch(Object self, Method method, Object[] args, Runnable handler) {
        switch (method.getName()) {
            case "handle":
                handler.run();
                return null;
            case "hashCode":
                return System.identityHashCode(self);
            case "equals":
                return self == args[0];
            default:
                return "Signals.handler";
        }
    }
}
