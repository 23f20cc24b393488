// Linux: the spawn server as the library sees it (the design note, the
// messages and the glossary are in server.h): the servers' start, the
// choice of a server for each creation, the reader thread of each server,
// and the creation itself, which sends its request and reads its start on
// the creation channel. At most MaxServers run while creations come in
// parallel; each creation goes to one that offers a standby, else to the
// one with the fewest in flight.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"

extern char** environ;

namespace os::impl {

// One running server and our end of its socket, which closes with the last
// reference: the state's, the reader's and every served record's.
struct ServerConnection {
    int socket = -1;
    pid_t pid = 0;
    std::atomic<bool> gone{false};  // the reader saw the socket's end
    // The server process has been reaped, so its pid may name another
    // process now: set by the reader, read by GiveUp, both under the state's
    // lock, which keeps a kill from reaching a reused pid.
    bool reaped = false;
    std::atomic<int> inFlight{0};   // creations sent and not yet answered
    // The standby that the server has offered and no creation has taken:
    // its serial in the high half and our end of its standby channel in the
    // low one, so that one exchange takes both; 0 while none waits.
    std::atomic<std::uint64_t> offered{0};
    ~ServerConnection();
};

namespace {

// Our end of the standby channel of an offer, as `offered` packs it.
int ChannelOf(std::uint64_t offer) { return static_cast<int>(offer & 0xffffffffu); }
std::uint32_t SerialOf(std::uint64_t offer) { return static_cast<std::uint32_t>(offer >> 32); }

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
// that does not serve exits at once, and one that is this slow is ended, and
// tried again only after retryAfterSlowStartMs, each creation going direct
// meanwhile: a machine that is that slow once may not be at the next start.
std::atomic<int> helloLimitMs{5000};
std::atomic<int> retryAfterSlowStartMs{10000};
// How long a creation waits for its start on its creation channel, and for
// the server's word when the channel ended without it. A served child starts
// in a few milliseconds, and in well under a second on a loaded machine; a
// server or standby that is stopped or stuck holds the creation no longer
// than this: the library gives that server up and ends it, and the creation
// goes to the direct spawn (another server serves the next one).
std::atomic<int> startLimitMs{10000};
// The reader's stack: it makes a few calls, none deep.
constexpr std::size_t readerStackSize = 256 * 1024;
// Our ends of creation channels sit at 10 and above, as a ChildPlan's
// fourth descriptor does, out of the way of the caller's low descriptors.
constexpr int lowestChannel = 10;

// At most one server for every four processors, four in all: each costs a
// process and its standby, and only creations in parallel use more than one.
std::size_t MaxServers() {
    static const std::size_t most = [] {
        const long processors = sysconf(_SC_NPROCESSORS_ONLN);
        return static_cast<std::size_t>(std::max(1L, std::min(4L, processors / 4)));
    }();
    return most;
}

// The servers of the one program that the library serves, the first that
// it asked to be served (the console helper); a creation of another
// program is started directly.
// Lock rules: `lock` guards every field. It is taken with no other lock of
// the layer held, none is taken under it, and it is held across a server's
// start, so that concurrent creations start one server at a time and never
// more than are wanted (asserted: LayerLock::SpawnServer).
struct SpawnServerState {
    LayerMutex lock{LayerLock::SpawnServer};
    std::string program;  // empty until the first served creation
    std::vector<std::shared_ptr<ServerConnection>> connections;  // the running ones
    bool refused = false;  // the program did not serve: its creations are direct
    Deadline retryAt{false, {}};  // a server started too slowly: none is started before this
};

// Never destroyed: a served record may end at the process's exit.
SpawnServerState& State() {
    static SpawnServerState* state = new SpawnServerState;
    return *state;
}

// The server's word on the creation of a message's key, for the registry.
ServedNews NewsOf(const ServerMessage& message, ServedFact fact) {
    ServedNews news;
    news.fact = fact;
    news.pid = message.pid;
    news.code = message.code;
    return news;
}

// The reader: every message of the server, until the socket's end. Owns a
// heap copy of the connection's reference.
void* ReadServer(void* argument) {
    std::shared_ptr<ServerConnection> server;
    {
        std::unique_ptr<std::shared_ptr<ServerConnection>> own(static_cast<std::shared_ptr<ServerConnection>*>(argument));
        server = std::move(*own);
    }
    for (;;) {
        ServerMessage message;
        int descriptor = -1;
        int count = 0;
        int flags = 0;
        const ssize_t got = ReceivePacket(server->socket, &message, sizeof message, &descriptor, 1, &count, &flags);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof message)) {  // its end, or a packet that it never sends
            if (count > 0) close(descriptor);
            break;
        }
        if (message.kind == ServerMessageKind::StandbyReady && message.standby != 0 && count > 0) {
            ReplaceOffer(*server, (static_cast<std::uint64_t>(message.standby) << 32) |
                                      static_cast<std::uint32_t>(descriptor));
            continue;
        }
        if (count > 0) close(descriptor);
        if (message.kind == ServerMessageKind::Ended)
            TellServed(server.get(), message.key, NewsOf(message, ServedFact::ServerEnded));
        else if (message.kind == ServerMessageKind::Refused)
            TellServed(server.get(), message.key, NewsOf(message, ServedFact::ServerRefused));
    }
    server->gone.store(true, std::memory_order_release);
    ReplaceOffer(*server, 0);  // its standby has gone with it
    ServerGone(server.get());
    // Our child: reaped here, whatever ended it. It has ended (its socket
    // has), so the wait is short; the pid stays ours until the reaping,
    // which is done under the state's lock (see GiveUp).
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(server->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    SpawnServerState& state = State();
    LayerLockGuard guard(state.lock);  // the next creation starts another
    auto& connections = state.connections;
    connections.erase(std::remove(connections.begin(), connections.end(), server), connections.end());
    while (waitpid(server->pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    server->reaped = true;
    return nullptr;
}

// A server that did not answer in time (stopped, or stuck) is given up:
// no creation goes to it any more, and it is ended, with its children (each
// has SIGKILL as its parent-death signal), so that its reader sees its end
// and answers what it still held.
void GiveUp(ServerConnection& server) {
    SpawnServerState& state = State();
    LayerLockGuard guard(state.lock);
    auto& connections = state.connections;
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [&](const std::shared_ptr<ServerConnection>& c) { return c.get() == &server; }),
                      connections.end());
    if (!server.reaped) kill(server.pid, SIGKILL);
}

// Waits for the new server's Hello: 0, ETIMEDOUT when it did not come in
// time, or EPROTO when something else came (the program does not serve: it
// took its arguments for something else and exited).
int AwaitHello(int socket, pid_t pid) {
    pollfd readable{socket, POLLIN, 0};
    const Deadline deadline = DeadlineAfter(static_cast<Dword>(helloLimitMs.load(std::memory_order_relaxed)));
    int ready;
    while ((ready = sys.poll(&readable, 1, PollTimeout(deadline))) < 0 && errno == EINTR) {
    }
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return EPROTO;
    ServerMessage hello;
    const ssize_t got = recv(socket, &hello, sizeof hello, MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(sizeof hello) || hello.kind != ServerMessageKind::Hello || hello.pid != pid)
        return EPROTO;
    return 0;
}

// Starts the program as a server, under the state's lock: 0 with
// *connection; EPROTO when the program does not serve, ETIMEDOUT when it
// did not say so in time; else the errno of the step that failed. Nothing is
// left behind on failure.
int StartServer(const std::string& program, std::shared_ptr<ServerConnection>* connection) {
    assert(LayerLockHeld(LayerLock::SpawnServer));
    std::shared_ptr<ServerConnection> server;
    int error = MakeShared(&server);
    if (error != 0) return error;
    int serversEnd = -1;
    error = MakeChannel(lowestChannel, &server->socket, &serversEnd);  // the server's: a ChildPlan's fourth descriptor
    if (error != 0) return error;
    const int room = static_cast<int>(maxSpawnRequest) + 4096;
    setsockopt(server->socket, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // the kernel may give less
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

// A running server of the program, one with a standby on offer or else the
// one with the fewest creations in flight; started when there is none, and
// another one (up to MaxServers) when each has a creation in flight and
// none offers a standby. Null when the program is not the one served, does
// not serve, or when no server of it runs and none can start (the next
// creation tries again).
std::shared_ptr<ServerConnection> ServerFor(const char* program) {
    SpawnServerState& state = State();
    LayerLockGuard guard(state.lock);
    if (state.program.empty() && Allocating([&] { state.program = program; }) != 0) return nullptr;
    if (state.refused || state.program != program) return nullptr;
    if (state.connections.empty() && !Passed(state.retryAt)) return nullptr;
    std::shared_ptr<ServerConnection> idlest;
    for (const std::shared_ptr<ServerConnection>& connection : state.connections) {
        if (idlest == nullptr || Better(*connection, *idlest)) idlest = connection;
    }
    if (idlest != nullptr && (idlest->offered.load() != 0 || idlest->inFlight.load() == 0 ||
                              state.connections.size() >= MaxServers()))
        return idlest;
    std::shared_ptr<ServerConnection> started;
    const int error = StartServer(state.program, &started);
    if (error == EPROTO) state.refused = true;
    if (error == ETIMEDOUT)
        state.retryAt = DeadlineAfter(static_cast<Dword>(retryAfterSlowStartMs.load(std::memory_order_relaxed)));
    if (error != 0 || Allocating([&] { state.connections.push_back(started); }) != 0) return idlest;
    return started;
}

// The request's packet: its head and text in *packet, its descriptors in
// *descriptors (the caller's own 0..2 for a standard descriptor that it
// keeps); its key and its channel are set by AddressRequest. Allocates: run
// it under Allocating.
void BuildRequest(const ChildPlan& plan, std::vector<char>* packet, std::vector<int>* descriptors) {
    SpawnRequest request;
    request.head.kind = ServerMessageKind::Spawn;
    request.newSession = plan.newSession ? 1 : 0;
    request.thread = static_cast<std::int32_t>(syscall(SYS_gettid));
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

// Names the record of the key in the request's packet, and where its
// creation channel is among the descriptors (-1: the channel it goes on).
void AddressRequest(std::vector<char>* packet, std::uint64_t key, std::int32_t channel) {
    SpawnRequest request;
    std::memcpy(&request, packet->data(), sizeof request);
    request.head.key = key;
    request.channel = channel;
    std::memcpy(packet->data(), &request, sizeof request);
}

// Hands the request of the record straight to the standby of the offer (as
// ServerConnection::offered packs it), after a Taken that tells the server
// its key; the standby channel becomes the record's creation channel. 0, or
// the errno of a Taken that could not reach the server. *standbyGone when
// the standby had gone before it could take the request (killed while it
// waited): the request is then the server's to serve.
int HandToOfferedStandby(ServerConnection& server, ProcessRecord& record, std::uint64_t offer,
                         std::vector<char>* packet, const std::vector<int>& descriptors, bool* standbyGone) {
    record.served.channel = ChannelOf(offer);
    ServerMessage taken;
    taken.kind = ServerMessageKind::Taken;
    taken.key = record.key;
    taken.standby = SerialOf(offer);
    const int error = SendPacket(server.socket, &taken, sizeof taken, nullptr, 0);
    if (error != 0) return error;
    AddressRequest(packet, record.key, -1);
    *standbyGone = SendPacket(record.served.channel, packet->data(), packet->size(), descriptors.data(),
                              descriptors.size()) != 0;
    return 0;
}

// Sends the request of the record to the server, with the far end of a new
// creation channel, whose near end becomes the record's: 0 or the errno.
int SendToServer(ServerConnection& server, ProcessRecord& record, std::vector<char>* packet,
                 std::vector<int>* descriptors) {
    int theirs = -1;
    int error = MakeChannel(lowestChannel, &record.served.channel, &theirs);
    if (error != 0) return error;
    AddressRequest(packet, record.key, static_cast<std::int32_t>(descriptors->size()));
    error = Allocating([&] { descriptors->push_back(theirs); });
    if (error == 0) {
        error = SendPacket(server.socket, packet->data(), packet->size(), descriptors->data(), descriptors->size());
        descriptors->pop_back();
    }
    close(theirs);
    return error;
}

// Whether the channel has something to read (a message, or its end) before
// the deadline.
bool AwaitChannel(int channel, const Deadline& deadline) {
    pollfd readable{channel, POLLIN, 0};
    int ready;
    while ((ready = sys.poll(&readable, 1, PollTimeout(deadline))) < 0 && errno == EINTR) {
    }
    return ready != 0;  // a failed poll: the recv that follows tells
}

// Reads the start on the record's creation channel, tells the registry, and
// sleeps until the start is decided (the server's word decides it where
// the channel ended without it): 0 when the child runs (or has ended
// since), else the creation's errno. A server that has not answered by
// the start's limit is given up and ended: its end then answers both waits
// (the channel ends, and its reader tells the registry), and the creation
// fails with EPIPE, which sends it to the direct spawn, unless the child's
// start had come meanwhile.
int AwaitStart(ServerConnection& server, const std::shared_ptr<ProcessRecord>& record) {
    const Deadline deadline = DeadlineAfter(static_cast<Dword>(startLimitMs.load(std::memory_order_relaxed)));
    bool givenUp = false;
    if (!AwaitChannel(record->served.channel, deadline)) {
        GiveUp(server);
        givenUp = true;
    }
    ServerMessage answer;
    ssize_t got;
    while ((got = recv(record->served.channel, &answer, sizeof answer, 0)) < 0 && errno == EINTR) {
    }
    ServedNews news;
    news.fact = got <= 0 ? ServedFact::ChannelSilent : ServedFact::ChannelGarbled;
    if (got == static_cast<ssize_t>(sizeof answer) && answer.kind == ServerMessageKind::Started &&
        answer.key == record->key) {
        news.fact = ServedFact::ChannelStarted;
        news.pid = answer.pid;
        news.code = answer.code;
    }
    TellRecord(record, news);
    for (;;) {
        const std::uint32_t seen = record->served.answered.load(std::memory_order_acquire);
        if ((seen & signalledBit) != 0) break;
        if (!givenUp && Passed(deadline)) {
            GiveUp(server);
            givenUp = true;
        }
        SleepOnWord(&record->served.answered, seen, givenUp ? Deadline{} : deadline);
    }
    return record->served.state.load(std::memory_order_acquire) == ServedState::Failed ? record->served.error : 0;
}

}  // namespace

void SendRelease(const ServerConnection& server, std::uint64_t key) {
    if (server.gone.load(std::memory_order_acquire)) return;  // it reaps everything itself
    ServerMessage release;
    release.kind = ServerMessageKind::Release;
    release.key = key;
    SendPacket(server.socket, &release, sizeof release, nullptr, 0);
}

void SetServerLimits(int helloMs, int retryMs, int startMs) {
    helloLimitMs.store(helloMs, std::memory_order_relaxed);
    retryAfterSlowStartMs.store(retryMs, std::memory_order_relaxed);
    startLimitMs.store(startMs, std::memory_order_relaxed);
}

std::vector<OfferedStandby> OfferedStandbys() {
    SpawnServerState& state = State();
    LayerLockGuard guard(state.lock);
    std::vector<OfferedStandby> offered;
    for (const std::shared_ptr<ServerConnection>& connection : state.connections) {
        const std::uint64_t offer = connection->offered.load();
        if (offer != 0) offered.push_back({connection->pid, ChannelOf(offer)});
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
        if (offer != 0) {
            bool standbyGone = false;
            error = HandToOfferedStandby(*server, *record, offer, &packet, descriptors, &standbyGone);
            if (error == 0 && standbyGone) {
                UnregisterProcess(record);  // the record's end releases the standby's key
                continue;
            }
        } else {
            error = SendToServer(*server, *record, &packet, &descriptors);
        }
        sent = error == 0;
        if (sent) error = AwaitStart(*server, record);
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
