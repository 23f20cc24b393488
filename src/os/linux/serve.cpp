// Linux: the spawn server's own loop, which runs in the served program (the
// console helper) when the layer starts it as "program serveArgument". The
// library's side and the messages are in server.cpp and internal.h.
//
// One thread, no lock: a poll over the socket and a signalfd of SIGCHLD.
// - The standby: a child forked ahead of the next request, one at a time.
//   It is offered to the layer (StandbyReady, with its channel's end), which
//   sends it a request of its own, after a Taken that gives us its key: the
//   request goes from the library to the standby and the standby's answer
//   back without waking the server. When the offer cannot be sent, the
//   server holds the standby for the next Spawn that it is sent.
// - Spawn: handed to the standby that the server holds, or else to a new
//   fork. The child sets itself up as CreateProcessA would set up a new
//   program (a failed step is told to the layer with its errno), closes
//   every descriptor of the server's but the one that it announces its
//   start and its exit on (its channel when the request came there, else
//   the socket), and calls the program's main with the creation's words. The
//   server closes the descriptors that came with the request and keeps the
//   child's key.
// - SIGCHLD: each child that has ended is reported (Ended, with its exit
//   code) but not reaped: its zombie keeps its pid from being reused until
//   the layer has closed every handle to it and sends Release. A standby
//   that has ended is judged (one that took a request, or one that never
//   served) only once what waits on the socket has been read: the layer's
//   Taken for it comes before its request.
// - The layer's end of the socket closes when its process ends: from then
//   on nothing is served, each child is reaped as it ends, and the server
//   exits once none is left.
// The server's own sends never block (a full socket queues them), so it
// always goes back to reading, and the layer's senders never wait long.
//
// A server that is killed takes its running children with it: each has
// SIGKILL as its parent-death signal, as the commands that they start have
// theirs, so nothing runs on that nobody can reach.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "os/linux/child.h"
#include "os/linux/internal.h"

extern char** environ;

namespace os {

namespace {

using impl::maxSpawnRequest;
using impl::ServerMessage;
using impl::ServerMessageKind;
using impl::SpawnRequest;

// The server's descriptors sit at 10 and above; 0..3 stay open on
// /dev/null, so that descriptors received with a request land at 4 or
// above and the child's dup2 onto 0..3 never overwrites one of them.
constexpr int firstOwnDescriptor = 10;
constexpr int maxRequestDescriptors = static_cast<int>(impl::maxPacketDescriptors);

struct ServedChild {
    std::uint64_t key = 0;    // 0 for a standby that has not served
    std::uint32_t serial = 0; // a standby's, as it was offered
    pid_t pid = 0;
    bool ended = false;       // seen to have ended
    bool reported = false;    // its Ended sent (or none due, for a standby)
    bool released = false;
    std::uint32_t exitCode = 0;
};

struct Server {
    // Our own pid, which a forked child compares its parent's with once it
    // has its parent-death signal: a child that first runs after we have
    // gone has been handed to a reaper already, and its own getppid() would
    // name that one.
    pid_t pid = 0;
    int socket = -1;
    int childSignals = -1;  // signalfd of SIGCHLD, which is blocked
    bool layerGone = false;
    // The standby that the server holds, waiting for a request on its own
    // channel (-1 and 0 while there is none).
    int standbyChannel = -1;
    pid_t standbyPid = 0;
    // The serial of the standby offered to the layer and not yet taken, 0
    // while none is: one standby is out at a time, held or offered.
    std::uint32_t offeredSerial = 0;
    std::uint32_t lastSerial = 0;
    std::vector<ServedChild> children;
    std::deque<ServerMessage> outgoing;  // what the socket had no room for
};

// The request being served: static, so that a fork copies only the pages
// that a request has touched.
char requestBuffer[maxSpawnRequest];

// The request's strings, parsed in the served child: the directory, the
// words and a null, the environment's entries and a null. Every string
// takes two bytes at least, so a request never holds more. Static, as the
// buffer is: no allocation in a freshly forked child, whose first ones
// would copy the server's heap pages one fault at a time.
char* requestStrings[maxSpawnRequest / 2 + 3];

// In a served child: the socket that AnnounceStarted and AnnounceExit go
// to, and the child's key; -1 elsewhere. It is a channel of the child's
// own, whose other end the layer keeps in the process's record and sees the
// exit on itself: the standby's channel when the layer sent the request
// there, else one that AnnounceStarted makes and sends along with its
// Started on the server's socket (which it then closes; should the channel
// not be made, both go on the server's socket). Close-on-exec, and closed
// with every other descriptor in the children that the served program
// starts.
int announceSocket = -1;
bool announceOnServerSocket = false;
std::uint64_t announceKey = 0;
bool startAnnounced = false;

// Lets go of the standby, which ends at its channel's end.
void DropStandby(Server& server) {
    if (server.standbyChannel >= 0) close(server.standbyChannel);
    server.standbyChannel = -1;
    server.standbyPid = 0;
}

// The layer's end of the socket has gone, seen at a read or at a send:
// nothing more is sent, and the standby is let go of, so that the server
// ends once its served children have.
void LoseLayer(Server& server) {
    server.layerGone = true;
    server.outgoing.clear();
    DropStandby(server);
}

// Sends what is queued, then message (when given), without blocking.
void Send(Server& server, const ServerMessage* message) {
    if (server.layerGone) return;
    if (message != nullptr) server.outgoing.push_back(*message);
    while (!server.outgoing.empty()) {
        const ssize_t sent = send(server.socket, &server.outgoing.front(), sizeof(ServerMessage),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // POLLOUT resumes
        if (sent < 0) {
            LoseLayer(server);
            return;
        }
        server.outgoing.pop_front();
    }
}

// In the child: a blocking send of the outcome of its start, 0 or the errno
// of the step that failed, with the layer's end of the child's channel
// when there is one (-1: none). (The server's own sends do not block; the
// socket itself does.)
void ReportStart(int socket, std::uint64_t key, int error, int channel = -1) {
    ServerMessage started;
    started.kind = ServerMessageKind::Started;
    started.key = key;
    started.pid = getpid();
    started.code = static_cast<std::uint32_t>(error);
    impl::SendPacket(socket, &started, sizeof started, &channel, channel >= 0 ? 1 : 0);
}

// A socket pair for a channel to the layer (a standby's, or a served
// child's own), both ends close-on-exec and at firstOwnDescriptor or above,
// as the server's own: false when it cannot be made.
bool MakeChannel(int* ours, int* theirs) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    *ours = fcntl(pair[0], F_DUPFD_CLOEXEC, firstOwnDescriptor);
    *theirs = fcntl(pair[1], F_DUPFD_CLOEXEC, firstOwnDescriptor);
    close(pair[0]);
    close(pair[1]);
    if (*ours >= 0 && *theirs >= 0) return true;
    if (*ours >= 0) close(*ours);
    if (*theirs >= 0) close(*theirs);
    return false;
}

// Points *strings at the count strings of the text from *at on, each ended
// by a NUL, and moves *at past them; false when the text holds fewer.
bool TakeStrings(char** at, const char* end, std::uint32_t count, char** strings) {
    for (std::uint32_t i = 0; i < count; i++) {
        char* const nul = static_cast<char*>(std::memchr(*at, '\0', static_cast<std::size_t>(end - *at)));
        if (nul == nullptr) return false;
        strings[i] = *at;
        *at = nul + 1;
    }
    return true;
}

// The request's directory, words and entries, in requestStrings: false
// when the request is malformed.
bool ParseRequest(const SpawnRequest& request, std::size_t length, char** directory, char*** words,
                  char*** entries) {
    char* at = requestBuffer + sizeof request;
    const char* const end = requestBuffer + length;
    const std::size_t room = sizeof requestStrings / sizeof requestStrings[0];
    if (request.wordCount == 0 || request.wordCount > room - 3 || request.entryCount > room - 3 - request.wordCount)
        return false;
    char** const strings = requestStrings;
    *words = strings + 1;
    *entries = *words + request.wordCount + 1;
    if (!TakeStrings(&at, end, 1, strings) || !TakeStrings(&at, end, request.wordCount, *words) ||
        !TakeStrings(&at, end, request.entryCount, *entries))
        return false;
    *directory = strings[0];
    (*words)[request.wordCount] = nullptr;
    (*entries)[request.entryCount] = nullptr;
    return true;
}

long DescriptorOf(const int* received, int receivedCount, std::int32_t index) {
    return index >= 0 && index < receivedCount ? received[index] : -1;
}

// Receives one packet into requestBuffer, with its descriptors (beyond
// maxRequestDescriptors they are closed): false at the peer's end.
// *descriptorsLost tells that some of the packet's descriptors did not
// arrive: the kernel drops those that the receiver has no room for in its
// descriptor table (or in the control buffer) and says so by MSG_CTRUNC.
bool ReceiveRequest(int fd, std::size_t* length, int* received, int* receivedCount, bool* descriptorsLost) {
    int flags = 0;
    ssize_t got;
    while ((got = impl::ReceivePacket(fd, requestBuffer, sizeof requestBuffer, received, maxRequestDescriptors,
                                      receivedCount, &flags)) < 0 &&
           errno == EINTR) {
    }
    *descriptorsLost = false;
    if (got <= 0) {  // the peer's end (an empty packet is never one of ours)
        for (int i = 0; i < *receivedCount; i++) close(received[i]);
        *receivedCount = 0;
        return false;
    }
    *descriptorsLost = (flags & MSG_CTRUNC) != 0;
    // A truncated packet is never one of ours: it counts as empty.
    *length = (flags & MSG_TRUNC) == 0 ? static_cast<std::size_t>(got) : 0;
    return true;
}

// The served child of the Spawn request of length bytes in requestBuffer,
// single-threaded, in its own copy of the server: a fresh fork (channel
// -1), or the standby that the request came to on its channel. Each step as
// in CreateProcessA's child; a failed one is reported with its errno and the
// child exits. A standby whose request's descriptors did not all arrive
// fails it with EMFILE, as the server refuses one (see ServeSpawn). Ends by
// calling main.
[[noreturn]] void BecomeServedChild(Server& server, int channel, std::size_t length, const int* received,
                                    int receivedCount, bool descriptorsLost, bool inNewSession,
                                    int (*main)(int, char**)) {
    const pid_t serverPid = server.pid;
    SpawnRequest request;
    std::memcpy(&request, requestBuffer, sizeof request);
    char* directory = nullptr;
    char** words = nullptr;
    char** entries = nullptr;
    const bool complete = ParseRequest(request, length, &directory, &words, &entries);
    // The layer waits for the answer where it sent the request.
    const int answer = request.direct != 0 && channel >= 0 ? channel : server.socket;
    // The dispositions are the server's: every signal at its default, as
    // the layer started it (ServeCreations changes none; the peer check
    // makes sure that the layer started it). Only its mask, with SIGCHLD
    // blocked, is emptied below.
    int error = complete ? 0 : EINVAL;
    if (error == 0 && descriptorsLost) error = EMFILE;
    if (error == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (error == 0 && getppid() != serverPid) _exit(127);  // the server is gone: nobody reads a report
    if (error == 0 && request.newSession != 0 && !inNewSession && setsid() < 0) error = errno;
    for (int fd = 0; fd < 3 && error == 0; fd++) {
        const long source = DescriptorOf(received, receivedCount, request.standard[fd]);
        if (source >= 0 && dup2(static_cast<int>(source), fd) < 0) error = errno;
        // -1: the server's own /dev/null stays
    }
    const long fourth = DescriptorOf(received, receivedCount, request.fourth);
    if (error == 0 && fourth >= 0 && dup2(static_cast<int>(fourth), 3) < 0) error = errno;
    if (error == 0 && fourth < 0) close(3);
    if (error == 0 && chdir(directory) != 0) error = errno;
    if (error != 0) {
        ReportStart(answer, request.head.key, error);
        _exit(127);
    }
    for (int i = 0; i < receivedCount; i++) close(received[i]);
    close(server.childSignals);
    if (server.standbyChannel >= 0) close(server.standbyChannel);  // a fresh fork's copy of the standby's
    if (channel >= 0 && channel != answer) close(channel);
    if (answer != server.socket) close(server.socket);  // we tell the layer on the channel alone
    announceSocket = answer;
    announceOnServerSocket = answer == server.socket;
    announceKey = request.head.key;
    child::ClearSignalMask();
    environ = entries;
    std::exit(main(static_cast<int>(request.wordCount), words));  // as a program that returns from main
}

// The standby, forked ahead of a request: it takes the parent-death signal
// and a session of its own at once (the server hands it only a request for
// a new session), and writes to the first pages that a request fills, so
// that their copies are made before it comes; then it waits on its channel
// for the one request that it serves, or for the channel's end (the server
// is done with it).
[[noreturn]] void RunStandby(Server& server, int channel, int (*main)(int, char**)) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != server.pid || setsid() < 0) _exit(127);
    constexpr std::size_t touched = 16 * 1024;  // a request with a few KiB of environment
    std::memset(requestBuffer, 0, touched);
    std::memset(requestStrings, 0, touched);
    std::size_t length = 0;
    int received[maxRequestDescriptors];
    int receivedCount = 0;
    bool descriptorsLost = false;
    if (!ReceiveRequest(channel, &length, received, &receivedCount, &descriptorsLost)) _exit(0);
    BecomeServedChild(server, channel, length, received, receivedCount, descriptorsLost, true, main);
}

// Offers the standby whose channel is ours to the layer, without blocking:
// true when the layer has it (the server then closes its own copy).
bool Offer(Server& server, int ours, std::uint32_t serial, pid_t pid) {
    if (server.layerGone || !server.outgoing.empty()) return false;  // the offer may not wait
    ServerMessage ready;
    ready.kind = ServerMessageKind::StandbyReady;
    ready.pid = pid;
    ready.standby = serial;
    return impl::SendPacketNow(server.socket, &ready, sizeof ready, &ours, 1) == 0;
}

// Forks the next standby, unless one is out (held or offered) or the layer
// is gone, and offers it, or else holds it. Called with no descriptor of a
// request open, so that the standby holds none. A failure leaves none: the
// next request is forked for.
void StartStandby(Server& server, int (*main)(int, char**)) {
    if (server.layerGone || server.standbyChannel >= 0 || server.offeredSerial != 0) return;
    int ours = -1;
    int theirs = -1;
    if (!MakeChannel(&ours, &theirs)) return;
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
    // Room for a request as large as our own socket takes, for the layer that
    // sends on this end (the kernel may give less: a larger request then goes
    // to the server).
    const int room = static_cast<int>(maxSpawnRequest) + 4096;
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (++server.lastSerial == 0) server.lastSerial = 1;
    ServedChild standby;
    standby.pid = pid;
    standby.serial = server.lastSerial;
    standby.released = true;  // nothing to report or keep until it serves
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
                int (*main)(int, char**)) {
    SpawnRequest request;
    std::memcpy(&request, requestBuffer, sizeof request);
    request.direct = 0;  // it came to us: the child answers on our socket
    std::memcpy(requestBuffer, &request, sizeof request);
    const bool offered = request.newSession != 0 && server.standbyChannel >= 0 && !descriptorsLost;
    const bool handed = offered && HandToStandby(server, length, received, receivedCount);
    if (handed) {
        // Its entry as a standby becomes the served child's.
        for (ServedChild& entry : server.children) {
            if (entry.pid != server.standbyPid) continue;
            entry.key = request.head.key;
            entry.released = false;
        }
    }
    if (offered) DropStandby(server);  // it took the request, or it could not
    pid_t pid = 0;
    int refusal = descriptorsLost ? EMFILE : 0;
    if (!handed && refusal == 0) {
        pid = fork();
        if (pid == 0) BecomeServedChild(server, -1, length, received, receivedCount, false, false, main);
        if (pid < 0) refusal = errno;
    }
    for (int i = 0; i < receivedCount; i++) close(received[i]);
    if (refusal != 0) {
        ServerMessage refused;
        refused.kind = ServerMessageKind::Started;
        refused.key = request.head.key;
        refused.code = static_cast<std::uint32_t>(refusal);
        Send(server, &refused);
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
void ServeTaken(Server& server, std::uint64_t key, std::uint32_t serial, int (*main)(int, char**)) {
    if (serial == server.offeredSerial) server.offeredSerial = 0;
    for (ServedChild& child : server.children) {
        if (child.serial != serial || child.key != 0) continue;
        child.key = key;
        child.released = false;
        child.reported = false;  // an end already seen is reported now
    }
    StartStandby(server, main);
}

// Reads one packet; false once the layer's end is gone.
bool ReadLayer(Server& server, int (*main)(int, char**)) {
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
void ReadWaiting(Server& server, int (*main)(int, char**)) {
    for (;;) {
        if (server.layerGone) return;
        pollfd readable{server.socket, POLLIN, 0};
        if (poll(&readable, 1, 0) <= 0 || (readable.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        if (!ReadLayer(server, main)) LoseLayer(server);
    }
}

// After SIGCHLD: every child that has ended is reported once; a released
// one, a standby that never served, or any once the layer is gone, is
// reaped.
void LookAtChildren(Server& server, int (*main)(int, char**)) {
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
        standbyEnded = true;  // killed while it waited, or it took a request from the layer
        if (child.pid == server.standbyPid) DropStandby(server);
        if (child.serial == server.offeredSerial) server.offeredSerial = 0;
    }
    // The layer sends Taken before it sends an offered standby its request,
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
        if (child.ended && (child.released || server.layerGone)) {
            Reap(server, i);
        } else {
            i++;
        }
    }
}

// Whether fd 3 is a socket of the kind the layer makes, from the process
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

void AnnounceStarted() {
    if (announceSocket < 0 || startAnnounced) return;
    startAnnounced = true;
    int ours = -1;
    int theirs = -1;
    if (!announceOnServerSocket || !MakeChannel(&ours, &theirs)) {
        ReportStart(announceSocket, announceKey, 0);
        return;
    }
    ReportStart(announceSocket, announceKey, 0, theirs);
    close(theirs);
    close(announceSocket);
    announceSocket = ours;
    announceOnServerSocket = false;
}

void AnnounceExit(Dword exitCode) {
    if (announceSocket < 0) return;
    ServerMessage ended;
    ended.kind = ServerMessageKind::Ended;
    ended.key = announceKey;
    ended.pid = getpid();
    ended.code = exitCode;
    impl::SendPacket(announceSocket, &ended, sizeof ended, nullptr, 0);
}

bool ServeCreations(int argc, char** argv, int (*main)(int, char**)) {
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
        const nfds_t count = server.layerGone ? 1 : 2;
        if (poll(watched, count, -1) < 0) continue;  // EINTR
        if (!server.layerGone && (watched[1].revents & POLLOUT) != 0) Send(server, nullptr);
        if (!server.layerGone && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !ReadLayer(server, main))
            LoseLayer(server);
        if ((watched[0].revents & POLLIN) != 0 || server.layerGone) LookAtChildren(server, main);
        if (server.layerGone && server.children.empty()) _exit(0);
    }
}

}  // namespace os
