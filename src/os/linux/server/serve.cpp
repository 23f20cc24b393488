// Linux: the spawn server's own loop, in the served program (the console
// helper, or the test child) when the library starts it as "program
// serveArgument". The design note, the messages and the glossary are in
// server.h; the served child's side is served_child.cpp.
//
// One thread, no lock: a poll over the server socket and a signalfd of
// SIGCHLD.
// - The standby: a child forked ahead of the next request, one at a time.
//   It is offered to the library (StandbyReady, with the library's end of
//   its standby channel), which sends it a request of its own after a Taken
//   that gives us its key: the request goes from the library to the standby
//   and the standby's answers back without waking the server. When the
//   offer cannot be sent, the server holds the standby for the next Spawn
//   that it is sent.
// - Spawn: handed to the standby that the server holds, or else to a new
//   fork; refused (Refused, with the errno) when its descriptors did not
//   all arrive, when it lacks its creation channel, or when the fork fails.
//   The server closes the descriptors that came with it once the child has
//   them.
// - SIGCHLD: each served child that has ended is reported (Ended, with its
//   exit code) but not reaped: its zombie keeps its pid from being reused
//   until the library has closed every handle to it and sends Release. A
//   standby that has ended is judged (one that took a request, or one that
//   never served) only once what waits on the socket has been read: the
//   library's Taken for it comes before its request.
// - The library's end of the socket closes when its process ends: from then
//   on nothing is served, each child is reaped as it ends, and the server
//   exits once none is left.
// The server's own sends never block (a full socket queues them), so it
// always goes back to reading, and the library's senders never wait long.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/child_linux.h"
#include "os/helper_linux.h"
#include "os/linux/internal.h"
#include "os/linux/server/serving.h"

namespace os {

namespace {

using impl::ServerMessage;
using impl::ServerMessageKind;
using impl::SpawnRequest;
using namespace serving;

// Lets go of the standby, which ends at its channel's end.
void DropStandby(Server& server) {
    if (server.standbyChannel >= 0) close(server.standbyChannel);
    server.standbyChannel = -1;
    server.standbyPid = 0;
}

// The library's end of the socket has gone, seen at a read or at a send:
// nothing more is sent, and the standby is let go of, so that the server
// ends once its served children have.
void LoseLibrary(Server& server) {
    server.libraryGone = true;
    server.outgoing.clear();
    DropStandby(server);
}

// Sends what is queued, then message (when given), without blocking.
void Send(Server& server, const ServerMessage* message) {
    if (server.libraryGone) return;
    if (message != nullptr) server.outgoing.push_back(*message);
    while (!server.outgoing.empty()) {
        const ssize_t sent = send(server.socket, &server.outgoing.front(), sizeof(ServerMessage),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // POLLOUT resumes
        if (sent < 0) {
            LoseLibrary(server);
            return;
        }
        server.outgoing.pop_front();
    }
}

// Tells the library that no child serves the creation of the key.
void Refuse(Server& server, std::uint64_t key, int error) {
    ServerMessage refused;
    refused.kind = ServerMessageKind::Refused;
    refused.key = key;
    refused.code = static_cast<std::uint32_t>(error);
    Send(server, &refused);
}

// The standby, forked ahead of a request: it takes the parent-death signal
// and a session of its own at once (the server hands it only a request for
// a new session), and makes the pages that it will touch (TouchPagesAhead)
// before the request comes; then it waits on its channel
// for the one request that it serves, or for the channel's end (the server
// is done with it).
[[noreturn]] void RunStandby(Server& server, int channel, Main main) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != server.pid || setsid() < 0) _exit(127);
    TouchPagesAhead();
    PrepareToFollowLibrary();
    std::size_t length = 0;
    int received[maxRequestDescriptors];
    int receivedCount = 0;
    bool descriptorsLost = false;
    if (!ReceiveRequest(channel, &length, received, &receivedCount, &descriptorsLost)) _exit(0);
    SpawnRequest request;
    if (length < sizeof request) _exit(127);  // never one of ours: the server reaps it as one that never served
    std::memcpy(&request, requestBuffer, sizeof request);
    if (request.head.kind != ServerMessageKind::Spawn || !RequestHasItsChannel(request, receivedCount, true))
        _exit(127);
    BecomeServedChild(server, channel, length, received, receivedCount, descriptorsLost, true, main);
}

// Offers the standby whose channel is ours to the library, without blocking:
// true when the library has it (the server then closes its own copy).
bool Offer(Server& server, int ours, std::uint32_t serial, pid_t pid) {
    if (server.libraryGone || !server.outgoing.empty()) return false;  // the offer may not wait
    ServerMessage ready;
    ready.kind = ServerMessageKind::StandbyReady;
    ready.pid = pid;
    ready.standby = serial;
    return impl::SendPacketNow(server.socket, &ready, sizeof ready, &ours, 1) == 0;
}

// Forks the next standby, unless one is out (held or offered) or the library
// is gone, and offers it, or else holds it. Called with no descriptor of a
// request open, so that the standby holds none. A failure leaves none: the
// next request is forked for.
void StartStandby(Server& server, Main main) {
    if (server.libraryGone || server.standbyChannel >= 0 || server.offeredSerial != 0) return;
    int ours = -1;
    int theirs = -1;
    if (impl::MakeChannel(firstOwnDescriptor, &ours, &theirs) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ours);
        RunStandby(server, theirs, main);
    }
    close(theirs);
    if (pid < 0) {
        close(ours);
        return;
    }
    // Room for a request as large as our own socket takes, for the library that
    // sends on this end (the kernel may give less: a larger request then goes
    // to the server).
    const int room = static_cast<int>(impl::maxSpawnRequest) + 4096;
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (++server.lastSerial == 0) server.lastSerial = 1;
    ServedChild standby;
    standby.pid = pid;
    standby.serial = server.lastSerial;
    server.children.push_back(standby);
    if (Offer(server, ours, standby.serial, pid)) {
        close(ours);
        server.offeredSerial = standby.serial;
    } else {
        server.standbyChannel = ours;
        server.standbyPid = pid;
    }
}

// Hands the request to the standby: false when it cannot take it.
bool HandToStandby(Server& server, std::size_t length, const int* received, int receivedCount) {
    return impl::SendPacket(server.standbyChannel, requestBuffer, length, received,
                            static_cast<std::size_t>(receivedCount)) == 0;
}

// One Spawn request of length bytes in requestBuffer, with its descriptors:
// handed to the standby, or served by a fork of its own when there is none.
// A request whose descriptors did not all arrive is refused with EMFILE, as
// a failed fork is with its errno: started, the program would have the
// server's /dev/null in place of a stream. The next standby is forked once
// the request's descriptors are closed.
void ServeSpawn(Server& server, std::size_t length, const int* received, int receivedCount, bool descriptorsLost,
                Main main) {
    SpawnRequest request;
    std::memcpy(&request, requestBuffer, sizeof request);
    int refusal = descriptorsLost ? EMFILE : 0;
    if (refusal == 0 && !RequestHasItsChannel(request, receivedCount, false)) refusal = EPROTO;
    const bool offered = refusal == 0 && request.newSession != 0 && server.standbyChannel >= 0;
    const bool handed = offered && HandToStandby(server, length, received, receivedCount);
    if (handed) {
        // Its entry as a standby becomes the served child's.
        for (ServedChild& entry : server.children) {
            if (entry.pid == server.standbyPid) entry.key = request.head.key;
        }
    }
    if (offered) DropStandby(server);  // it took the request, or it could not
    pid_t pid = 0;
    if (!handed && refusal == 0) {
        pid = fork();
        if (pid == 0) BecomeServedChild(server, -1, length, received, receivedCount, false, false, main);
        if (pid < 0) refusal = errno;
    }
    for (int i = 0; i < receivedCount; i++) close(received[i]);
    if (refusal != 0) {
        Refuse(server, request.head.key, refusal);
    } else if (!handed) {
        ServedChild child;
        child.key = request.head.key;
        child.pid = pid;
        server.children.push_back(child);
    }
    StartStandby(server, main);
}

// Reaps the child at index i and forgets it.
void Reap(Server& server, std::size_t i) {
    while (waitpid(server.children[i].pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    server.children.erase(server.children.begin() + static_cast<std::ptrdiff_t>(i));
}

void ServeRelease(Server& server, std::uint64_t key) {
    for (std::size_t i = 0; i < server.children.size(); i++) {
        if (server.children[i].key != key) continue;
        server.children[i].released = true;
        if (server.children[i].reported) Reap(server, i);
        return;
    }
}

// The layer has taken the offered standby of the serial for its request of
// the key, and sends the standby the request itself: the standby is that
// request's child from now on, and the next standby is forked.
void ServeTaken(Server& server, std::uint64_t key, std::uint32_t serial, Main main) {
    if (serial == server.offeredSerial) server.offeredSerial = 0;
    for (ServedChild& child : server.children) {
        if (child.serial != serial || child.key != 0) continue;
        child.key = key;
        child.reported = false;  // an end already seen is reported now
    }
    StartStandby(server, main);
}

// Reads one packet; false once the library's end is gone.
bool ReadLibrary(Server& server, Main main) {
    std::size_t length = 0;
    int received[maxRequestDescriptors];
    int receivedCount = 0;
    bool descriptorsLost = false;
    if (!ReceiveRequest(server.socket, &length, received, &receivedCount, &descriptorsLost)) return false;
    ServerMessage head;
    const bool whole = length >= sizeof head;
    if (whole) std::memcpy(&head, requestBuffer, sizeof head);
    if (whole && head.kind == ServerMessageKind::Spawn && length >= sizeof(SpawnRequest)) {
        ServeSpawn(server, length, received, receivedCount, descriptorsLost, main);
        return true;
    }
    for (int i = 0; i < receivedCount; i++) close(received[i]);
    if (whole && head.kind == ServerMessageKind::Release) ServeRelease(server, head.key);
    if (whole && head.kind == ServerMessageKind::Taken && head.standby != 0 && head.key != 0)
        ServeTaken(server, head.key, head.standby, main);
    return true;
}

// Reads every packet that waits on the socket, without blocking.
void ReadWaiting(Server& server, Main main) {
    for (;;) {
        if (server.libraryGone) return;
        pollfd readable{server.socket, POLLIN, 0};
        if (poll(&readable, 1, 0) <= 0 || (readable.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        if (!ReadLibrary(server, main)) LoseLibrary(server);
    }
}

// After SIGCHLD: every child that has ended is reported once; a released
// one, a standby that never served, or any once the library is gone, is
// reaped.
void LookAtChildren(Server& server, Main main) {
    signalfd_siginfo pending;
    while (read(server.childSignals, &pending, sizeof pending) > 0) {
    }
    bool standbyEnded = false;
    for (ServedChild& child : server.children) {
        if (child.ended) continue;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0)
            continue;
        child.ended = true;
        child.exitCode = child::ExitCodeOf(info);
        if (child.key != 0) continue;
        standbyEnded = true;  // killed while it waited, or it took a request from the library
        if (child.pid == server.standbyPid) DropStandby(server);
        if (child.serial == server.offeredSerial) server.offeredSerial = 0;
    }
    // The library sends Taken before it sends an offered standby its request,
    // so a Taken for a standby that has ended waits on the socket by now:
    // read it before the standby is judged to have never served.
    if (standbyEnded) ReadWaiting(server, main);
    for (std::size_t i = 0; i < server.children.size();) {
        ServedChild& child = server.children[i];
        if (child.ended && !child.reported) {
            child.reported = true;
            if (child.key != 0) {
                ServerMessage ended;
                ended.kind = ServerMessageKind::Ended;
                ended.key = child.key;
                ended.pid = child.pid;
                ended.code = child.exitCode;
                Send(server, &ended);
            }
        }
        // A standby that never served (no key once the waiting Takens are
        // read) has nothing to report and nobody to release it.
        if (child.ended && (child.released || child.key == 0 || server.libraryGone)) {
            Reap(server, i);
        } else {
            i++;
        }
    }
}

// Whether fd 3 is a socket of the kind the library makes, from the process
// that started us (a socketpair's peer is the process that made the pair).
bool StartedAsServer(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return false;
    ucred peer{};
    length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.pid == getppid() && peer.uid == getuid();
}

}  // namespace

bool ServeCreations(int argc, char** argv, Main main) {
    constexpr int socketFd = 3;
    if (argc != 2 || std::strcmp(argv[1], serveArgument) != 0 || !StartedAsServer(socketFd)) return false;
    Server server;
    server.pid = getpid();
    server.socket = fcntl(socketFd, F_DUPFD_CLOEXEC, firstOwnDescriptor);
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (server.socket < 0 || nothing < 0 || dup2(nothing, socketFd) < 0) _exit(127);
    close(nothing);
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    const int signals = signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    server.childSignals = signals < 0 ? -1 : fcntl(signals, F_DUPFD_CLOEXEC, firstOwnDescriptor);
    if (signals >= 0) close(signals);
    if (server.childSignals < 0) _exit(127);
    TakeWorldSnapshot(getppid());  // the library, as StartedAsServer found it
    // No directory of the JVM's is kept busy: each child goes to its own.
    if (chdir("/") != 0) _exit(127);
    // The kernel's interfaces are probed here, once: every child inherits
    // the answers instead of probing again on its way.
    impl::Kernel();
    ServerMessage hello;
    hello.kind = ServerMessageKind::Hello;
    hello.pid = getpid();
    Send(server, &hello);
    StartStandby(server, main);
    for (;;) {
        pollfd watched[2] = {{server.childSignals, POLLIN, 0}, {server.socket, POLLIN, 0}};
        if (!server.outgoing.empty()) watched[1].events |= POLLOUT;
        const nfds_t count = server.libraryGone ? 1 : 2;
        if (poll(watched, count, -1) < 0) continue;  // EINTR
        if (!server.libraryGone && (watched[1].revents & POLLOUT) != 0) Send(server, nullptr);
        if (!server.libraryGone && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !ReadLibrary(server, main))
            LoseLibrary(server);
        if ((watched[0].revents & POLLIN) != 0 || server.libraryGone) LookAtChildren(server, main);
        if (server.libraryGone && server.children.empty()) _exit(0);
    }
}

}  // namespace os
