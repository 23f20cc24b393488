// Linux: manual-reset events on a futex word. An unnamed event keeps its
// word in its own record; a named one lives in a file of the event
// namespace, the private directory of namespace.cpp, which the console
// helper opens from its own process. This file owns the events' state
// changes (CreateEventA, OpenEventA, SetEvent, ResetEvent, PulseEvent), the
// event files with their creator's record, and the names that this process
// created and must remove again; the waiting is in wait.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/linux/internal.h"

namespace os {

using fault::Fires;
using fault::Op;
using namespace impl;

namespace {

// The names that events made by CreateEventA in this process still hold,
// with the pid that made each (a forked child's exit removes none of its
// parent's). A process that exits with such events open (the JVM leaves the
// events of running helpers open) removes the names at its exit, so nothing
// stays in the namespace; the helpers keep their mappings. Only a process
// killed outright leaves its names behind (see the leftovers in
// namespace.cpp).
// Lock rules: `lock` guards `names` only; it is a leaf (no other lock is
// taken under it) and is held for no system call but unlinkat. Asserted in
// debug builds (LayerLock in internal.h).
struct CreatedName {
    std::string name;
    pid_t pid;
};
struct CreatedNames {
    LayerMutex lock{LayerLock::CreatedNames};
    std::vector<CreatedName> names;  // one entry per live event, so a name may repeat
};

// Never destroyed: the exit hook and late event destructors may run after
// the static destructors.
CreatedNames& Created() {
    static CreatedNames* created = new CreatedNames;
    return *created;
}

void RemoveCreatedNamesAtExit() {
    CreatedNames& created = Created();
    LayerLockGuard guard(created.lock);
    const int directory = CurrentEventDirectory();
    const pid_t self = getpid();
    for (const CreatedName& entry : created.names)
        if (entry.pid == self && directory >= 0) unlinkat(directory, entry.name.c_str(), 0);
    created.names.clear();  // an event destroyed later finds its name gone and unlinks nothing
}

// Records a name that the event will remove: 0 or ENOMEM.
int AddCreatedName(const std::string& name) {
    static std::once_flag hook;
    std::call_once(hook, [] { std::atexit(RemoveCreatedNamesAtExit); });
    CreatedNames& created = Created();
    LayerLockGuard guard(created.lock);
    return Allocating([&] { created.names.push_back(CreatedName{name, getpid()}); });
}

// Removes the name, unless the exit hook has done so already.
void RemoveCreatedName(const std::string& name) {
    CreatedNames& created = Created();
    LayerLockGuard guard(created.lock);
    const pid_t self = getpid();
    const auto found = std::find_if(created.names.begin(), created.names.end(),
                                    [&](const CreatedName& entry) { return entry.name == name && entry.pid == self; });
    if (found == created.names.end()) return;
    created.names.erase(found);
    const int directory = CurrentEventDirectory();
    if (directory >= 0) unlinkat(directory, name.c_str(), 0);
}

// Opened files must be regular, the calling user's own, private and big
// enough: anything else is someone else's or not one of our events.
int CheckOwnEvent(int fd) {
    struct stat info{};
    if (sys.fstat(fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
        info.st_size < static_cast<off_t>(sizeof(EventFile)))
        return EACCES;
    return 0;
}

// Maps the event's file from an open descriptor (closed by the caller).
int MapEvent(int fd, Event* event) {
    void* page = sys.mmap(nullptr, sizeof(EventFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return errno;
    event->mapping = page;
    // The file starts with one lock-free atomic word, zero when made by ftruncate.
    event->word = &static_cast<EventFile*>(page)->word;
    return 0;
}

int OpenExisting(int directory, const char* name, Event* event) {
    const int fd = sys.openat(directory, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return errno == ELOOP ? EACCES : errno;  // a symlink is not one of our events
    int error = CheckOwnEvent(fd);
    if (error == 0) error = MapEvent(fd, event);
    close(fd);
    return error;
}

// A name for a file that is being made, unique in this process and apart
// from every event name (those never start with a dot).
int TemporaryName(std::string* name) {
    static std::atomic<unsigned> counter{0};
    char text[48];
    std::snprintf(text, sizeof text, ".new-%d-%u", static_cast<int>(getpid()), counter.fetch_add(1));
    return Allocating([&] { *name = text; });
}

// Writes the file's record: the word in its first state and this process as
// its creator. The record is complete before the file gets its name.
void WriteRecord(EventFile* file, bool initialState) {
    const ProcessIdentity self = OwnIdentity();
    file->creatorPid = self.pid;
    file->creatorStart = self.start;
    file->magic = eventFileMagic;
    file->word.store(initialState ? signalledBit : 0u, std::memory_order_release);
}

// Gives the file's record its blocks before it is mapped. ftruncate leaves
// a hole, and a store into a mapped hole that the file system cannot fill
// (a full tmpfs: /dev/shm is shared by every local user, a container's is
// 64 MB) is a SIGBUS, which would end the JVM; here it is ENOSPC, which
// the launch reports. posix_fallocate (glibc 2.2) returns the error rather
// than setting errno; where the file system has no fallocate, glibc writes
// the zeros itself, which a fresh file can take. Only made files need it:
// a file that is opened was made by CreateFresh, its blocks already given.
int AllocateRecord(int fd) { return posix_fallocate(fd, 0, sizeof(EventFile)); }

// A new event file, made whole under a temporary name and then linked to
// its name, so that no other process ever finds the name with a file that
// is half made. 0, EEXIST when the name exists, or the errno.
int CreateFresh(int directory, const char* name, bool initialState, Event* event) {
    std::string temporary;
    int error = TemporaryName(&temporary);
    if (error != 0) return error;
    const int fd =
        sys.openat(directory, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // fchmod: a umask must not take away the owner's rights.
    error = sys.fchmod(fd, 0600) == 0 && sys.ftruncate(fd, sizeof(EventFile)) == 0 ? 0 : errno;
    if (error == 0) error = AllocateRecord(fd);
    if (error == 0) error = MapEvent(fd, event);
    if (error == 0) {
        WriteRecord(static_cast<EventFile*>(event->mapping), initialState);
        if (sys.linkat(directory, temporary.c_str(), directory, name, 0) != 0) error = errno;
    }
    unlinkat(directory, temporary.c_str(), 0);
    close(fd);
    if (error != 0 && event->mapping != nullptr) {
        munmap(event->mapping, sizeof(EventFile));
        event->mapping = nullptr;
        event->word = nullptr;
    }
    return error;
}

// What an existing event file of the name is: 0 and *mine when this
// process made it, which is then mapped; 0 and !*mine when it is a
// leftover (made by another process, or no complete event file at all),
// which is then removed; ENOENT when it went meanwhile; or an errno.
int TakeExisting(int directory, const char* name, Event* event, bool* mine) {
    *mine = false;
    const int fd = sys.openat(directory, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno != ELOOP) return errno;  // ELOOP: a symlink, which no event is
    ProcessIdentity creator{};
    const int readError = fd >= 0 ? ReadCreator(fd, &creator) : EACCES;
    int error = 0;
    if (readError == 0 && creator == OwnIdentity()) {
        *mine = true;
        error = CheckOwnEvent(fd);
        if (error == 0) error = MapEvent(fd, event);
    } else if (readError != 0 && readError != EACCES) {
        error = readError;
    } else {
        unlinkat(directory, name, 0);  // ours to remove: the directory is private
    }
    if (fd >= 0) close(fd);
    return error;
}

// Creates the named event, or opens the one that this process made before
// with the state it has (*existed then true). An existing file of the name
// that this process did not make is a leftover of a dead process that had
// our pid (names carry the pid, and the namespace is per pid namespace): it
// is replaced by a new event in its initial state, never adopted. The event
// made here removes the name at its end (*name is taken over then); one
// opened here removes nothing.
int CreateNamed(std::string* name, bool initialState, Event* event, bool* existed) {
    int directory = -1;
    int error = EventDirectory(&directory);
    if (error != 0) return error;
    for (int attempt = 0; attempt < 4; attempt++) {
        error = CreateFresh(directory, name->c_str(), initialState, event);
        bool mine = false;
        if (error == EEXIST) {
            error = TakeExisting(directory, name->c_str(), event, &mine);
            if (error == ENOENT || (error == 0 && !mine)) continue;  // gone, or a leftover removed: make it anew
        }
        if (error != 0) return error;
        *existed = mine;
        // Only the event that made the file removes the name: one opened here
        // as this process's (made by another copy of the library in this
        // process, or earlier by this copy) leaves it to its maker, whose
        // event may still be in use.
        if (mine) return 0;
        error = AddCreatedName(*name);
        if (error != 0) {
            unlinkat(directory, name->c_str(), 0);
            return error;
        }
        event->unlinkName.swap(*name);
        return 0;
    }
    return EAGAIN;
}

// A new event record with its handle in *h: unnamed, or the named event
// made or opened by CreateNamed.
int MakeEvent(const char* name, bool initialState, Handle* h, bool* existed) {
    std::shared_ptr<Event> event;
    int error = MakeShared(&event);
    if (error != 0) return error;
    if (name == nullptr || *name == '\0') {
        event->word = &event->localWord;
        event->localWord.store(initialState ? signalledBit : 0u, std::memory_order_relaxed);
    } else {
        std::string copy;
        error = Allocating([&] { copy = name; });
        if (error == 0) error = CreateNamed(&copy, initialState, event.get(), existed);
        if (error != 0) return error;
    }
    return InsertHandle(Kind::Event, std::move(event), h);
}

// Opens the existing named event into a new record with its handle in *h.
int OpenEvent(const char* name, Handle* h) {
    std::shared_ptr<Event> event;
    int directory = -1;
    int error = MakeShared(&event);
    if (error == 0) error = EventDirectory(&directory);
    if (error == 0) error = OpenExisting(directory, name, event.get());
    if (error != 0) return error;
    return InsertHandle(Kind::Event, std::move(event), h);
}

}  // namespace

namespace impl {

Event::~Event() {
    assert(!LayerLockHeld(LayerLock::HandleTable));
    if (mapping != nullptr) munmap(mapping, sizeof(EventFile));
    if (!unlinkName.empty()) RemoveCreatedName(unlinkName);
}

namespace {

// SetEvent's work: 0, or EBADF when h names no event.
int SignalEvent(Handle h) {
    std::shared_ptr<Event> event;
    const int error = LookupObject(h, Kind::Event, &event);
    if (error != 0) return error;
    AdvanceWord(event->word, true);
    return 0;
}

}  // namespace

}  // namespace impl

// Deviations from Windows: only manual-reset events (an auto-reset one fails
// with EINVAL); the security attributes are not looked at; a name may not
// hold '/' or start with '.'. A named event leaves the namespace when the
// event that CreateEventA made in this process is destroyed (its last
// handle closed): events opened before keep working, but the name no
// longer finds them, whereas Windows keeps a name while any handle to it is
// open. An existing event of the name opens in its state only when this
// process created it; one that another process left is replaced by a new
// one (see CreateNamed). On success the last error is EEXIST when this
// process's event of the name existed, else 0, as Windows gives
// ERROR_ALREADY_EXISTS.
Handle CreateEventA(const SecurityAttributes* /*attributes*/, Bool manualReset, Bool initialState, const char* name) {
    if (Fires(Op::CreateEventA)) return nullptr;
    if (!manualReset) return FailNull(EINVAL);
    if (name != nullptr && (std::strchr(name, '/') != nullptr || name[0] == '.')) return FailNull(EINVAL);
    Handle h = nullptr;
    bool existed = false;
    const int error = MakeEvent(name, initialState != 0, &h, &existed);
    if (error != 0) return FailNull(error);
    SetLastError(existed ? EEXIST : 0);
    return h;
}

// Opens an existing named event: ENOENT when there is none, EACCES when the
// file is not the calling user's own private event. The access mask and
// the inherit flag are not looked at. Never removes the name.
Handle OpenEventA(Dword /*access*/, Bool /*inherit*/, const char* name) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || name[0] == '.')
        return FailNull(EINVAL);
    Handle h = nullptr;
    const int error = OpenEvent(name, &h);
    if (error != 0) return FailNull(error);
    return h;
}

Bool SetEvent(Handle h) {
    const int error = SignalEvent(h);
    if (error != 0) return FailWith(error);
    return 1;
}

Bool ResetEvent(Handle h) {
    std::shared_ptr<Event> event;
    const int error = LookupObject(h, Kind::Event, &event);
    if (error != 0) return FailWith(error);
    event->word->fetch_and(~signalledBit, std::memory_order_acq_rel);
    return 1;
}

// A new generation with bit 0 clear: the waiters present now see the
// generation change and go; later ones find the event reset.
Bool PulseEvent(Handle h) {
    std::shared_ptr<Event> event;
    const int error = LookupObject(h, Kind::Event, &event);
    if (error != 0) return FailWith(error);
    AdvanceWord(event->word, false);
    return 1;
}

}  // namespace os
