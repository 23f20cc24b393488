// Linux: manual-reset events on a futex word. An unnamed event keeps its
// word in its own record; a named one lives in a POSIX shared-memory object
// "/trovik-<name>" that the console helper opens from its own process. This
// file owns the events' state changes (CreateEventA, OpenEventA, SetEvent,
// ResetEvent, PulseEvent) and the names that this process created and must
// remove again; the waiting is in wait.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/linux/internal.h"

namespace os {

using fault::Fires;
using fault::Op;
using namespace impl;

namespace {

constexpr const char* shmPrefix = "/trovik-";

// The shm names that events made by CreateEventA in this process still
// hold. A process that exits with such events open (the JVM leaves the
// events of running helpers open) removes the names at its exit, so
// nothing stays in /dev/shm; the helpers keep their mappings. Only a process
// killed outright leaves its names behind.
// Lock rules: `lock` guards `names` only; it is a leaf (no other lock is
// taken under it) and is held for no system call but shm_unlink.
struct CreatedNames {
    std::mutex lock;
    std::vector<std::string> names;  // one entry per live event, so a name may repeat
};

// Never destroyed: the exit hook and late event destructors may run after
// the static destructors.
CreatedNames& Created() {
    static CreatedNames* created = new CreatedNames;
    return *created;
}

void RemoveCreatedNamesAtExit() {
    CreatedNames& created = Created();
    std::lock_guard<std::mutex> guard(created.lock);
    for (const std::string& name : created.names) shm_unlink(name.c_str());
    created.names.clear();  // an event destroyed later finds its name gone and unlinks nothing
}

// Records a name that the event will remove: 0 or ENOMEM.
int AddCreatedName(const std::string& name) {
    static std::once_flag hook;
    std::call_once(hook, [] { std::atexit(RemoveCreatedNamesAtExit); });
    CreatedNames& created = Created();
    std::lock_guard<std::mutex> guard(created.lock);
    return Allocating([&] { created.names.push_back(name); });
}

// Removes the name, unless the exit hook has done so already.
void RemoveCreatedName(const std::string& name) {
    CreatedNames& created = Created();
    std::lock_guard<std::mutex> guard(created.lock);
    const auto found = std::find(created.names.begin(), created.names.end(), name);
    if (found == created.names.end()) return;
    created.names.erase(found);
    shm_unlink(name.c_str());
}

// Opened objects must be the calling user's own, private and big enough:
// anything else is someone else's or not one of our events.
int CheckOwnEvent(int fd) {
    struct stat info{};
    if (sys.fstat(fd, &info) != 0) return errno;
    if (info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
        info.st_size < static_cast<off_t>(sizeof(Word)))
        return EACCES;
    return 0;
}

// Maps the event's word from an open shm descriptor (closed by the caller).
int MapWord(int fd, Event* event) {
    void* page = sys.mmap(nullptr, sizeof(Word), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return errno;
    event->mapping = page;
    // The page holds one lock-free atomic word, zero when made by ftruncate.
    event->word = static_cast<Word*>(page);
    return 0;
}

int OpenExisting(const std::string& shmName, Event* event) {
    const int fd = sys.shmOpen(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    int error = CheckOwnEvent(fd);
    if (error == 0) error = MapWord(fd, event);
    close(fd);
    return error;
}

// Creates the named event, or opens the existing one with the state it has
// (*existed then true). The object made here removes the name at its end;
// *shmName is taken over by the event.
int CreateNamed(std::string* shmName, bool initialState, Event* event, bool* existed) {
    for (int attempt = 0; attempt < 4; attempt++) {
        const int fd = sys.shmOpen(shmName->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // fchmod: a umask must not take away the owner's rights.
            int error = sys.fchmod(fd, 0600) == 0 && sys.ftruncate(fd, sizeof(Word)) == 0 ? 0 : errno;
            if (error == 0) error = MapWord(fd, event);
            close(fd);
            if (error == 0) {
                event->word->store(initialState ? signalledBit : 0u, std::memory_order_release);
                error = AddCreatedName(*shmName);
            }
            if (error != 0) {
                shm_unlink(shmName->c_str());
                return error;
            }
            event->unlinkName.swap(*shmName);
            return 0;
        }
        if (errno != EEXIST) return errno;
        int error = OpenExisting(*shmName, event);
        if (error == ENOENT) continue;  // removed between the two opens: make it anew
        if (error == 0) error = AddCreatedName(*shmName);
        if (error != 0) return error;
        event->unlinkName.swap(*shmName);
        *existed = true;
        return 0;
    }
    return EAGAIN;
}

// The shm object's name of an event's name.
int ShmName(const char* name, std::string* shmName) {
    return Allocating([&] { *shmName = std::string(shmPrefix) + name; });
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
        std::string shmName;
        error = ShmName(name, &shmName);
        if (error == 0) error = CreateNamed(&shmName, initialState, event.get(), existed);
        if (error != 0) return error;
    }
    return InsertHandle(Kind::Event, std::move(event), false, h);
}

// Opens the existing named event into a new record with its handle in *h.
int OpenEvent(const char* name, Handle* h) {
    std::shared_ptr<Event> event;
    std::string shmName;
    int error = MakeShared(&event);
    if (error == 0) error = ShmName(name, &shmName);
    if (error == 0) error = OpenExisting(shmName, event.get());
    if (error != 0) return error;
    return InsertHandle(Kind::Event, std::move(event), false, h);
}

}  // namespace

namespace impl {

Event::~Event() {
    if (mapping != nullptr) munmap(mapping, sizeof(Word));
    if (!unlinkName.empty()) RemoveCreatedName(unlinkName);
}

int SignalEvent(Handle h) {
    std::shared_ptr<Event> event;
    const int error = LookupObject(h, Kind::Event, &event);
    if (error != 0) return error;
    AdvanceWord(event->word, true);
    return 0;
}

}  // namespace impl

// Deviations from Windows: only manual-reset events (an auto-reset one fails
// with EINVAL); the security attributes are not looked at; a name may not
// hold '/'. A named event's object leaves /dev/shm when the event that
// CreateEventA made in this process is destroyed (its last handle closed):
// events opened before keep working, but the name no longer finds them,
// whereas Windows keeps a name while any handle to it is open. On success
// the last error is EEXIST when the name existed, else 0, as Windows gives
// ERROR_ALREADY_EXISTS.
Handle CreateEventA(const SecurityAttributes* /*attributes*/, Bool manualReset, Bool initialState, const char* name) {
    if (Fires(Op::CreateEventA)) return nullptr;
    if (!manualReset) return FailNull(EINVAL);
    if (name != nullptr && std::strchr(name, '/') != nullptr) return FailNull(EINVAL);
    Handle h = nullptr;
    bool existed = false;
    const int error = MakeEvent(name, initialState != 0, &h, &existed);
    if (error != 0) return FailNull(error);
    SetLastError(existed ? EEXIST : 0);
    return h;
}

// Opens an existing named event: ENOENT when there is none, EACCES when the
// object is not the calling user's own private event. The access mask and
// the inherit flag are not looked at. Never removes the name.
Handle OpenEventA(Dword /*access*/, Bool /*inherit*/, const char* name) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return FailNull(EINVAL);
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
