// Linux: critical sections, recursive pthread mutexes in the opaque storage
// that os.h gives them.
#include <pthread.h>

#include <new>

#include "os/linux/internal.h"

namespace os {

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

void DeleteCriticalSection(CriticalSection* section) { pthread_mutex_destroy(MutexOf(section)); }

void EnterCriticalSection(CriticalSection* section) { pthread_mutex_lock(MutexOf(section)); }

void LeaveCriticalSection(CriticalSection* section) { pthread_mutex_unlock(MutexOf(section)); }

}  // namespace os
