// The native tests' entry: the test program stands in for the loaded
// library, so the load handler's work is done here for its own file, and
// the console helper and the test child lie beside it.
#include <gtest/gtest.h>

#include "native/native.h"

#if defined(_WIN32)
#include <windows.h>

#include <atomic>

namespace {

// The threads of this program that have begun to run their own code: the
// loader calls the callback below in each new thread (DLL_THREAD_ATTACH)
// once the system has set the thread up, before its start routine.
std::atomic<int> threadsAttached{0};

void NTAPI CountThreadAttach(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) threadsAttached.fetch_add(1, std::memory_order_release);
}

// In the program's TLS callback list (MinGW's runtime calls every entry
// between .CRT$XLA and .CRT$XLZ).
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK countThreadAttach = CountThreadAttach;

// GoogleTest keeps its per-thread values (SCOPED_TRACE's stack, the result
// reporter that a failed assertion uses) on Windows with a watcher thread
// per thread, started on that thread's first use. A case that uses one and
// ends within a few milliseconds ends the process while the watcher is
// still being set up, and Wine (8.0, 32-bit) then kills that half-made
// thread with a fault of its own: the process dies by SIGSEGV after its
// last case has passed. So the main thread's watcher is started here, and
// the cases run only once it has begun to run (10 s at most: a watcher that
// does not come leaves the old race, nothing worse).
void StartTestThreadWatcher() {
    const int before = threadsAttached.load(std::memory_order_acquire);
    { const testing::ScopedTrace firstUse(__FILE__, __LINE__, "starts GoogleTest's watcher of this thread"); }
    for (int waited = 0; threadsAttached.load(std::memory_order_acquire) == before && waited < 10000; waited++)
        Sleep(1);
}

}  // namespace
#endif

int main(int argc, char** argv) {
    LibraryAttach(os::ModuleOf(reinterpret_cast<const void*>(&main)));
    testing::InitGoogleTest(&argc, argv);
#if defined(_WIN32)
    StartTestThreadWatcher();
#endif
    const int result = RUN_ALL_TESTS();
    LibraryDetach();
    return result;
}
