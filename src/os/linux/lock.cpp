// Linux: critical sections, recursive pthread mutexes in the opaque storage
// that os.h gives them, and the layer's own locks with the checks of their
// rules (the rules are stated in internal.h).
#include <pthread.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "os/linux/internal.h"

namespace os {

namespace impl {

namespace {

#ifndef NDEBUG
// The layer's locks that the calling thread holds, one bit per LayerLock.
// Static TLS (initial-exec): with the default dynamic model, the slot that
// threads of a dlopen'ed copy of the library allocate made LeakSanitizer's
// scan crash at the exit of a process that had closed that copy (seen in
// HelperLaunch.LinuxModuleStaysMappedOnceItStartedAThread).
__attribute__((tls_model("initial-exec"))) thread_local unsigned heldLocks = 0;

bool Holds(LayerLock lock) { return (heldLocks & static_cast<unsigned>(lock)) != 0; }

void CheckRule(bool kept, const char* rule) {
    if (kept) return;
    std::fprintf(stderr, "trovik: lock rule broken: %s\n", rule);
    std::abort();
}

void CheckAcquire(LayerLock lock) {
    CheckRule(!Holds(lock), "no lock is taken twice by one thread");
    CheckRule(!Holds(LayerLock::HandleTable), "no other lock is taken under the handle table's lock");
    CheckRule(!Holds(LayerLock::CreatedNames), "no other lock is taken under the created-names lock");
    CheckRule(!Holds(LayerLock::IdleThreads), "no other lock is taken under the idle threads' lock");
    CheckRule(!Holds(LayerLock::PipeRead), "no other lock is taken under a pipe end's read lock");
    CheckRule(!Holds(LayerLock::EventNamespace), "no other lock is taken under the event namespace's lock");
    CheckRule(!Holds(LayerLock::SpawnServer), "no other lock is taken under the spawn server's lock");
    CheckRule(lock != LayerLock::SpawnServer || heldLocks == 0,
              "the spawn server's lock is taken with no other lock held");
    CheckRule((lock != LayerLock::PipeRead && lock != LayerLock::EventNamespace) || heldLocks == 0,
              "a pipe end's read lock and the event namespace's lock are taken with no other lock held");
    CheckRule(lock != LayerLock::HandleTable || !Holds(LayerLock::ProcessRegistry),
              "the handle table's lock is never held together with the process registry's lock");
}
#endif

}  // namespace

LayerLockGuard::LayerLockGuard(LayerMutex& mutex) : held(mutex) {
#ifndef NDEBUG
    CheckAcquire(mutex.which);
#endif
    held.mutex.lock();
#ifndef NDEBUG
    heldLocks |= static_cast<unsigned>(held.which);
#endif
}

LayerLockGuard::~LayerLockGuard() {
#ifndef NDEBUG
    heldLocks &= ~static_cast<unsigned>(held.which);
#endif
    held.mutex.unlock();
}

#ifndef NDEBUG
bool LayerLockHeld(LayerLock lock) { return Holds(lock); }
bool AnyLayerLockHeld() { return heldLocks != 0; }
#else
bool LayerLockHeld(LayerLock) { return false; }
bool AnyLayerLockHeld() { return false; }
#endif

}  // namespace impl

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::opaque), "a mutex fits the opaque storage");
static_assert(alignof(pthread_mutex_t) <= alignof(CriticalSection), "and is aligned there");

pthread_mutex_t* MutexOf(CriticalSection* section) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->opaque));
}

}  // namespace

// Recursive, as a Windows critical section is.
void InitializeCriticalSection(CriticalSection* section) {
    pthread_mutex_t* mutex = new (section->opaque) pthread_mutex_t;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// Deleting a held section, or leaving one that the thread does not hold, is
// the caller's fault; debug builds assert it.
void DeleteCriticalSection(CriticalSection* section) {
    [[maybe_unused]] const int result = pthread_mutex_destroy(MutexOf(section));
    assert(result == 0 && "a critical section is deleted while it is held");
}

void EnterCriticalSection(CriticalSection* section) {
    [[maybe_unused]] const int result = pthread_mutex_lock(MutexOf(section));
    assert(result == 0);
}

void LeaveCriticalSection(CriticalSection* section) {
    [[maybe_unused]] const int result = pthread_mutex_unlock(MutexOf(section));
    assert(result == 0 && "a critical section is left by a thread that does not hold it");
}

}  // namespace os
