// Linux: pipe ends, pipe2 file descriptors behind handles: CreatePipe,
// ReadFile, WriteFile and PeekNamedPipe, the copies of the process's own
// standard descriptors (DuplicateStandardHandle), the release of a pipe
// whose writers have ended (ReleaseEndedPipe), and the shield that keeps a
// write to a pipe without reader from raising SIGPIPE.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>

#include "os/linux/internal.h"

namespace os {

using fault::Fires;
using fault::Op;
using namespace impl;

namespace impl {

PipeEnd::~PipeEnd() {
    assert(!LayerLockHeld(LayerLock::HandleTable));
    // Not retried after EINTR: the descriptor may already be reused.
    if (fd >= 0) close(fd);
}

}  // namespace impl

namespace {

// True when a SIGPIPE would not end the process: it is ignored or handled
// (a JVM installs a handler of its own at its start). Read once, at the
// first write: a process that changes it later is not looked at again.
bool PipeSignalHarmless() {
    static const bool harmless = [] {
        struct sigaction current{};
        sigaction(SIGPIPE, nullptr, &current);
        return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
    }();
    return harmless;
}

ssize_t WriteRetrying(int fd, const void* buffer, Dword toWrite) {
    ssize_t done = 0;
    do {
        done = ::write(fd, buffer, toWrite);
    } while (done < 0 && errno == EINTR);
    return done;
}

// A write under a blocked SIGPIPE; the signal that an EPIPE raised is taken
// off again (unless one was pending already, which is somebody else's).
ssize_t WriteShieldingPipeSignal(int fd, const void* buffer, Dword toWrite) {
    sigset_t pipeSignal;
    sigset_t previous;
    sigset_t pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t done = WriteRetrying(fd, buffer, toWrite);
    const int error = done < 0 ? errno : 0;
    if (error == EPIPE && !wasPending) {
        const timespec zero{};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return done;
}

// A pipe whose two descriptors are both above 2, so that a dup2 onto 0..2
// for a child never clobbers the source of another one. Both close-on-exec.
int OpenPipeAbove2(int (&fds)[2]) {
    if (sys.pipe2(fds, O_CLOEXEC) != 0) return errno;
    for (int& fd : fds) {
        if (fd >= 3) continue;
        const int moved = sys.fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        close(fd);
        fd = moved;
        if (moved < 0) {
            for (const int other : fds)
                if (other >= 0) close(other);
            return error;
        }
    }
    return 0;
}

// The records first, then the descriptors, which the records own from then
// on: a failure after that point lets go of the records, and they close them.
int MakePipe(Handle* readEnd, Handle* writeEnd) {
    std::shared_ptr<PipeEnd> ends[2];
    int error = MakeShared(&ends[0]);
    if (error == 0) error = MakeShared(&ends[1]);
    if (error != 0) return error;
    int fds[2] = {-1, -1};
    error = OpenPipeAbove2(fds);
    if (error != 0) return error;
    ends[0]->fd = fds[0];
    ends[1]->fd = fds[1];
    Handle handles[2] = {nullptr, nullptr};
    error = InsertHandle(Kind::Pipe, ends[0], &handles[0]);
    if (error == 0) error = InsertHandle(Kind::Pipe, ends[1], &handles[1]);
    if (error != 0) {
        DropHandle(handles[0]);
        return error;
    }
    *readEnd = handles[0];
    *writeEnd = handles[1];
    return 0;
}

}  // namespace

// The size is a hint that Linux does not need: the pipe keeps the kernel's
// default size, which is never smaller than what the caller asked for in
// practice (64 KiB).
// The security attributes' inherit flag is not looked at (see
// SetHandleInformation).
Bool CreatePipe(Handle* readEnd, Handle* writeEnd, const SecurityAttributes* /*attributes*/, Dword /*sizeHint*/) {
    if (Fires(Op::CreatePipe)) return 0;
    if (readEnd == nullptr || writeEnd == nullptr) return FailWith(EINVAL);
    const int error = MakePipe(readEnd, writeEnd);
    if (error != 0) return FailWith(error);
    return 1;
}

namespace {

ssize_t ReadRetrying(int fd, void* buffer, std::size_t toRead) {
    ssize_t done = 0;
    do {
        done = ::read(fd, buffer, toRead);
    } while (done < 0 && errno == EINTR);
    return done;
}

// Called with end.readLock held. Makes the end's read-ahead buffer at its
// first read; null (plain reads from then on) when memory is short.
ReadAhead* ReadAheadOf(PipeEnd& end) {
    assert(LayerLockHeld(LayerLock::PipeRead));
    if (end.readAhead == nullptr) {
        end.readAhead.reset(new (std::nothrow) ReadAhead);
    }
    return end.readAhead.get();
}

}  // namespace

// Waits until at least one byte, the end of the data or an error. Deviation
// from Windows: the end of the data (the writer closed) is success with 0
// bytes, never ERROR_BROKEN_PIPE.
//
// Read-ahead: a read that asks for less than 64 KiB reads up to 64 KiB from
// the pipe into the end's buffer and hands out at most the requested length;
// the next reads are served from the buffer without a system call, and never
// wait while bytes are buffered. A read never waits longer than a plain
// read() would: read() on a pipe returns what is there, from one byte on. A
// read of 64 KiB or more with nothing buffered goes straight into the
// caller's buffer. The buffer is made at the end's first read (once per
// end; later reads allocate nothing) and goes with the end.
Bool ReadFile(Handle h, void* buffer, Dword toRead, Dword* read, void* /*overlapped*/) {
    if (Fires(Op::ReadFile)) return 0;
    if (read != nullptr) *read = 0;
    const ObjectUse<PipeEnd> use(h, Kind::Pipe);  // ends after the read lock
    if (use.error != 0) return FailWith(use.error);
    PipeEnd* const end = use.object();
    LayerLockGuard guard(end->readLock);
    if (end->keptBegin < end->kept.size()) {
        const std::size_t count = std::min<std::size_t>(toRead, end->kept.size() - end->keptBegin);
        std::memcpy(buffer, end->kept.data() + end->keptBegin, count);
        end->keptBegin += count;
        if (end->keptBegin == end->kept.size()) {
            std::string().swap(end->kept);
            end->keptBegin = 0;
        }
        if (read != nullptr) *read = static_cast<Dword>(count);
        return 1;
    }
    if (end->fd < 0) return 1;  // released at the end of its data: 0 bytes
    ReadAhead* ahead = end->readAhead.get();
    if (ahead == nullptr || ahead->begin == ahead->end) {
        ahead = toRead > 0 && toRead < readAheadSize ? ReadAheadOf(*end) : nullptr;
        if (ahead == nullptr) {
            const ssize_t done = ReadRetrying(end->fd, buffer, toRead);
            if (done < 0) return FailWith(errno);
            if (read != nullptr) *read = static_cast<Dword>(done);
            return 1;
        }
        const ssize_t done = ReadRetrying(end->fd, ahead->bytes, readAheadSize);
        if (done < 0) return FailWith(errno);
        ahead->begin = 0;
        ahead->end = static_cast<std::size_t>(done);
    }
    const std::size_t count = std::min<std::size_t>(toRead, ahead->end - ahead->begin);
    std::memcpy(buffer, ahead->bytes + ahead->begin, count);
    ahead->begin += count;
    if (read != nullptr) *read = static_cast<Dword>(count);
    return 1;
}

namespace {

// Whether a read of fd would return at once (bytes, or the end of the data).
bool ReadableNow(int fd) {
    pollfd watched{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = poll(&watched, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

// Called with end.readLock held: moves what the read-ahead holds into kept,
// then takes what the pipe holds, at most its size, until it would wait or
// meets the end of the data, which releases the descriptor.
void TakeWhatThePipeHolds(PipeEnd& end) {
    ReadAhead* ahead = end.readAhead.get();
    if (ahead != nullptr && ahead->begin < ahead->end) {
        end.kept.append(ahead->bytes + ahead->begin, ahead->end - ahead->begin);
        ahead->begin = ahead->end;
    }
    const int pipeSize = sys.fcntl(end.fd, F_GETPIPE_SZ, 0);
    std::size_t budget = pipeSize > 0 ? static_cast<std::size_t>(pipeSize) : readAheadSize;
    char chunk[4096];
    while (budget > 0 && ReadableNow(end.fd)) {
        const ssize_t done = ReadRetrying(end.fd, chunk, std::min(sizeof chunk, budget));
        if (done < 0) return;
        if (done == 0) {
            close(end.fd);  // not retried after EINTR: see ~PipeEnd
            end.fd = -1;
            end.readAhead.reset();
            return;
        }
        end.kept.append(chunk, static_cast<std::size_t>(done));
        budget -= static_cast<std::size_t>(done);
    }
}

}  // namespace

// Deviation from Windows: only the count is told, the end of the data is 0
// bytes, not ERROR_BROKEN_PIPE, and the count is what the next ReadFile
// gives at once, which may be less than all there is: what the end keeps in
// memory (the read-ahead, or what a release took), or when that is nothing,
// what the pipe holds (one system call, only then). Waits for a read of the
// end in progress on another thread (the Java side reads each end from one
// thread at a time; the release at the end holds the lock for no wait).
Bool PeekNamedPipe(Handle h, void* buffer, Dword size, Dword* read, Dword* totalAvailable, Dword* leftThisMessage) {
    if (buffer != nullptr || size != 0) return FailWith(EINVAL);
    if (read != nullptr) *read = 0;
    if (leftThisMessage != nullptr) *leftThisMessage = 0;
    const ObjectUse<PipeEnd> use(h, Kind::Pipe);
    if (use.error != 0) return FailWith(use.error);
    PipeEnd* const end = use.object();
    std::size_t count = 0;
    {
        LayerLockGuard guard(end->readLock);
        count = end->kept.size() - end->keptBegin;
        if (count == 0 && end->readAhead != nullptr) count = end->readAhead->end - end->readAhead->begin;
        int inPipe = 0;
        if (count == 0 && end->fd >= 0 && ioctl(end->fd, FIONREAD, &inPipe) == 0 && inPipe > 0)
            count = static_cast<std::size_t>(inPipe);
    }
    if (totalAvailable != nullptr) *totalAvailable = static_cast<Dword>(std::min<std::size_t>(count, 0x7FFFFFFF));
    return 1;
}

// The copy is a pipe end in name: ReadFile, WriteFile and a child's standard
// handle work on whatever the descriptor is (a terminal, a file, a pipe).
// Its number is 3 or above, like every pipe end's, so that a child's dup2
// onto 0..2 never clobbers it.
Handle DuplicateStandardHandle(int which) {
    if (which < 0 || which > 2) return FailNull(EINVAL);
    std::shared_ptr<PipeEnd> end;
    int error = MakeShared(&end);
    if (error != 0) return FailNull(error);
    end->fd = sys.fcntl(which, F_DUPFD_CLOEXEC, 3);
    if (end->fd < 0) return FailNull(errno);
    Handle h = nullptr;
    error = InsertHandle(Kind::Pipe, end, &h);
    if (error != 0) return FailNull(error);
    return h;
}

void ReleaseEndedPipe(Handle h) {
    std::shared_ptr<PipeEnd> end;
    if (LookupObject(h, Kind::Pipe, &end) != 0) return;
    // A read in progress holds the lock: it meets the end of the data
    // itself (the exit monitor that calls this never waits for a reader).
    // Only the read lock is held below, for no wait, so the lock rules'
    // bookkeeping, which a try does not go through, has nothing to check.
    std::unique_lock<std::mutex> reading(end->readLock.mutex, std::try_to_lock);
    if (!reading.owns_lock() || end->fd < 0) return;
    // Without memory what was taken so far stays kept, in order, and the
    // descriptor stays for the rest.
    Allocating([&] { TakeWhatThePipeHolds(*end); });
}

// One write; a partial count is reported as the count. A write to a pipe
// whose reader is gone fails with EPIPE and never raises a SIGPIPE that
// would end the process. Where the signal would be harmless anyway (in a
// JVM), the write goes straight through: shielding costs three system calls
// per chunk.
Bool WriteFile(Handle h, const void* buffer, Dword toWrite, Dword* written, void* /*overlapped*/) {
    if (Fires(Op::WriteFile)) return 0;
    if (written != nullptr) *written = 0;
    const ObjectUse<PipeEnd> use(h, Kind::Pipe);
    if (use.error != 0) return FailWith(use.error);
    const PipeEnd* const end = use.object();
    const ssize_t done = PipeSignalHarmless() ? WriteRetrying(end->fd, buffer, toWrite)
                                              : WriteShieldingPipeSignal(end->fd, buffer, toWrite);
    if (done < 0) return FailWith(errno);
    if (written != nullptr) *written = static_cast<Dword>(done);
    return 1;
}

}  // namespace os
