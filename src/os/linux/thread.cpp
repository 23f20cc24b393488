// Linux: the layer's threads. _beginthreadex, whose thread's handle becomes
// signalled when its routine has returned, and the detached start that it
// and the process reaper share: module pinned, asynchronous signals blocked.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "os/linux/internal.h"

// The JVM unloads libtrovik.so when the class loader that loaded it is
// collected, and that may happen while a thread that this layer started
// still runs code of the library: an exit monitor lives as long as its
// console helper, the reaper for ever. Such a thread would then execute
// unmapped memory. So before the first thread starts, the module is pinned
// (kept mapped until the process ends). The shared library's load handler
// provides the pinning (module_linux.cpp); a program that links this layer
// statically has no module to pin and leaves it undefined.
extern "C" void TrovikPinModule() __attribute__((weak));

namespace os {

using fault::Fires;
using fault::Op;
using namespace impl;

namespace {

void PinModule() {
    static std::once_flag once;
    if (TrovikPinModule != nullptr) std::call_once(once, TrovikPinModule);
}

// The start of a _beginthreadex thread; owns the heap copy of its reference.
void* RunThreadRoutine(void* argument) {
    std::shared_ptr<ThreadRecord> thread;
    {
        std::unique_ptr<std::shared_ptr<ThreadRecord>> own(static_cast<std::shared_ptr<ThreadRecord>*>(argument));
        thread = std::move(*own);
    }
    thread->routine(thread->argument);
    thread->ended.store(signalledBit, std::memory_order_release);
    WakeAll(&thread->ended);
    return nullptr;
}

}  // namespace

// The asynchronous signals are blocked in the new thread, so a signal meant
// for the process goes to one of the caller's threads (the JVM's) and never
// interrupts ours.
int impl::StartDetachedThread(void* (*start)(void*), void* argument, std::size_t stackSize) {
    PinModule();
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) return error;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0)
        error = pthread_attr_setstacksize(&attributes,
                                          std::max(stackSize, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, synchronous);
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    pthread_t thread;
    if (error == 0) error = sys.pthreadCreate(&thread, &attributes, start, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return error;
}

namespace {

// The record, its handle in *h, and the thread that runs the routine.
int StartThread(unsigned stackSize, ThreadRoutine routine, void* argument, Handle* h) {
    std::shared_ptr<ThreadRecord> thread;
    int error = MakeShared(&thread);
    if (error != 0) return error;
    thread->routine = routine;
    thread->argument = argument;
    // The thread's own reference, a heap copy that RunThreadRoutine takes over.
    std::unique_ptr<std::shared_ptr<ThreadRecord>> threadsOwn;
    error = Allocating([&] { threadsOwn.reset(new std::shared_ptr<ThreadRecord>(thread)); });
    if (error == 0) error = InsertHandle(Kind::Thread, thread, false, h);
    if (error != 0) return error;
    error = StartDetachedThread(RunThreadRoutine, threadsOwn.get(), stackSize);
    if (error != 0) {
        DropHandle(*h);
        *h = nullptr;
        return error;
    }
    threadsOwn.release();  // the thread's now
    return 0;
}

}  // namespace

// A detached pthread; the result is a handle that becomes signalled once the
// routine has returned. Deviations from Windows: the flags must be 0 (no
// CREATE_SUSPENDED), the thread id is the handle's value, the routine's
// result is not kept, and the thread blocks the asynchronous signals.
std::uintptr_t _beginthreadex(void* /*security*/, unsigned stackSize, ThreadRoutine routine, void* argument,
                              unsigned flags, unsigned* threadId) {
    if (Fires(Op::BeginThread)) return 0;
    Handle h = nullptr;
    const int error = routine == nullptr || flags != 0 ? EINVAL : StartThread(stackSize, routine, argument, &h);
    if (error != 0) {
        FailWith(error);
        return 0;
    }
    if (threadId != nullptr) *threadId = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(h));
    return reinterpret_cast<std::uintptr_t>(h);
}

}  // namespace os
