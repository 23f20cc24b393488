/**
 * The command-line tool of {@code trovik.jar} ({@code java -jar trovik.jar --help}): runs one command through the
 * library with its standard streams connected to the tool's, and passes Ctrl-C on to it. It uses the public API of
 * {@link velmar.utils.trovik} only; nothing in this package is an API.
 */
package velmar.utils.trovik.tool;
