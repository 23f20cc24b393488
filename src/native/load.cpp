// Library load and unload: readies tableLock and moduleDirectory before any
// native method can run. The platform's load handler (module_win.cpp,
// module_linux.cpp) calls these; the tests call them for the test program.
#include <cstring>

#include "launch/launch.h"
#include "native/native.h"
#include "process/process.h"

char moduleDirectory[moduleDirectorySize];
os::Tchar moduleDirectoryText[moduleDirectorySize];

namespace {

bool IsLeadByte(unsigned char c, const os::LeadByteRanges& leadBytes) {
    for (std::size_t i = 0; i + 1 < sizeof leadBytes.bytes; i += 2) {
        const unsigned char first = leadBytes.bytes[i];
        const unsigned char last = leadBytes.bytes[i + 1];
        if (first == 0 && last == 0) break;
        if (c >= first && c <= last) return true;
    }
    return false;
}

}  // namespace

std::size_t CutAfterLastSeparator(char* name, std::size_t capacity, const os::LeadByteRanges& leadBytes,
                                  char separator) {
    const std::size_t length = strnlen(name, capacity);
    if (length == capacity) {  // no terminator within the buffer: trust none of it
        name[0] = '\0';
        return 0;
    }
    std::size_t cut = 0;  // one past the last separator; 0: none seen
    for (std::size_t i = 0; i < length;) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (IsLeadByte(c, leadBytes) && i + 1 < length) {
            i += 2;  // a two-byte character: its second byte is never a separator
            continue;
        }
        if (c == static_cast<unsigned char>(separator)) cut = i + 1;
        i++;
    }
    if (cut > 0) {
        name[cut] = '\0';
        return cut;
    }
    if (length + 2 > capacity) {  // no room for the separator and the terminator
        name[0] = '\0';
        return 0;
    }
    name[length] = separator;
    name[length + 1] = '\0';
    return length + 1;
}

namespace {

// moduleDirectoryText: the module's file name cut after its last separator.
// The system's text has no lead bytes to step over: a separator unit is a
// separator.
void RecordDirectoryText(void* module) {
    const os::Dword length = os::GetModuleFileName(module, moduleDirectoryText, moduleDirectorySize);
    std::size_t cut = 0;
    if (length < moduleDirectorySize) {
        for (std::size_t i = 0; i < length; i++)
            if (moduleDirectoryText[i] == static_cast<os::Tchar>(os::PathSeparator)) cut = i + 1;
    }
    moduleDirectoryText[cut] = 0;  // no separator, or a cut-off name: no directory
}

}  // namespace

void LibraryAttach(void* module) {
    os::InitializeCriticalSection(&tableLock);
    libraryTag = ClaimLibraryTag();
    RecordDirectoryText(module);
    const os::Dword length = os::GetModuleFileNameA(module, moduleDirectory, sizeof moduleDirectory);
    if (length >= sizeof moduleDirectory) {
        // A cut-off path would name another folder (a parent, or a stranger's
        // look-alike); no directory is better than the wrong one.
        std::memset(moduleDirectory, 0, sizeof moduleDirectory);
        return;
    }
    CutAfterLastSeparator(moduleDirectory, sizeof moduleDirectory, os::AnsiCodePageLeadBytes(), os::PathSeparator);
}

void LibraryDetach() {
    // The table, its slots and the running exit monitors are left alone: each
    // monitor thread holds its own reference on the module (see
    // os::_beginthreadex), so none runs code of an unloaded library.
    os::DeleteCriticalSection(&tableLock);
}
