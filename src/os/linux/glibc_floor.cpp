// Linux, libtrovik.so only: binds the module to glibc 2.17, the oldest glibc
// that a JDK's Linux build runs on, while it is built against a newer one.
//
// glibc gives a function a new default version when it moves or changes
// (pthread_create moved from libpthread into libc in 2.34, stat became a
// real function in 2.33), and a program linked against the new glibc asks
// for that new version: an older glibc refuses to load it. Each function
// below is defined in the module under its usual name, so that every call
// in the module, ours and those of the static libstdc++ and libgcc alike,
// binds to it at link time; it calls the same function under the version
// that glibc 2.17 has. The version script keeps all of them local: nothing
// here is exported, and nothing outside the module is affected.
//
// At run time the old version is found in whichever library the running
// glibc keeps it (libc, libpthread, libdl or librt before 2.34; libc from
// 2.34 on, where the others are empty), so the module names all four as
// needed (src/CMakeLists.txt). scripts/check-linkage checks the result: no
// version above GLIBC_2.17, no shared libstdc++ or libgcc_s.
//
// Not here: functions that glibc 2.17 lacks altogether (pidfd_open,
// posix_spawn_file_actions_addclosefrom_np, ...). The layer does without
// them, through syscall() and its own spawn.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>

#include "os/arch_linux.h"

// The old versions, under names of our own. ".symver local, name@VERSION"
// turns each reference to `local` into one to name@VERSION; the versions
// are x86_64's, which TROVIK_GLIBC_FIRST turns into aarch64's (os/arch_linux.h).
#define TROVIK_OLD_VERSION(local, name, version) __asm__(".symver " #local ", " #name "@" version)

extern "C" {

int TrovikOldPthreadCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int TrovikOldPthreadOnce(pthread_once_t*, void (*)());
int TrovikOldPthreadKeyCreate(pthread_key_t*, void (*)(void*));
int TrovikOldPthreadMutexattrInit(pthread_mutexattr_t*);
int TrovikOldPthreadMutexattrSettype(pthread_mutexattr_t*, int);
int TrovikOldPthreadMutexattrDestroy(pthread_mutexattr_t*);
int TrovikOldPthreadMutexTrylock(pthread_mutex_t*);
int TrovikOldPthreadAttrSetstacksize(pthread_attr_t*, size_t);
int TrovikOldPthreadSigmask(int, const sigset_t*, sigset_t*);
void* TrovikOldDlopen(const char*, int);
int TrovikOldDladdr(const void*, Dl_info*);
int TrovikOldDladdr1(const void*, Dl_info*, void**, int);
int TrovikOldShmOpen(const char*, int, mode_t);
int TrovikOldShmUnlink(const char*);
int TrovikOldXstat(int, const char*, struct stat*);
int TrovikOldFxstat(int, int, struct stat*);
int TrovikOldFxstatat(int, int, const char*, struct stat*, int);

}  // extern "C"

TROVIK_OLD_VERSION(TrovikOldPthreadCreate, pthread_create, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldPthreadOnce, pthread_once, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldPthreadKeyCreate, __pthread_key_create, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldPthreadMutexattrInit, pthread_mutexattr_init, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldPthreadMutexattrSettype, pthread_mutexattr_settype, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldPthreadMutexattrDestroy, pthread_mutexattr_destroy, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldPthreadMutexTrylock, pthread_mutex_trylock, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldPthreadAttrSetstacksize, pthread_attr_setstacksize, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldPthreadSigmask, pthread_sigmask, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldDlopen, dlopen, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldDladdr, dladdr, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldDladdr1, dladdr1, TROVIK_GLIBC_FIRST("GLIBC_2.3.3"));
TROVIK_OLD_VERSION(TrovikOldShmOpen, shm_open, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldShmUnlink, shm_unlink, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
// Before 2.33, stat, fstat and fstatat were inline functions of
// <sys/stat.h> that called these with the structure's version
// (arch::statVersion).
TROVIK_OLD_VERSION(TrovikOldXstat, __xstat, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldFxstat, __fxstat, TROVIK_GLIBC_FIRST("GLIBC_2.2.5"));
TROVIK_OLD_VERSION(TrovikOldFxstatat, __fxstatat, TROVIK_GLIBC_FIRST("GLIBC_2.4"));

namespace {

using os::arch::statVersion;

// _dl_find_object's search, done with dl_iterate_phdr as the unwinder did it
// before glibc 2.35.
struct ObjectSearch {
    std::uintptr_t address = 0;
    dl_find_object* result = nullptr;
    bool found = false;
};

int FindObjectOf(dl_phdr_info* info, size_t, void* data) {
    ObjectSearch& search = *static_cast<ObjectSearch*>(data);
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    bool contains = false;
    void* ehFrame = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t at = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_GNU_EH_FRAME) ehFrame = reinterpret_cast<void*>(at);
        if (segment.p_type != PT_LOAD) continue;
        if (at < start) start = at;
        if (at + segment.p_memsz > end) end = at + segment.p_memsz;
        if (search.address >= at && search.address < at + segment.p_memsz) contains = true;
    }
    if (!contains) return 0;
    *search.result = dl_find_object{};
    search.result->dlfo_map_start = reinterpret_cast<void*>(start);
    search.result->dlfo_map_end = reinterpret_cast<void*>(end);
    search.result->dlfo_eh_frame = ehFrame;
    search.found = true;
    return 1;
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) noexcept {
    return TrovikOldPthreadCreate(thread, attributes, start, argument);
}

int pthread_once(pthread_once_t* once, void (*routine)()) { return TrovikOldPthreadOnce(once, routine); }

// Not declared by glibc's headers: the unwinder of libgcc asks for it.
int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return TrovikOldPthreadKeyCreate(key, destructor);
}

int pthread_mutexattr_init(pthread_mutexattr_t* attributes) noexcept {
    return TrovikOldPthreadMutexattrInit(attributes);
}

int pthread_mutexattr_settype(pthread_mutexattr_t* attributes, int type) noexcept {
    return TrovikOldPthreadMutexattrSettype(attributes, type);
}

int pthread_mutexattr_destroy(pthread_mutexattr_t* attributes) noexcept {
    return TrovikOldPthreadMutexattrDestroy(attributes);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept { return TrovikOldPthreadMutexTrylock(mutex); }

int pthread_attr_setstacksize(pthread_attr_t* attributes, size_t size) noexcept {
    return TrovikOldPthreadAttrSetstacksize(attributes, size);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    return TrovikOldPthreadSigmask(how, set, old);
}

void* dlopen(const char* file, int mode) noexcept { return TrovikOldDlopen(file, mode); }

int dladdr(const void* address, Dl_info* info) noexcept { return TrovikOldDladdr(address, info); }

int dladdr1(const void* address, Dl_info* info, void** extra, int flags) noexcept {
    return TrovikOldDladdr1(address, info, extra, flags);
}

int shm_open(const char* name, int flags, mode_t mode) noexcept { return TrovikOldShmOpen(name, flags, mode); }

int shm_unlink(const char* name) noexcept { return TrovikOldShmUnlink(name); }

int stat(const char* path, struct stat* buffer) noexcept { return TrovikOldXstat(statVersion, path, buffer); }

int fstat(int fd, struct stat* buffer) noexcept { return TrovikOldFxstat(statVersion, fd, buffer); }

int fstatat(int directory, const char* path, struct stat* buffer, int flags) noexcept {
    return TrovikOldFxstatat(statVersion, directory, path, buffer, flags);
}

// libstdc++ reads this to skip atomic operations in a process that has one
// thread (glibc 2.32 and later). 0, "not single-threaded", is always right.
char __libc_single_threaded = 0;

// The unwinder of libgcc (in the module, for C++ exceptions) finds an
// address's unwind tables with this function of glibc 2.35. Deviation from
// glibc's: it takes the loader's lock, as dl_iterate_phdr does, so it is not
// async-signal-safe; exceptions here are thrown only by operator new.
int _dl_find_object(void* address, dl_find_object* result) noexcept {
    ObjectSearch search;
    search.address = reinterpret_cast<std::uintptr_t>(address);
    search.result = result;
    dl_iterate_phdr(FindObjectOf, &search);
    if (!search.found) return -1;
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0)
        result->dlfo_link_map = map;
    return 0;
}

}  // extern "C"
