// Linux: the spawn server as this process sees it (the server's own loop is
// serve.cpp; the messages are described in internal.h). The server is
// started at the first creation with CreateFromServer, as a child of ours in
// a session of its own, and lives as long as we do (and then until its last
// child has ended); while creations come in parallel, up to MaxServers run,
// and each creation goes to one that offers a standby, else to the one with
// the fewest in flight. One thread of ours per server reads what it and its
// children send, and keeps the standby that it offers; a creation takes that
// standby and sends it the request itself (after telling the server), then
// reads its answer on the standby's channel, or sends the request to the
// server; each packet whole.
//
// Nothing is adopted from outside: the socket is one end of a socketpair
// that only we and the server hold, and the server checks that its peer is
// the process that started it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "os/linux/internal.h"

extern char** environ;

namespace os::impl {

// One running server and our end of its socket, which closes with the last
// reference: the state's, the reader's and every served record's.
struct ServerConnection {
    int socket = -1;
    pid_t pid = 0;
    std::atomic<bool> gone{false};  // the reader saw the socket's end
    std::atomic<int> inFlight{0};   // creations sent and not yet answered
    // The standby that the server has offered and no creation has taken:
    // its serial in the high half and our end of its channel in the low
    // one, so that one exchange takes both; 0 while none waits.
    std::atomic<std::uint64_t> offered{0};
    ~ServerConnection();
};

namespace {

// Our end of the channel of an offer, as `offered` packs it.
int ChannelOf(std::uint64_t offer) { return static_cast<int>(offer & 0xffffffffu); }

// Puts the offer (0: none) in the connection's place and lets go of the
// standby that waited there, if any (its channel's end ends it).
void ReplaceOffer(ServerConnection& server, std::uint64_t offer) {
    const std::uint64_t earlier = server.offered.exchange(offer);
    if (earlier != 0) close(ChannelOf(earlier));
}

}  // namespace

ServerConnection::~ServerConnection() {
    if (socket >= 0) close(socket);
    ReplaceOffer(*this, 0);
}

namespace {

// How long the first creation waits for a new server's Hello; a program
// that does not serve exits at once, and one that hangs is given up on.
constexpr int helloTimeoutMs = 5000;
// The reader's stack: it makes a few calls, none deep.
constexpr std::size_t readerStackSize = 256 * 1024;

// One program's servers: one, and more while creations come faster than
// one server forks (each serves its requests on one thread).
struct ProgramServer {
    std::string program;
    std::vector<std::shared_ptr<ServerConnection>> connections;  // the running ones
    bool refused = false;  // the program did not serve: its creations are direct
};

// At most one server for every four processors, four in all: each costs a
// process and its standby, and only creations in parallel use more than one.
std::size_t MaxServers() {
    static const std::size_t most = [] {
        const long processors = sysconf(_SC_NPROCESSORS_ONLN);
        return static_cast<std::size_t>(std::max(1L, std::min(4L, processors / 4)));
    }();
    return most;
}

// Lock rules: `lock` guards every field. It is taken with no other lock of
// the layer held, none is taken under it, and it is held across a server's
// start, so that concurrent creations start one server at a time and never
// more than are wanted (asserted: LayerLock::SpawnServer).
struct SpawnServerState {
    LayerMutex lock{LayerLock::SpawnServer};
    std::vector<ProgramServer> programs;  // one per program ever served; the library has one
};

// Never destroyed: a served record may end at the process's exit.
SpawnServerState& State() {
    static SpawnServerState* state = new SpawnServerState;
    return *state;
}

// Reads one message of the server or of a child into *message, with the
// descriptor that came with it in *descriptor (-1 when none did; any more
// are closed): the count of bytes, as recv gives it.
ssize_t ReceiveMessage(int socket, ServerMessage* message, int* descriptor) {
    int count = 0;
    int flags = 0;
    const ssize_t got = ReceivePacket(socket, message, sizeof *message, descriptor, 1, &count, &flags);
    if (count == 0) *descriptor = -1;
    return got;
}

// Keeps the standby that the server offers, until a creation takes it; one
// that waited still is let go of.
void KeepOffered(ServerConnection& server, std::uint32_t serial, int channel) {
    ReplaceOffer(server, (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(channel));
}

// The reader: every message of the server and of its children, until the
// socket's end. Owns a heap copy of the connection's reference.
void* ReadServer(void* argument) {
    std::shared_ptr<ServerConnection> server;
    {
        std::unique_ptr<std::shared_ptr<ServerConnection>> own(static_cast<std::shared_ptr<ServerConnection>*>(argument));
        server = std::move(*own);
    }
    for (;;) {
        ServerMessage message;
        int descriptor = -1;
        const ssize_t got = ReceiveMessage(server->socket, &message, &descriptor);
        if (got < 0 && errno == EINTR) continue;
        const bool whole = got == static_cast<ssize_t>(sizeof message);
        if (whole && message.kind == ServerMessageKind::StandbyReady && message.standby != 0 && descriptor >= 0) {
            KeepOffered(*server, message.standby, descriptor);
            continue;
        }
        if (whole && message.kind == ServerMessageKind::Started) {  // with the child's channel, when it made one
            ServedProcessStarted(server.get(), message.key, message.pid, static_cast<int>(message.code), descriptor);
            continue;
        }
        if (descriptor >= 0) close(descriptor);
        if (!whole) break;  // its end, or a packet that we never send
        std::vector<std::shared_ptr<ProcessRecord>> ended;  // end after the registry's lock
        if (message.kind == ServerMessageKind::Ended)
            ServedProcessEnded(server.get(), message.key, message.pid, message.code, &ended);
    }
    server->gone.store(true, std::memory_order_release);
    ReplaceOffer(*server, 0);  // its standby has gone with it
    {
        std::vector<std::shared_ptr<ProcessRecord>> ended;
        ServerGone(server.get(), &ended);
    }
    {
        SpawnServerState& state = State();
        LayerLockGuard guard(state.lock);
        for (ProgramServer& entry : state.programs) {  // the next creation starts another
            auto& connections = entry.connections;
            connections.erase(std::remove(connections.begin(), connections.end(), server), connections.end());
        }
    }
    // Our child: reaped here, whatever ended it.
    while (waitpid(server->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Waits for the new server's Hello: 0, or EPROTO when it did not come.
int AwaitHello(int socket, pid_t pid) {
    pollfd readable{socket, POLLIN, 0};
    int ready;
    while ((ready = sys.poll(&readable, 1, helloTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return EPROTO;
    ServerMessage hello;
    const ssize_t got = recv(socket, &hello, sizeof hello, MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(sizeof hello) || hello.kind != ServerMessageKind::Hello || hello.pid != pid)
        return EPROTO;
    return 0;
}

// Starts program as a server, under the state's lock: 0 with *connection;
// EPROTO when the program does not serve; else the errno of the step that
// failed. Nothing is left behind on failure.
int StartServer(const std::string& program, std::shared_ptr<ServerConnection>* connection) {
    assert(LayerLockHeld(LayerLock::SpawnServer));
    std::shared_ptr<ServerConnection> server;
    int error = MakeShared(&server);
    if (error != 0) return error;
    int ends[2];
    if (sys.socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    server->socket = ends[0];
    const int room = static_cast<int>(maxSpawnRequest) + 4096;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // the kernel may give less
    const int serversEnd = sys.fcntl(ends[1], F_DUPFD_CLOEXEC, 10);  // a ChildPlan's fourth descriptor
    error = serversEnd < 0 ? errno : 0;
    close(ends[1]);
    if (error != 0) return error;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(serveArgument), nullptr};
    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv;
    plan.envp = environ;
    plan.standard[0] = plan.standard[1] = plan.standard[2] = ChildPlan::nullStandard;
    plan.newSession = true;  // no terminal's Ctrl-C reaches it
    plan.closeRange = Kernel().closeRange;
    plan.fourthDescriptor = serversEnd;
    error = sys.spawnChild(&plan, &server->pid);
    close(serversEnd);
    if (error != 0) return error;
    error = AwaitHello(server->socket, server->pid);
    std::unique_ptr<std::shared_ptr<ServerConnection>> readersOwn;
    if (error == 0) error = Allocating([&] { readersOwn.reset(new std::shared_ptr<ServerConnection>(server)); });
    if (error == 0) error = StartDetachedThread(ReadServer, readersOwn.get(), readerStackSize);
    if (error != 0) {
        kill(server->pid, SIGKILL);
        while (waitpid(server->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    readersOwn.release();  // the reader's now
    *connection = std::move(server);
    return 0;
}

// Whether a creation goes better to server a than to b: to one with a
// standby on offer, then to the one with fewer creations in flight.
bool Better(const ServerConnection& a, const ServerConnection& b) {
    const bool aOffers = a.offered.load() != 0;
    const bool bOffers = b.offered.load() != 0;
    if (aOffers != bOffers) return aOffers;
    return a.inFlight.load() < b.inFlight.load();
}

// A running server of program, one with a standby on offer or else the one
// with the fewest creations in flight; started when there is none, and
// another one (up to MaxServers) when each has a creation in flight and
// none offers a standby. Null when the program does not serve or when no
// server of it runs and none can start (the next creation tries again).
std::shared_ptr<ServerConnection> ServerFor(const char* program) {
    SpawnServerState& state = State();
    LayerLockGuard guard(state.lock);
    ProgramServer* entry = nullptr;
    for (ProgramServer& candidate : state.programs)
        if (candidate.program == program) entry = &candidate;
    if (entry == nullptr) {
        const int error = Allocating([&] {
            state.programs.emplace_back();
            state.programs.back().program = program;
        });
        if (error != 0) return nullptr;
        entry = &state.programs.back();
    }
    if (entry->refused) return nullptr;
    std::shared_ptr<ServerConnection> idlest;
    for (const std::shared_ptr<ServerConnection>& connection : entry->connections) {
        if (idlest == nullptr || Better(*connection, *idlest)) idlest = connection;
    }
    if (idlest != nullptr && (idlest->offered.load() != 0 || idlest->inFlight.load() == 0 ||
                              entry->connections.size() >= MaxServers()))
        return idlest;
    std::shared_ptr<ServerConnection> started;
    const int error = StartServer(entry->program, &started);
    if (error == EPROTO) entry->refused = true;
    if (error != 0 || Allocating([&] { entry->connections.push_back(started); }) != 0) return idlest;
    return started;
}

// The request's packet: its head and text in *packet, its descriptors in
// *descriptors (the caller's own 0..2 for a standard descriptor that it
// keeps); its key and its way are set by SetRequestKey. Allocates: run it
// under Allocating.
void BuildRequest(const ChildPlan& plan, std::vector<char>* packet, std::vector<int>* descriptors) {
    SpawnRequest request;
    request.head.kind = ServerMessageKind::Spawn;
    request.newSession = plan.newSession ? 1 : 0;
    for (int fd = 0; fd < 3; fd++) {
        const int source = plan.standard[fd] == ChildPlan::keepStandard ? fd : plan.standard[fd];
        if (source == ChildPlan::nullStandard) continue;
        request.standard[fd] = static_cast<std::int32_t>(descriptors->size());
        descriptors->push_back(source);
    }
    if (plan.fourthDescriptor >= 0) {
        request.fourth = static_cast<std::int32_t>(descriptors->size());
        descriptors->push_back(plan.fourthDescriptor);
    }
    std::string directory;
    if (plan.directory != nullptr) {
        directory = plan.directory;
    } else {
        char here[PATH_MAX];
        directory = getcwd(here, sizeof here) != nullptr ? here : "/";
    }
    const char* const* words = plan.argv;
    for (; words[request.wordCount] != nullptr; request.wordCount++) {
    }
    for (; plan.envp[request.entryCount] != nullptr; request.entryCount++) {
    }
    packet->resize(sizeof request);
    std::memcpy(packet->data(), &request, sizeof request);
    const auto append = [&](const char* text) { packet->insert(packet->end(), text, text + std::strlen(text) + 1); };
    append(directory.c_str());
    for (std::uint32_t i = 0; i < request.wordCount; i++) append(plan.argv[i]);
    for (std::uint32_t i = 0; i < request.entryCount; i++) append(plan.envp[i]);
}

// Names the record of the key in the request's packet, and the way it goes:
// straight to a standby (direct), or to the server.
void SetRequestKey(std::vector<char>* packet, std::uint64_t key, bool direct) {
    SpawnRequest request;
    std::memcpy(&request, packet->data(), sizeof request);
    request.head.key = key;
    request.direct = direct ? 1 : 0;
    std::memcpy(packet->data(), &request, sizeof request);
}

// Hands the request of the record straight to the standby of the offer (as
// ServerConnection::offered packs it), after a Taken that tells the server
// its key, and waits on the standby's channel for its answer, which goes
// before whatever the server has told of the record meanwhile. 0 when the standby has the request
// (one that ended without an answer is answered by the server's Ended, for
// AwaitStart); *standbyGone when it had gone before it could take it (killed
// while it waited): the request is then the server's to serve. Else the
// errno of a Taken that could not reach the server. Our end of the channel
// goes to the record when the standby runs as asked (it announces its end
// there); it is closed in every other case.
int HandToOfferedStandby(ServerConnection& server, ProcessRecord& record, std::uint64_t offer,
                         const std::vector<char>& packet, const std::vector<int>& descriptors, bool* standbyGone) {
    const int channel = ChannelOf(offer);
    ServerMessage taken;
    taken.kind = ServerMessageKind::Taken;
    taken.key = record.key;
    taken.standby = static_cast<std::uint32_t>(offer >> 32);
    int error = SendPacket(server.socket, &taken, sizeof taken, nullptr, 0);
    if (error == 0) ExpectStartOnChannel(record);
    if (error == 0 &&
        SendPacket(channel, packet.data(), packet.size(), descriptors.data(), descriptors.size()) != 0) {
        *standbyGone = true;
    } else if (error == 0) {
        ServerMessage answer;
        ssize_t got;
        while ((got = recv(channel, &answer, sizeof answer, 0)) < 0 && errno == EINTR) {
        }
        if (got == static_cast<ssize_t>(sizeof answer) && answer.kind == ServerMessageKind::Started &&
            answer.key == record.key) {
            StartOnChannel(record, answer.pid, static_cast<int>(answer.code), channel);
            return 0;
        }
        NoStartOnChannel(record);  // it ended before it announced: the server's messages answer
    }
    close(channel);
    return error;
}

// Sleeps until the server has answered for the record.
void AwaitStart(ProcessRecord& record) {
    for (;;) {
        const std::uint32_t seen = record.startedWord.load(std::memory_order_acquire);
        if ((seen & signalledBit) != 0) return;
        SleepOnWord(&record.startedWord, seen, Deadline{});
    }
}

}  // namespace

void SendRelease(const ServerConnection& server, std::uint64_t key) {
    if (server.gone.load(std::memory_order_acquire)) return;  // it reaps everything itself
    ServerMessage release;
    release.kind = ServerMessageKind::Release;
    release.key = key;
    SendPacket(server.socket, &release, sizeof release, nullptr, 0);
}

std::vector<OfferedStandby> OfferedStandbys() {
    SpawnServerState& state = State();
    LayerLockGuard guard(state.lock);
    std::vector<OfferedStandby> offered;
    for (const ProgramServer& entry : state.programs) {
        for (const std::shared_ptr<ServerConnection>& connection : entry.connections) {
            const std::uint64_t offer = connection->offered.load();
            if (offer != 0) offered.push_back({connection->pid, ChannelOf(offer)});
        }
    }
    return offered;
}

int SpawnServed(const ChildPlan& plan, std::shared_ptr<ProcessRecord>* made, bool* served) {
    assert(!AnyLayerLockHeld());
    *served = false;
    const std::shared_ptr<ServerConnection> server = ServerFor(plan.program);
    if (server == nullptr) return 0;
    std::vector<char> packet;
    std::vector<int> descriptors;
    int error = Allocating([&] { BuildRequest(plan, &packet, &descriptors); });
    if (error != 0) return error;
    if (packet.size() > maxSpawnRequest) return 0;  // more than a server takes: the direct spawn's
    server->inFlight.fetch_add(1);
    std::shared_ptr<ProcessRecord> record;
    bool sent = false;
    // An offered standby takes the request when one waits (a new session's:
    // a standby has made its own); else, or when it had gone before it could
    // take it, the server serves the request.
    for (bool toStandby = plan.newSession;; toStandby = false) {
        record.reset();
        error = MakeShared(&record);
        if (error != 0) break;
        record->server = server;
        record->openHandles = 2;  // hProcess and hThread, not yet visible to anyone
        error = RegisterServedProcess(record);
        if (error != 0) break;
        const std::uint64_t offer = toStandby ? server->offered.exchange(0) : 0;
        SetRequestKey(&packet, record->key, offer != 0);
        if (offer != 0) {
            bool standbyGone = false;
            error = HandToOfferedStandby(*server, *record, offer, packet, descriptors, &standbyGone);
            if (standbyGone) {
                SendRelease(*server, record->key);  // the server reaps it, if it knew it
                UnregisterProcess(record);
                continue;
            }
        } else {
            error = SendPacket(server->socket, packet.data(), packet.size(), descriptors.data(), descriptors.size());
        }
        sent = error == 0;
        if (sent) {
            AwaitStart(*record);
            error = record->startError;
        }
        break;
    }
    server->inFlight.fetch_sub(1);
    // A request that cannot reach the server, or a server that went away
    // before answering, leaves the creation to the direct spawn.
    const bool unreached =
        !sent && (error == EMSGSIZE || error == EPIPE || error == ECONNRESET || error == ENOTCONN);
    const bool lost = sent && error == EPIPE && server->gone.load(std::memory_order_acquire);
    if (error != 0) {
        if (record != nullptr) UnregisterProcess(record);  // a child that failed its start is released with the record
        return unreached || lost ? 0 : error;
    }
    *served = true;
    *made = std::move(record);
    return 0;
}

}  // namespace os::impl
