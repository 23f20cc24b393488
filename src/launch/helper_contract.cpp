// What the library hands the console helper: its path, its event names and
// the prefix of its command line.
#include <cstdio>

#include "launch/launch.h"
#include "native/native.h"
#include "protocol/protocol.h"

int libraryTag = 0;

namespace {

constexpr int libraryTags = 16;  // one hexadecimal digit

}  // namespace

// Called once by LibraryAttach, before any launch. The marker of the tag
// claimed stays open for the life of the process, as the table does: an
// unload frees neither.
int ClaimLibraryTag() {
    const unsigned long processId = os::GetCurrentProcessId();
    for (int tag = 0; tag < libraryTags; tag++) {
        char marker[eventNameSize];
        std::snprintf(marker, sizeof marker, "QXLib%08lX%X", processId, static_cast<unsigned>(tag));
        const os::Handle h = os::CreateEventA(nullptr, 1, 0, marker);
        if (h == nullptr) return 0;  // no marker to be had: the first names, whose clashes are refused
        if (os::GetLastError() != os::ErrorAlreadyExists) return tag;
        os::CloseHandle(h);  // another copy's
    }
    return 0;
}

void FormatEventNames(const ProcessSlot* slot, char (&breakName)[eventNameSize], char (&waitName)[eventNameSize],
                      char (&termName)[eventNameSize]) {
    // Names formed from the slot's address would be the same in two JVMs
    // with the same heap layout (and do not fit on 64-bit targets); the
    // process id and the slot index are unique across processes, and the
    // library's tag among the copies of the library in one process (with no
    // digit for the first copy: "QXBreak" and 17 characters at most, 18 with
    // a tag, so each fits its 20 bytes).
    const unsigned long processId = os::GetCurrentProcessId();
    const unsigned index = static_cast<unsigned>(SlotIndex(slot));
    const struct {
        char* name;
        const char* prefix;
    } names[] = {{breakName, protocol::breakPrefix}, {waitName, protocol::waitPrefix}, {termName, protocol::termPrefix}};
    for (const auto& n : names) {
        if (libraryTag == 0)
            std::snprintf(n.name, eventNameSize, "%s%08lX%02X", n.prefix, processId, index);
        else
            std::snprintf(n.name, eventNameSize, "%s%08lX%02X%X", n.prefix, processId, index,
                          static_cast<unsigned>(libraryTag));
    }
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
