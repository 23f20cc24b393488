/**
 * Trovik: start commands from Java with their standard streams on pipes, interrupt them with a real Ctrl-C,
 * terminate them, and wait for their exit codes. The API is the package {@link velmar.utils.trovik}; the jar's
 * command-line tool lives in a package of its own that the module does not export.
 *
 * <p>The natives are loaded with {@link System#load}, a restricted method from JDK 22 on: start the JVM with
 * {@code --enable-native-access=velmar.utils.trovik} (or {@code =ALL-UNNAMED} when the jar is on the class path),
 * or JDK 24 and later warn at the first use, and refuse under {@code --illegal-native-access=deny}.
 */
module velmar.utils.trovik {
    exports velmar.utils.trovik;

    // The tool's Ctrl-C and SIGTERM handlers (sun.misc.Signal, reached by reflection): without the module in the
    // graph, as in an image linked from this module alone, a Ctrl-C would end the JVM and leave the command.
    requires jdk.unsupported;
}
