// Linux: the processes that this layer started. The registry of their
// records and the reaper thread that reaps each one once it has ended and no
// handle to it is open (as Windows keeps a process id in use while a handle
// is open). Their creation is in spawn.cpp, the public operations on their
// handles in process_handle.cpp.
//
// A process is known by its pidfd where the kernel has pidfds (Linux 5.4);
// elsewhere by its pid alone, which stays safe to wait on because nobody
// but us reaps it: until we do, its zombie holds the pid. There, instead of
// the reaper, each process has a watcher thread of its own (see WatchProcess).
// A served process (a child of the spawn server, server/server.h) is known
// by its record's key: its creation channel and the server tell its start
// and its end (server/served.cpp moves its state), and the server reaps it
// once its record has ended.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <array>
#include <memory>

#include "os/child_linux.h"
#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"

namespace os {

using namespace impl;

namespace {

// Lock rules: `lock` guards `records`, `reaperStarted` and the mutable
// fields of every ProcessRecord. It is held for short, non-blocking work
// only (waitid with WNOHANG, epoll_ctl, a vector update, the start of the
// reaper or of a watcher thread); it is never held together with the handle
// table's lock, and a record ends after it is released. Asserted in debug
// builds (LayerLock in internal.h).
//
// Reaping, exactly once, under the lock: a process is reaped when it has
// ended and no handle to it is open. The reaper thread does it for ends that
// come with no handle open; CloseHandle of the last handle does it for a
// process that had already ended. Until then its zombie keeps the pid from
// being reused, as a Windows process id stays in use while a handle is open.
// Only our own pids are ever reaped (never waitpid(-1) or P_ALL): the JVM
// reaps the children that it started itself, by their pids.
struct ProcessRegistry {
    LayerMutex lock{LayerLock::ProcessRegistry};
    std::vector<std::shared_ptr<ProcessRecord>> records;  // started by us, not yet reaped
    int epollFd = -1;                                     // the reaper's pidfds
    bool reaperStarted = false;
    std::uint64_t nextKey = 1;
};

// Never destroyed, like the handle table.
ProcessRegistry& Registry() {
    static ProcessRegistry* registry = new ProcessRegistry;
    return *registry;
}

// waitid on this one process: by its pidfd where it has one, else by its pid.
int WaitOnRecord(const ProcessRecord& record, siginfo_t* info, int options) {
    if (record.pidfd >= 0)
        return sys.waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(record.pidfd), info, options);
    return sys.waitid(P_PID, static_cast<id_t>(record.pid), info, options);
}

// Call with the registry's lock held. Reads the status of an ended process
// without reaping it (WNOWAIT) and caches it; afterwards record.ended tells.
void RefreshStatusLocked(ProcessRecord& record) {
    assert(LayerLockHeld(LayerLock::ProcessRegistry));
    if (record.ended) return;
    if (record.server != nullptr) {  // a served end is told on its channel, or by its server
        LookAtChannel(record);
        return;
    }
    siginfo_t info{};
    if (WaitOnRecord(record, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        record.exitError = errno;  // ECHILD: reaped behind our back, the status is lost
        record.reaped = true;
        MarkEndedLocked(record);
        return;
    }
    if (info.si_pid == 0) return;  // still running
    record.exitCode = child::ExitCodeOf(info);
    MarkEndedLocked(record);
}

// Call with the registry's lock held, for an ended record with no handle.
void ReapLocked(ProcessRegistry& registry, const std::shared_ptr<ProcessRecord>& record) {
    assert(LayerLockHeld(LayerLock::ProcessRegistry));
    assert(record.use_count() > 1);  // the caller's reference: the record ends after the lock
    if (!record->reaped) {
        siginfo_t info{};
        if (record->server == nullptr) WaitOnRecord(*record, &info, WEXITED | WNOHANG);
        record->reaped = true;  // a served one: by the server, at the record's end
    }
    if (record->pidfd >= 0) sys.epollCtl(registry.epollFd, EPOLL_CTL_DEL, record->pidfd, nullptr);
    auto& records = registry.records;
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
}

// The reaper: woken through epoll when one of our processes ends. Each
// pidfd is registered one-shot, since it stays readable once the process has
// ended; a record whose key is gone was reaped by CloseHandle meanwhile.
void OnProcessEnded(std::uint64_t key) {
    ProcessRegistry& registry = Registry();
    std::shared_ptr<ProcessRecord> reaped;  // ends (closing its pidfd) after the lock is released
    LayerLockGuard guard(registry.lock);
    for (const std::shared_ptr<ProcessRecord>& record : registry.records) {
        if (record->key != key) continue;
        RefreshStatusLocked(*record);
        if (!record->ended) {
            epoll_event again{};
            again.events = EPOLLIN | EPOLLONESHOT;
            again.data.u64 = key;
            sys.epollCtl(registry.epollFd, EPOLL_CTL_MOD, record->pidfd, &again);
        } else if (record->openHandles == 0) {
            reaped = record;  // ReapLocked drops the registry's reference
            ReapLocked(registry, reaped);
        }
        return;
    }
}

// The watcher of one process where there is no pidfd: it sleeps until the
// process has ended, leaving it unreaped (WNOWAIT), then does what the
// reaper does at a pidfd's readiness. It owns a heap copy of the record's
// reference. It never reaps by its waitid, so a record reaped meanwhile by
// CloseHandle (whose pid may then be reused) is only looked at, under the
// lock, and left alone.
void* WatchProcess(void* argument) {
    std::shared_ptr<ProcessRecord> record;
    {
        std::unique_ptr<std::shared_ptr<ProcessRecord>> own(static_cast<std::shared_ptr<ProcessRecord>*>(argument));
        record = std::move(*own);
    }
    siginfo_t info{};
    while (sys.waitid(P_PID, static_cast<id_t>(record->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    if (record->reaped) return nullptr;
    RefreshStatusLocked(*record);
    if (record->ended && record->openHandles == 0) ReapLocked(registry, record);
    return nullptr;  // the record ends after the lock is released, with `record`
}

// The watcher's stack: it makes a few calls, none deep.
constexpr std::size_t watcherStackSize = 256 * 1024;

int StartWatcher(const std::shared_ptr<ProcessRecord>& record) {
    std::unique_ptr<std::shared_ptr<ProcessRecord>> watchersOwn;
    int error = Allocating([&] { watchersOwn.reset(new std::shared_ptr<ProcessRecord>(record)); });
    if (error == 0) error = StartDetachedThread(WatchProcess, watchersOwn.get(), watcherStackSize);
    if (error == 0) watchersOwn.release();  // the watcher's now
    return error;
}

void* RunReaper(void* argument) {
    const int epollFd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
    for (;;) {
        std::array<epoll_event, 16> events{};
        assert(!AnyLayerLockHeld());
        const int count = sys.epollWait(epollFd, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < count; i++) OnProcessEnded(events[i].data.u64);
    }
    return nullptr;
}

}  // namespace

namespace impl {

ProcessRecord::~ProcessRecord() {
    assert(!LayerLockHeld(LayerLock::HandleTable) && !LayerLockHeld(LayerLock::ProcessRegistry));
    if (pidfd >= 0) close(pidfd);
    if (served.channel >= 0) close(served.channel);
    if (server != nullptr) SendRelease(*server, key);
}

int EnsureReaper() {
    if (!Kernel().pidfd) return 0;  // each process has its watcher instead
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    if (registry.reaperStarted) return 0;
    if (registry.epollFd < 0) {
        registry.epollFd = sys.epollCreate1(EPOLL_CLOEXEC);
        if (registry.epollFd < 0) return errno;
    }
    const int error =
        StartDetachedThread(RunReaper, reinterpret_cast<void*>(static_cast<std::intptr_t>(registry.epollFd)), 0);
    if (error != 0) {
        close(registry.epollFd);  // nothing stays behind; the next creation makes it anew
        registry.epollFd = -1;
        return error;
    }
    registry.reaperStarted = true;
    return 0;
}

int RegisterProcess(const std::shared_ptr<ProcessRecord>& record) {
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    record->key = registry.nextKey++;
    int error = Allocating([&] { registry.records.push_back(record); });
    if (error != 0) return error;
    if (record->pidfd >= 0) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = record->key;
        if (sys.epollCtl(registry.epollFd, EPOLL_CTL_ADD, record->pidfd, &event) != 0) error = errno;
    } else {
        // Started under the lock: the watcher takes it before it looks at
        // the record, so it never sees a record that failed to register.
        error = StartWatcher(record);
    }
    if (error != 0) registry.records.pop_back();
    return error;
}

int RegisterServedProcess(const std::shared_ptr<ProcessRecord>& record) {
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    record->key = registry.nextKey++;
    return Allocating([&] { registry.records.push_back(record); });
}

void UnregisterProcess(const std::shared_ptr<ProcessRecord>& record) {
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    record->openHandles = 0;
    record->reaped = true;
    auto& records = registry.records;
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
}

namespace {

// The served record of the key, under the registry's lock; null when it is
// gone (its creation failed, or it was reaped).
std::shared_ptr<ProcessRecord> FindServedLocked(ProcessRegistry& registry, const ServerConnection* server,
                                                std::uint64_t key) {
    assert(LayerLockHeld(LayerLock::ProcessRegistry));
    for (const std::shared_ptr<ProcessRecord>& record : registry.records) {
        if (record->key == key && record->server.get() == server) return record;
    }
    return nullptr;
}

// Under the registry's lock: a served record that the news has ended, with
// no handle left, is reaped; its reference goes to *ended, which ends it
// after the lock. Without memory for it the record stays registered,
// ended, until the process's exit.
void ReapIfReleasedLocked(ProcessRegistry& registry, const std::shared_ptr<ProcessRecord>& record,
                          std::vector<std::shared_ptr<ProcessRecord>>* ended) {
    if (!record->ended || record->openHandles != 0 || record->reaped) return;
    if (Allocating([&] { ended->push_back(record); }) != 0) return;
    ReapLocked(registry, record);
}

}  // namespace

void TellServed(const ServerConnection* server, std::uint64_t key, const ServedNews& news) {
    std::vector<std::shared_ptr<ProcessRecord>> ended;  // end after the registry's lock
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    const std::shared_ptr<ProcessRecord> record = FindServedLocked(registry, server, key);
    if (record == nullptr) return;
    MoveServed(*record, news);
    ReapIfReleasedLocked(registry, record, &ended);
}

void TellRecord(const std::shared_ptr<ProcessRecord>& record, const ServedNews& news) {
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    MoveServed(*record, news);
}

void ServerGone(const ServerConnection* server) {
    std::vector<std::shared_ptr<ProcessRecord>> ended;  // end after the registry's lock
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    ServedNews gone;
    gone.fact = ServedFact::ServerGone;
    auto& records = registry.records;
    for (std::size_t i = 0; i < records.size();) {
        const std::shared_ptr<ProcessRecord> record = records[i];
        if (record->server.get() == server) {
            MoveServed(*record, gone);
            ReapIfReleasedLocked(registry, record, &ended);
        }
        if (i < records.size() && records[i] == record) i++;  // else it was reaped, and the next one moved here
    }
}

void ReleaseProcessHandle(const std::shared_ptr<ProcessRecord>& record) {
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    if (--record->openHandles > 0) return;
    RefreshStatusLocked(*record);
    if (record->ended) ReapLocked(registry, record);
}

bool ProcessEnded(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return sys.poll(&ended, 1, 0) > 0;
}

bool ChannelToldEnd(const std::shared_ptr<ProcessRecord>& record) {
    if (!WaitsOnChannel(*record)) return false;
    if (!ProcessEnded(record->served.channel)) return false;  // readable once the end is told, or at its end
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    LookAtChannel(*record);
    if (!record->ended) return false;
    // Its last handle may have gone while the wait ran: nobody else would
    // reap it until the server's Ended. The caller's reference keeps it past the lock.
    if (record->openHandles == 0 && !record->reaped) ReapLocked(registry, record);
    return true;
}

std::shared_ptr<ProcessRecord> OpenRecord(Dword processId) {
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    for (const std::shared_ptr<ProcessRecord>& candidate : registry.records) {
        if (static_cast<Dword>(candidate->pid) == processId && !candidate->reaped) {
            candidate->openHandles++;
            return candidate;
        }
    }
    return nullptr;
}

int ReadExitCode(ProcessRecord& record, Dword* exitCode) {
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    RefreshStatusLocked(record);
    if (record.ended && record.exitError != 0) return record.exitError;
    *exitCode = record.ended ? record.exitCode : StillActive;
    return 0;
}

std::size_t RegisteredProcessCount() {
    ProcessRegistry& registry = Registry();
    LayerLockGuard guard(registry.lock);
    return registry.records.size();
}

}  // namespace impl

}  // namespace os
