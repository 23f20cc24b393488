// What the library hands the console helper: its path, its event names and
// the prefix of its command line.
#include <cstdio>

#include "launch/launch.h"
#include "native/native.h"

void FormatEventNames(const ProcessSlot* slot, char (&breakName)[eventNameSize], char (&waitName)[eventNameSize],
                      char (&termName)[eventNameSize]) {
    // Names formed from the slot's address would be the same in two JVMs
    // with the same heap layout (and do not fit on 64-bit targets); the
    // process id and the slot index are unique across processes.
    const unsigned long processId = os::GetCurrentProcessId();
    const unsigned index = static_cast<unsigned>(SlotIndex(slot));
    std::snprintf(breakName, sizeof breakName, "QXBreak%08lX%02X", processId, index);
    std::snprintf(waitName, sizeof waitName, "QXWait%08lX%02X", processId, index);
    std::snprintf(termName, sizeof termName, "QXTerm%08lX%02X", processId, index);
}

std::int32_t FormatHelperPrefix(char* line, const char* breakName, const char* waitName, const char* termName) {
    // The helper's path is quoted: a library folder with a blank in its name
    // (C:\Program Files\...) would otherwise shift every word of the line.
    return std::snprintf(line, commandLineSize, "\"%sombrix%s\" %s %s %s ", moduleDirectory, os::ExecutableSuffix,
                         breakName, waitName, termName);
}

bool FormatHelperPath(os::Tchar (&path)[os::MaxPath]) {
    if (moduleDirectory[0] == '\0') return false;
    char bytes[os::MaxPath];
    const int length = std::snprintf(bytes, sizeof bytes, "%sombrix%s", moduleDirectory, os::ExecutableSuffix);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof bytes) return false;
    // With its terminator; never more units than bytes.
    return os::AnsiToText(bytes, length + 1, path) == length + 1;
}
