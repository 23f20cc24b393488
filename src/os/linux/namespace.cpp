// Linux: the event namespace, the private directory in which this process's
// named events live as files, and the identity that each event file records
// of the process that created it.
//
// The directory is ours (owner the effective user, mode 0700, no symlink),
// checked on the descriptor that was opened with O_NOFOLLOW, and from then
// on reached only through that descriptor (openat, unlinkat), never again
// by path. So no other user can open, create, replace or block our events.
//
// Where: $XDG_RUNTIME_DIR/trovik-<pid namespace> when XDG_RUNTIME_DIR is set,
// absolute, ours and writable by nobody else; else
// /dev/shm/trovik-<uid>-<pid namespace>. Made by us when it is missing. When
// the name is held by anything but such a directory of ours (another user's
// directory or file, a symlink, a directory of ours with other permissions)
// an unpredictable one is made beside it with mkdtemp; that one is ours
// alone and is removed at exit. The pid namespace is part of the name, so
// that two processes with the same pid in two pid namespaces (containers
// that share /dev/shm) never share a directory, and within one directory a
// pid names one live process at most.
//
// The console helper does not choose: it receives the library's directory
// as its fd 3 (CreateWithEventNamespace), checks it the same way and adopts
// it (UseEventNamespace), and closes it before it starts the command
// (CloseEventNamespace).
//
// Leftovers: a process killed outright leaves its event files. Each file
// records its creator's pid and start time (both as /proc shows them), so a
// process can tell a file of a dead process from one of a live process,
// which has that pid and that start time. When a process that chooses the
// directory sets the namespace up (the library at its load, through
// SetUpEventNamespace; any other process at its first named event), it
// removes the files whose creator is dead, and the temporaries
// (".new-<pid>-<n>", see event.cpp) of dead pids; a file whose record
// cannot be read, or whose creator may be alive, is left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"

namespace os {

using namespace impl;

namespace {

// Lock rules: `lock` guards the setting up, adoption and closing of the
// namespace (`directory` changes only under it). `directory` is read
// without the lock (acquire), once it is set. No other lock of the layer is
// held when `lock` is taken, and none is taken under it.
struct EventNamespace {
    LayerMutex lock{LayerLock::EventNamespace};
    std::atomic<int> directory{-1};
    bool closed = false;  // CloseEventNamespace ran: no namespace any more
    std::string path;     // the directory's path (for the tests and the exit hook)
    pid_t madeByPid = 0;  // the mkdtemp directory that this process removes at exit
};

// Never destroyed: event destructors and the exit hooks may run after the
// static destructors.
EventNamespace& Namespace() {
    static EventNamespace* space = new EventNamespace;
    return *space;
}

// The descriptor is a directory of ours with mode 0700. 0, or EACCES.
int CheckPrivateDirectory(int fd) {
    struct stat info{};
    if (fstat(fd, &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 07777) != 0700) return EACCES;
    return 0;
}

// A descriptor of the directory `name` in `base` (at least 10, so that a
// dup2 onto a child's fd 3 never meets itself), made when missing (or made
// already, by mkdtemp): 0, or the errno of a name that is not a private
// directory of ours.
int OpenPrivateDirectory(int base, const char* name, bool madeAlready, int* fd) {
    const bool made = mkdirat(base, name, 0700) == 0 || madeAlready;
    if (!made && errno != EEXIST) return errno;
    const int opened = openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return errno == ENOTDIR ? EACCES : errno;  // ELOOP: a symlink
    const int moved = fcntl(opened, F_DUPFD_CLOEXEC, 10);
    const int moveError = errno;
    close(opened);
    if (moved < 0) return moveError;
    // One that we made now: a umask must not take away the owner's rights.
    if (made) fchmod(moved, 0700);
    const int error = CheckPrivateDirectory(moved);
    if (error != 0) {
        close(moved);
        return error;
    }
    *fd = moved;
    return 0;
}

// The pid namespace's inode number, 0 when /proc does not tell.
unsigned long long PidNamespace() {
    struct stat info{};
    if (stat("/proc/self/ns/pid", &info) != 0) return 0;
    return static_cast<unsigned long long>(info.st_ino);
}

void RemoveMadeDirectoryAtExit() {
    EventNamespace& space = Namespace();
    if (space.madeByPid != getpid()) return;  // a forked child's exit: the directory is the parent's
    rmdir(space.path.c_str());                // empty by now: the names went first (see event.cpp)
}

// Chooses, opens and checks the directory; then removes the leftovers in it.
// Call with the namespace's lock held.
int SetUpLocked(EventNamespace& space) {
    assert(LayerLockHeld(LayerLock::EventNamespace));
    int base = -1;
    std::string baseName;
    std::string usual;
    int error = OpenEventBase(std::getenv("XDG_RUNTIME_DIR"), &base, &baseName, &usual);
    if (error != 0) return error;
    int fd = -1;
    std::string path;
    bool temporary = false;
    error = OpenEventDirectoryIn(base, baseName, usual, &fd, &path, &temporary);
    close(base);
    if (error != 0) return error;
    if (temporary) {
        space.madeByPid = getpid();
        std::atexit(RemoveMadeDirectoryAtExit);
    }
    RemoveLeftoverEvents(fd);
    space.path.swap(path);
    space.directory.store(fd, std::memory_order_release);
    return 0;
}

// A number from a /proc/<pid>/stat field after the command name (field 3 is
// the first): -1 when the file or the field is missing.
long long StatField(const char* statPath, int field) {
    const int fd = open(statPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? -2 : -1;
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -2;  // ESRCH: it ended while we read
    text[got] = '\0';
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) return -1;
    for (int i = 2; i < field && at != nullptr; i++) at = std::strchr(at + 1, ' ');
    return at != nullptr ? std::strtoll(at + 1, nullptr, 10) : -1;
}

// Where a process's start time is read: the stat of its main thread, whose
// start time is the process's. Not the process's own stat, which qemu-user
// makes up for the process that reads its own (with a start time of its own
// reckoning, and its parent's in a forked child), while another process
// reads the kernel's: the two would differ, and a live creator would be
// taken for a dead one whose leftovers go.
void MainThreadStatPath(std::int32_t pid, char* path, std::size_t size) {
    std::snprintf(path, size, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(pid));
}

// The pid as /proc shows it (field 1), which is what IdentityAlive looks
// up, and the start time in clock ticks after boot (field 22).
ProcessIdentity ReadOwnIdentity() {
    ProcessIdentity own{};
    char text[64];
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got > 0) {
            text[got] = '\0';
            own.pid = static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
        }
    }
    if (own.pid <= 0) own.pid = static_cast<std::int32_t>(getpid());
    char statPath[48];
    MainThreadStatPath(own.pid, statPath, sizeof statPath);
    const long long start = StatField(statPath, 22);
    own.start = start > 0 ? static_cast<std::uint64_t>(start) : 0;
    return own;
}

}  // namespace

namespace impl {

// Read once per process (a forked child reads its own); the fields are
// written before the pid that they belong to (release), so a thread that
// finds its pid there reads a complete identity.
ProcessIdentity OwnIdentity() {
    static std::atomic<pid_t> cachedFor{0};
    static std::atomic<std::int32_t> cachedPid{0};
    static std::atomic<std::uint64_t> cachedStart{0};
    const pid_t self = getpid();
    if (cachedFor.load(std::memory_order_acquire) != self) {
        const ProcessIdentity read = ReadOwnIdentity();
        cachedPid.store(read.pid, std::memory_order_relaxed);
        cachedStart.store(read.start, std::memory_order_relaxed);
        cachedFor.store(self, std::memory_order_release);
        return read;
    }
    return ProcessIdentity{cachedPid.load(std::memory_order_relaxed), cachedStart.load(std::memory_order_relaxed)};
}

int CurrentEventDirectory() { return Namespace().directory.load(std::memory_order_acquire); }

namespace {

// False only when no process with the identity lives; an identity that is
// not fully known, or that /proc cannot tell about, may be alive.
bool IdentityAlive(const ProcessIdentity& creator) {
    if (creator.pid <= 0 || creator.start == 0) return true;  // not known: may be alive
    char statPath[48];
    MainThreadStatPath(creator.pid, statPath, sizeof statPath);
    const long long start = StatField(statPath, 22);
    if (start == -2) return false;  // no such process
    if (start < 0) return true;     // cannot tell
    return static_cast<std::uint64_t>(start) == creator.start;
}

}  // namespace

int ReadCreator(int fd, ProcessIdentity* creator) {
    EventFile record{};
    const ssize_t got = pread(fd, &record, sizeof record, 0);
    if (got < 0) return errno;
    if (static_cast<std::size_t>(got) < sizeof record || record.magic != eventFileMagic) return EACCES;
    creator->pid = record.creatorPid;
    creator->start = record.creatorStart;
    return 0;
}

namespace {

// A temporary of CreateFresh (".new-<pid>-<n>") whose maker is dead: it
// holds no record to judge (a process killed while it made the file leaves
// it empty or half written), so its name tells. Our own pid's may be in the
// making on another thread, and a pid that lives may be its maker.
bool DeadTemporary(const char* name) {
    static constexpr char prefix[] = ".new-";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
    char* end = nullptr;
    const long pid = std::strtol(name + sizeof prefix - 1, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '-' || pid == static_cast<long>(getpid())) return false;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void RemoveLeftoverEvents(int directory) {
    // A description of its own: a dup would share (and leave at its end) the
    // directory's read position.
    const int listed = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* folder = fdopendir(listed);
    if (folder == nullptr) {
        close(listed);
        return;
    }
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (DeadTemporary(entry->d_name)) {
            unlinkat(directory, entry->d_name, 0);
            continue;
        }
        const int fd = openat(directory, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info{};
        ProcessIdentity creator{};
        const bool dead = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                          ReadCreator(fd, &creator) == 0 && !IdentityAlive(creator);
        close(fd);
        // A process that has replaced the leftover since (its own event of
        // the name, created over a dead one) keeps it: the name goes only
        // while it still names the file judged, which leaves a window of
        // two system calls rather than of the whole judgement.
        struct stat now{};
        if (dead && fstatat(directory, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == info.st_ino &&
            now.st_dev == info.st_dev)
            unlinkat(directory, entry->d_name, 0);
    }
    closedir(folder);
}

int OpenEventBase(const char* runtimeDirectory, int* base, std::string* baseName, std::string* usual) {
    const unsigned long long space = PidNamespace();
    if (runtimeDirectory != nullptr && runtimeDirectory[0] == '/') {
        const int fd = open(runtimeDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info{};
        if (fd >= 0 && fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 022) == 0) {
            const int error = Allocating([&] {
                *baseName = runtimeDirectory;
                *usual = "trovik-" + std::to_string(space);
            });
            if (error != 0) {
                close(fd);
                return error;
            }
            *base = fd;
            return 0;
        }
        if (fd >= 0) close(fd);  // not ours, or open to others: no place for our events
    }
    const int fd = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = Allocating([&] {
        *baseName = "/dev/shm";
        *usual = "trovik-" + std::to_string(geteuid()) + "-" + std::to_string(space);
    });
    if (error != 0) {
        close(fd);
        return error;
    }
    *base = fd;
    return 0;
}

int OpenEventDirectoryIn(int base, const std::string& baseName, const std::string& usual, int* fd,
                         std::string* path, bool* temporary) {
    *temporary = false;
    int error = OpenPrivateDirectory(base, usual.c_str(), false, fd);
    if (error == 0) return Allocating([&] { *path = baseName + "/" + usual; });
    if (error != EACCES && error != ELOOP) return error;
    // Held by someone or something else: a directory of our own beside it,
    // under a name that nobody can guess.
    std::string made;
    error = Allocating([&] { made = baseName + "/" + usual + "-XXXXXX"; });
    if (error != 0) return error;
    if (mkdtemp(made.data()) == nullptr) return errno;
    error = OpenPrivateDirectory(base, made.c_str() + made.rfind('/') + 1, true, fd);
    if (error != 0) {
        rmdir(made.c_str());
        return error;
    }
    path->swap(made);
    *temporary = true;
    return 0;
}

int EventDirectory(int* fd) {
    EventNamespace& space = Namespace();
    int directory = space.directory.load(std::memory_order_acquire);
    if (directory < 0) {
        LayerLockGuard guard(space.lock);
        directory = space.directory.load(std::memory_order_relaxed);
        if (directory < 0) {
            if (space.closed) return EBADF;
            const int error = SetUpLocked(space);
            if (error != 0) return error;
            directory = space.directory.load(std::memory_order_relaxed);
        }
    }
    *fd = directory;
    return 0;
}

int EventDirectoryPath(std::string* path) {
    int fd = -1;
    const int error = EventDirectory(&fd);
    if (error != 0) return error;
    EventNamespace& space = Namespace();
    LayerLockGuard guard(space.lock);
    return Allocating([&] { *path = space.path; });
}

}  // namespace impl

Bool UseEventNamespace(int fd) {
    EventNamespace& space = Namespace();
    LayerLockGuard guard(space.lock);
    if (space.directory.load(std::memory_order_relaxed) >= 0 || space.closed) return FailWith(EBUSY);
    int error = CheckPrivateDirectory(fd);
    if (error != 0) return FailWith(error);
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0) return FailWith(errno);
    close(fd);
    space.directory.store(moved, std::memory_order_release);
    return 1;
}

void SetUpEventNamespace() {
    int fd = -1;
    EventDirectory(&fd);
}

void CloseEventNamespace() {
    EventNamespace& space = Namespace();
    LayerLockGuard guard(space.lock);
    const int fd = space.directory.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) close(fd);
    space.closed = true;
}

}  // namespace os
