// Linux: the layer's threads. _beginthreadex, whose thread's handle becomes
// signalled when its routine has returned, with the idle threads that serve
// the next starts, and the detached start that it and the process reaper
// share: module pinned, asynchronous signals blocked.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <memory>
#include <mutex>

#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"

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

// Idle threads. A _beginthreadex thread whose routine has returned waits up
// to idleThreadMs for the next start, which hands it the new record instead
// of starting a thread: a start then costs one wakeup instead of a clone with
// its stack and its signal mask, and the library's exit monitors, which
// launches start one at a time under the library's table lock, do not queue
// behind thread creation. At most maxIdleThreads wait; more end at once, and
// every idle one ends after its time, so a quiet process keeps none. Only
// threads of the default stack size (0) are kept and reused.

// One waiting thread, on its own stack. A start sets `next`, then sets
// `handedOver` to 1 and wakes the thread, all under the list's lock.
struct IdleThread {
    Word handedOver{0};
    std::shared_ptr<ThreadRecord> next;
};

// The waiting threads, the most recently idle last. Guarded by `lock`, a
// leaf of the layer's locks.
struct IdleThreadList {
    LayerMutex lock{LayerLock::IdleThreads};
    IdleThread* waiting[maxIdleThreads] = {};
    std::size_t count = 0;
};

IdleThreadList& IdleThreads() {
    static IdleThreadList* list = new IdleThreadList;  // never destroyed: idle threads may outlive exit()
    return *list;
}

// Called with the list's lock held. Takes `self` off the list; false when a
// start has taken it off already.
bool Unlist(IdleThreadList& idle, IdleThread* self) {
    assert(LayerLockHeld(LayerLock::IdleThreads));
    for (std::size_t i = 0; i < idle.count; i++) {
        if (idle.waiting[i] != self) continue;
        idle.waiting[i] = idle.waiting[--idle.count];
        return true;
    }
    return false;
}

// Waits on the list for the next routine; null when the list is full or the
// idle time has passed with none.
std::shared_ptr<ThreadRecord> AwaitNextRoutine() {
    IdleThreadList& idle = IdleThreads();
    IdleThread self;
    {
        // Lock rule: the idle threads' lock is a leaf, held for list changes only.
        LayerLockGuard guard(idle.lock);
        if (idle.count == maxIdleThreads) return nullptr;
        idle.waiting[idle.count++] = &self;
    }
    Deadline deadline = DeadlineAfter(idleThreadMs);
    while (self.handedOver.load(std::memory_order_acquire) == 0) {
        if (Passed(deadline)) {
            LayerLockGuard guard(idle.lock);
            if (Unlist(idle, &self)) return nullptr;
            // A start took us off just now; its hand-over comes at once.
            deadline = Deadline{};
            continue;
        }
        SleepOnWord(&self.handedOver, 0, deadline);
    }
    // The start hands over and wakes under the lock: once we have held it
    // too, it no longer touches `self`.
    LayerLockGuard guard(idle.lock);
    return std::move(self.next);
}

// Gives the record to the thread that became idle last; false when none waits.
bool HandToIdleThread(const std::shared_ptr<ThreadRecord>& thread) {
    IdleThreadList& idle = IdleThreads();
    // Lock rule: the idle threads' lock is a leaf, held for list changes only.
    LayerLockGuard guard(idle.lock);
    if (idle.count == 0) return false;
    IdleThread* waiter = idle.waiting[--idle.count];
    waiter->next = thread;
    waiter->handedOver.store(1, std::memory_order_release);
    WakeAll(&waiter->handedOver);
    return true;
}

// What a new _beginthreadex thread starts with: its first record, and
// whether it may stay for more (default stack size).
struct ThreadStart {
    std::shared_ptr<ThreadRecord> thread;
    bool reusable = false;
};

// The start of a _beginthreadex thread; owns the heap copy of its start.
// Each routine starts with the last error at 0, as in a new thread.
void* RunThreadRoutine(void* argument) {
    std::shared_ptr<ThreadRecord> thread;
    bool reusable = false;
    {
        std::unique_ptr<ThreadStart> own(static_cast<ThreadStart*>(argument));
        thread = std::move(own->thread);
        reusable = own->reusable;
    }
    while (thread != nullptr) {
        SetLastError(0);
        thread->routine(thread->argument);
        thread->ended.store(signalledBit, std::memory_order_release);
        WakeAll(&thread->ended);
        thread.reset();
        if (reusable) thread = AwaitNextRoutine();
    }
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

// The record, its handle in *h, and the thread that runs the routine: an
// idle one when the default stack size is asked for and one waits.
int StartThread(unsigned stackSize, ThreadRoutine routine, void* argument, Handle* h) {
    std::shared_ptr<ThreadRecord> thread;
    int error = MakeShared(&thread);
    if (error != 0) return error;
    thread->routine = routine;
    thread->argument = argument;
    error = InsertHandle(Kind::Thread, thread, h);
    if (error != 0) return error;
    if (stackSize == 0 && HandToIdleThread(thread)) return 0;
    // The new thread's start, a heap copy that RunThreadRoutine takes over.
    std::unique_ptr<ThreadStart> threadsOwn;
    error = Allocating([&] { threadsOwn.reset(new ThreadStart{thread, stackSize == 0}); });
    if (error == 0) error = StartDetachedThread(RunThreadRoutine, threadsOwn.get(), stackSize);
    if (error != 0) {
        DropHandle(*h);
        *h = nullptr;
        return error;
    }
    threadsOwn.release();  // the thread's now
    return 0;
}

}  // namespace

std::size_t impl::IdleThreadCount() {
    IdleThreadList& idle = IdleThreads();
    LayerLockGuard guard(idle.lock);
    return idle.count;
}

// A detached pthread, or one that ran an earlier routine and waited idle for
// this one (see the idle threads above); the result is a handle that becomes
// signalled once the routine has returned. Deviations from Windows: the flags must be 0 (no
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
