// The Windows C runtime's quoting, written once for the tests and the test
// child: words joined into a command line that the C runtime of the started
// program (or SplitCommandLine on Linux) splits back into the same words.
//
// A word is quoted when it is empty or holds a blank, a tab or a quote.
// Inside quotes, backslashes are doubled only where they come before a quote
// (an escaped one, or the closing one); elsewhere they stay as they are.
// Worked examples:
//   a b          ->  a b            (two words)
//   a b (one)    ->  "a b"
//   a"b          ->  "a\"b"
//   a\           ->  a\             (not quoted: no backslash rule applies)
//   a b\         ->  "a b\\"        (the backslash doubled before the quote)
//   a\"b         ->  "a\\\"b"
//   (empty)      ->  ""
#pragma once

#include <string>
#include <vector>

inline std::string QuoteWord(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');  // before the closing quote
    return quoted + "\"";
}

inline std::string QuoteCommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += QuoteWord(word);
    }
    return line;
}
