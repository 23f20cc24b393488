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

bool FormatHelperPath(os::Tchar (&path)[os::MaxPath]) {
    std::size_t length = 0;
    while (moduleDirectoryText[length] != 0) length++;  // terminated within its size (LibraryAttach)
    if (length == 0) return false;
    char name[16];
    const int nameLength = std::snprintf(name, sizeof name, "ombrix%s", os::ExecutableSuffix);
    if (length + static_cast<std::size_t>(nameLength) >= os::MaxPath) return false;
    for (std::size_t i = 0; i < length; i++) path[i] = moduleDirectoryText[i];
    for (int i = 0; i <= nameLength; i++) path[length + static_cast<std::size_t>(i)] = static_cast<os::Tchar>(name[i]);
    return true;
}
