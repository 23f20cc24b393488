// Linux: one served creation as the library makes it (the design note and
// the messages are in server.h): its request, sent to the offered standby
// or to the server with a new creation channel, and its start, read on that
// channel, within the start's limit (servers.cpp gives up a server that
// does not answer by then).
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "os/linux/internal.h"

namespace os::impl {

namespace {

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
// (the channel ends, and its reader tells the registry; a channel still
// open one more limit later counts as ended), and the creation fails with
// EPIPE, which sends it to the direct spawn, unless the child's start had
// come meanwhile.
int AwaitStart(ServerConnection& server, const std::shared_ptr<ProcessRecord>& record) {
    const Deadline deadline = DeadlineAfter(static_cast<Dword>(StartLimitMs()));
    bool givenUp = false;
    bool readable = AwaitChannel(record->served.channel, deadline);
    if (!readable) {
        GiveUp(server);
        givenUp = true;
        // The server's end ends the channel: the request's end dies with
        // its socket, and a standby or served child with it (their
        // parent-death signal). A standby that was stopped before it set
        // that signal holds the channel open for as long as it stays
        // stopped, so the channel gets one more limit, and is silent after.
        readable = AwaitChannel(record->served.channel, DeadlineAfter(static_cast<Dword>(StartLimitMs())));
    }
    ServerMessage answer;
    ssize_t got = -1;
    while (readable &&
           (got = recv(record->served.channel, &answer, sizeof answer, MSG_DONTWAIT)) < 0 && errno == EINTR) {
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
