// Linux: the thread's last error, the system's message texts
// (FormatMessageA, LocalFree) and the C runtime calls of os.h (Malloc and
// Free).
#include <cstdlib>
#include <cstring>

#include "os/linux/internal.h"

namespace os {

using fault::Fires;
using fault::Op;

namespace {

// Set by the public operations only, at their edge: errno itself would be
// clobbered by whatever the caller does before it asks.
thread_local Dword lastError = 0;

}  // namespace

namespace impl {

Bool FailWith(int error) {
    lastError = static_cast<Dword>(error);
    return 0;
}

Handle FailNull(int error) {
    lastError = static_cast<Dword>(error);
    return nullptr;
}

Dword FailWait(int error) {
    lastError = static_cast<Dword>(error);
    return WaitFailed;
}

}  // namespace impl

using impl::FailWith;

Dword GetLastError() { return lastError; }

void SetLastError(Dword code) { lastError = code; }

// The text is strerror_r's (GNU), without the line break that Windows ends
// its texts with; for a code without a text it is glibc's "Unknown error N",
// which is the system's text all the same. languageId is not looked at.
Dword FormatMessageA(Dword flags, const void* /*source*/, Dword messageId, Dword /*languageId*/, char** buffer,
                     Dword /*size*/, void* /*arguments*/) {
    if (Fires(Op::FormatMessageA)) return 0;
    constexpr Dword supported = FormatMessageAllocateBuffer | FormatMessageIgnoreInserts | FormatMessageFromSystem;
    if (flags != supported || buffer == nullptr) return FailWith(EINVAL);
    char scratch[256];
    const char* text = strerror_r(static_cast<int>(messageId), scratch, sizeof scratch);
    const std::size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return FailWith(ENOMEM);
    std::memcpy(copy, text, length + 1);
    *buffer = copy;
    return static_cast<Dword>(length);
}

void* LocalFree(void* memory) {
    std::free(memory);
    return nullptr;
}

void* Malloc(std::size_t size) {
    if (Fires(Op::Malloc)) return nullptr;
    void* memory = std::malloc(size);
    if (memory == nullptr) return impl::FailNull(ENOMEM);
    return memory;
}

void Free(void* memory) { std::free(memory); }


}  // namespace os
