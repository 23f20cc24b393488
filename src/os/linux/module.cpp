// Linux: the module (any address inside a loaded object), its file name,
// and the ANSI code page, which Linux does not have (nor its conversion).
#include <dlfcn.h>
#include <link.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os/linux/internal.h"

namespace os {

using namespace impl;

// Deviation from Windows: a "module" is any address inside it; the module's
// file is found from the address when asked for.
void* ModuleOf(const void* address) { return const_cast<void*>(address); }

// The file of the object that contains `module`, canonical (symlinks
// resolved) even when it was loaded through a link; the main program's when
// `module` is null or lies in it. ERANGE with a cut name when it does not
// fit, as Windows gives ERROR_INSUFFICIENT_BUFFER.
Dword GetModuleFileNameA(void* module, char* fileName, Dword size) {
    if (fileName == nullptr || size == 0) return FailWith(EINVAL);
    const char* name = "";
    Dl_info info{};
    link_map* map = nullptr;
    if (module != nullptr) {
        if (dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
            return FailWith(EINVAL);
        name = map->l_name;
    }
    if (name == nullptr || *name == '\0') name = "/proc/self/exe";  // the main program's entry has no name
    std::array<char, PATH_MAX> resolved{};
    const char* path = realpath(name, resolved.data()) != nullptr ? resolved.data() : name;
    const std::size_t length = std::strlen(path);
    if (length >= size) {
        std::memcpy(fileName, path, size - 1);
        fileName[size - 1] = '\0';
        FailWith(ERANGE);
        return size;
    }
    std::memcpy(fileName, path, length + 1);
    return static_cast<Dword>(length);
}

Dword GetModuleFileName(void* module, Tchar* fileName, Dword size) {
    return GetModuleFileNameA(module, fileName, size);
}

// Linux has no ANSI code page: paths are bytes, with no lead bytes.
LeadByteRanges AnsiCodePageLeadBytes() { return LeadByteRanges{}; }

// The bytes of a file name are the kernel's own: nothing to convert.
std::int32_t AnsiToText(const char* text, std::int32_t length, Tchar* out) {
    if (length < 0) return -1;
    std::memcpy(out, text, static_cast<std::size_t>(length));
    return length;
}

}  // namespace os
