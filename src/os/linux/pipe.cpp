// Linux: pipe ends, pipe2 file descriptors behind handles: CreatePipe,
// ReadFile and WriteFile, and the shield that keeps a write to a pipe
// without reader from raising SIGPIPE.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
    std::shared_ptr<PipeEnd> end;
    const int error = LookupObject(h, Kind::Pipe, &end);
    if (error != 0) return FailWith(error);
    LayerLockGuard guard(end->readLock);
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

// One write; a partial count is reported as the count. A write to a pipe
// whose reader is gone fails with EPIPE and never raises a SIGPIPE that
// would end the process. Where the signal would be harmless anyway (in a
// JVM), the write goes straight through: shielding costs three system calls
// per chunk.
Bool WriteFile(Handle h, const void* buffer, Dword toWrite, Dword* written, void* /*overlapped*/) {
    if (Fires(Op::WriteFile)) return 0;
    if (written != nullptr) *written = 0;
    std::shared_ptr<PipeEnd> end;
    const int error = LookupObject(h, Kind::Pipe, &end);
    if (error != 0) return FailWith(error);
    const ssize_t done = PipeSignalHarmless() ? WriteRetrying(end->fd, buffer, toWrite)
                                              : WriteShieldingPipeSignal(end->fd, buffer, toWrite);
    if (done < 0) return FailWith(errno);
    if (written != nullptr) *written = static_cast<Dword>(done);
    return 1;
}

}  // namespace os
