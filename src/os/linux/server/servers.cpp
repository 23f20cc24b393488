// Linux: the spawn servers as the library keeps them (the design note, the
// messages and the glossary are in server.h): their start, the choice of a
// server for each creation, the reader thread of each server, and the
// giving up of one that does not answer. At most MaxServers run while
// creations come in parallel. A creation itself is creation.cpp's.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"

extern char** environ;

namespace os::impl {

namespace {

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

}  // namespace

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

void GiveUp(ServerConnection& server) {
    SpawnServerState& state = State();
    LayerLockGuard guard(state.lock);
    auto& connections = state.connections;
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [&](const std::shared_ptr<ServerConnection>& c) { return c.get() == &server; }),
                      connections.end());
    if (!server.reaped) kill(server.pid, SIGKILL);
}

int StartLimitMs() { return startLimitMs.load(std::memory_order_relaxed); }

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

}  // namespace os::impl
