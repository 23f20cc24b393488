package velmar.utils.trovik;

import java.util.List;
import java.util.Map;

/**
 * Turns command words and an environment map into the arrays that the natives take.
 *
 * <p>The natives join the words with single blanks and quote nothing; the command's runtime (the Windows C
 * runtime, or on Linux the library's own splitting by the same rules) splits the line again. So each word is
 * quoted here by the rules of that splitting, only where it needs it:
 * <ul>
 * <li>blanks and tabs separate words outside double quotes;</li>
 * <li>a double quote starts or ends a quoted part;</li>
 * <li>2n backslashes before a double quote give n backslashes and the quote acts as a quote; 2n+1 backslashes
 * before it give n backslashes and a literal quote; backslashes elsewhere are literal.</li>
 * </ul>
 * Examples, word → its form on the line:
 * <pre>
 *   abc            → abc                  (nothing to quote)
 *   C:\dir\        → C:\dir\              (backslashes without a quote stay literal)
 *   (empty word)   → ""
 *   a b            → "a b"
 *   say "hi"       → "say \"hi\""
 *   a\"b           → "a\\\"b"             (one backslash, a quote: 3 backslashes, quote)
 *   C:\My Dir\     → "C:\My Dir\\"        (a trailing backslash doubles before the closing quote)
 * </pre>
 */
final class CommandLine {
    private CommandLine() {
    }

    /** The words, each quoted where it needs it. Refuses a word that holds NUL. */
    static String[] quoteAll(List<String> words) {
        String[] quoted = new String[words.size()];
        for (int i = 0; i < quoted.length; i++) {
            String word = words.get(i);
            if (word == null) {
                throw new NullPointerException("command word " + i + " is null");
            }
            if (word.indexOf('\0') >= 0) {
                throw new IllegalArgumentException("command word " + i + " contains NUL: " + printable(word));
            }
            quoted[i] = quote(word);
        }
        return quoted;
    }

    /** One word in the form that the splitting gives back unchanged. */
    static String quote(String word) {
        if (!word.isEmpty() && !needsQuotes(word)) {
            return word;
        }
        StringBuilder s = new StringBuilder(word.length() + 8).append('"');
        int backslashes = 0;
        for (int i = 0; i < word.length(); i++) {
            char c = word.charAt(i);
            if (c == '\\') {
                backslashes++;
                continue;
            }
            if (c == '"') {
                // 2n+1: the run doubled, plus one for the quote itself.
                repeat(s, '\\', 2 * backslashes + 1);
            } else {
                repeat(s, '\\', backslashes);
            }
            backslashes = 0;
            s.append(c);
        }
        // Backslashes before the closing quote are doubled, so that the quote still closes.
        repeat(s, '\\', 2 * backslashes);
        return s.append('"').toString();
    }

    /**
     * The program word of a direct launch, by the C runtime's rule for the program name, which differs from
     * that of the other words: the name ends at the first blank or tab outside quotes, quotes are removed and
     * backslashes are literal, so a quoted name ends at the next quote whatever backslashes stand before it.
     * The name is therefore quoted whole when it is empty or holds a blank or tab, and never escaped:
     * <pre>
     *   C:\Program Files\x.exe   → "C:\Program Files\x.exe"
     *   /opt/my tools\run        → "/opt/my tools\run"   (the backslash stays, the quote closes)
     *   /usr/bin/env             → /usr/bin/env
     * </pre>
     * A double quote cannot stand in a program name by that rule.
     *
     * @throws IllegalArgumentException when the name holds a double quote
     */
    static String quoteProgram(String program) {
        if (program.indexOf('"') >= 0) {
            throw new IllegalArgumentException(
                    "a program name with a double quote cannot be started detached: " + printable(program));
        }
        if (!program.isEmpty() && !needsQuotes(program)) {
            return program;
        }
        return "\"" + program + "\"";
    }

    private static boolean needsQuotes(String word) {
        for (int i = 0; i < word.length(); i++) {
            char c = word.charAt(i);
            if (c == ' ' || c == '\t' || c == '\n' || c == 0x0B || c == '"') {
                return true;
            }
        }
        return false;
    }

    private static void repeat(StringBuilder s, char c, int count) {
        for (int i = 0; i < count; i++) {
            s.append(c);
        }
    }

    /**
     * The environment entries for the natives: none (an empty array) when {@code environment} is null, which
     * lets the command inherit the JVM's environment; else "NAME=VALUE" for each entry. An empty map gives one
     * empty entry, because the natives take an empty array for "inherit": one empty entry makes an environment
     * block with no variable in it.
     */
    static String[] environmentEntries(Map<String, String> environment, boolean windows) {
        if (environment == null) {
            return new String[0];
        }
        if (environment.isEmpty()) {
            return new String[] {""};
        }
        String[] entries = new String[environment.size()];
        int i = 0;
        for (Map.Entry<String, String> e : environment.entrySet()) {
            String name = e.getKey();
            String value = e.getValue();
            if (name == null || value == null) {
                throw new NullPointerException("environment entries must not be null");
            }
            // Windows keeps per-drive directories in variables named "=C:" and the like.
            int searchFrom = windows && name.startsWith("=") ? 1 : 0;
            if (name.isEmpty() || name.indexOf('=', searchFrom) >= 0) {
                throw new IllegalArgumentException("invalid environment variable name: " + printable(name));
            }
            if (name.indexOf('\0') >= 0 || value.indexOf('\0') >= 0) {
                throw new IllegalArgumentException("environment variable " + printable(name) + " contains NUL");
            }
            entries[i++] = name + "=" + value;
        }
        return entries;
    }

    /** The word with NUL shown as \0, for messages. */
    static String printable(String word) {
        return "\"" + word.replace("\0", "\\0") + "\"";
    }
}
