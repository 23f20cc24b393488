// Linux: the Windows C runtime's command-line splitting, which gives a
// program started by CreateProcessA the argv that a Windows program would
// build from the same command line.
#include "os/linux/internal.h"

namespace os::impl {

// The rules, as a Windows program's C runtime builds argv:
// - The first word, the program name, runs up to the first blank or tab
//   outside double quotes; quotes are removed, backslashes are literal:
//     "C:\a b\p.exe" x   ->  C:\a b\p.exe | x
//   A line that starts with a blank therefore has an empty program name.
// - Further words are separated by runs of blanks and tabs. Inside a word:
//   2n backslashes + quote   -> n backslashes, and the quote toggles quoting
//       a\\"b c"             ->  a\b c
//   2n+1 backslashes + quote -> n backslashes and a literal quote
//       a\"b                 ->  a"b
//   backslashes not before a quote are literal
//       a\\b\                ->  a\\b\   (as typed)
//   inside quotes a doubled quote is a literal quote, and quoting goes on
//       "a""b"               ->  a"b
//   an empty quoted word is a word:   "" -> (empty word)
std::vector<std::string> SplitCommandLine(const char* line) {
    std::vector<std::string> words;
    if (line == nullptr || *line == '\0') return words;
    const char* p = line;
    std::string program;
    bool quoted = false;
    for (; *p != '\0' && (quoted || (*p != ' ' && *p != '\t')); p++) {
        if (*p == '"')
            quoted = !quoted;
        else
            program += *p;
    }
    words.push_back(std::move(program));
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0') return words;
        std::string word;
        quoted = false;
        while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
            std::size_t backslashes = 0;
            while (*p == '\\') {
                backslashes++;
                p++;
            }
            if (*p != '"') {
                word.append(backslashes, '\\');
                if (backslashes == 0) word += *p++;
                continue;
            }
            word.append(backslashes / 2, '\\');
            if (backslashes % 2 == 1) {
                word += '"';
            } else if (quoted && p[1] == '"') {
                word += '"';
                p++;
            } else {
                quoted = !quoted;
            }
            p++;
        }
        words.push_back(std::move(word));
    }
}

}  // namespace os::impl
