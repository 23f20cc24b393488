// What the library hands the console helper: its path, its event names and
// the prefix of its command line.
#include <cstdio>

#include "launch/launch.h"
#include "native/native.h"
#include "ombrix/protocol.h"

void FormatEventNames(const ProcessSlot* slot, char (&breakName)[eventNameSize], char (&waitName)[eventNameSize],
                      char (&termName)[eventNameSize]) {
    // Names formed from the slot's address would be the same in two JVMs
    // with the same heap layout (and do not fit on 64-bit targets); the
    // process id and the slot index are unique across processes.
    const unsigned long processId = os::GetCurrentProcessId();
    const unsigned index = static_cast<unsigned>(SlotIndex(slot));
    std::snprintf(breakName, sizeof breakName, "%s%08lX%02X", protocol::breakPrefix, processId, index);
    std::snprintf(waitName, sizeof waitName, "%s%08lX%02X", protocol::waitPrefix, processId, index);
    std::snprintf(termName, sizeof termName, "%s%08lX%02X", protocol::termPrefix, processId, index);
}

std::int32_t FormatHelperPrefix(char* line, const char* breakName, const char* waitName, const char* termName) {
    // The helper's path is quoted: a library folder with a blank in its name
    // (C:\Program Files\...) would otherwise shift every word of the line.
    return std::snprintf(line, commandLineSize, "\"%sombrix%s\" %s %s %s ", moduleDirectory, os::ExecutableSuffix,
                         breakName, waitName, termName);
}

bool FormatHelperPath(char (&path)[os::MaxPath]) {
    if (moduleDirectory[0] == '\0') return false;
    const int length = std::snprintf(path, sizeof path, "%sombrix%s", moduleDirectory, os::ExecutableSuffix);
    return length > 0 && static_cast<std::size_t>(length) < sizeof path;
}
