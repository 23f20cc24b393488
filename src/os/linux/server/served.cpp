// Linux: a served creation's state in the library's process record, moved
// by what its creation channel and its server tell (the chart is at
// ServedPart in server.h). Called by the process registry (process.cpp),
// under its lock; this file calls nothing of the registry's.
#include <signal.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>

#include "os/linux/internal.h"

namespace os::impl {

namespace {

void SetState(ProcessRecord& record, ServedState state) {
    record.served.state.store(state, std::memory_order_release);
    if (state == ServedState::Requested || state == ServedState::Unanswered) return;
    if ((record.served.answered.load(std::memory_order_relaxed) & signalledBit) != 0) return;
    record.served.answered.store(signalledBit, std::memory_order_release);
    WakeAll(&record.served.answered);
}

void EndWith(ProcessRecord& record, std::uint32_t exitCode) {
    record.exitCode = exitCode;
    SetState(record, ServedState::Ended);
    MarkEndedLocked(record);
}

void FailCreation(ProcessRecord& record, int error) {
    record.served.error = error;
    SetState(record, ServedState::Failed);
}

// Running or Silent, and the server says that the child has ended (or the
// server itself has): the child's own Ended, if it sent one, is on the
// channel already, and wins.
void EndByServer(ProcessRecord& record, std::uint32_t exitCode) {
    LookAtChannel(record);
    if (record.served.state.load(std::memory_order_relaxed) != ServedState::Ended) EndWith(record, exitCode);
}

}  // namespace

void MoveServed(ProcessRecord& record, const ServedNews& news) {
    assert(LayerLockHeld(LayerLock::ProcessRegistry));
    ServedPart& served = record.served;
    if (news.pid > 0 && record.pid == 0) record.pid = news.pid;
    switch (served.state.load(std::memory_order_relaxed)) {
        case ServedState::Requested:
            if (news.fact == ServedFact::ChannelStarted && news.code == 0) {
                SetState(record, ServedState::Running);
            } else if (news.fact == ServedFact::ChannelStarted) {
                FailCreation(record, static_cast<int>(news.code));
                return;
            } else if (news.fact == ServedFact::ChannelSilent) {
                SetState(record, ServedState::Unanswered);
            } else if (news.fact == ServedFact::ChannelEnded || news.fact == ServedFact::ChannelGarbled) {
                FailCreation(record, EPROTO);  // what a child of ours never sends first
                return;
            } else {
                // The server's word, which may overtake the channel: kept
                // for when the channel has told what it has (the first
                // word is kept; a later one adds nothing).
                if (served.serverWord.fact == ServedFact::None) served.serverWord = news;
                return;
            }
            // The server's word that came meanwhile, in the new state.
            if (served.serverWord.fact != ServedFact::None) {
                const ServedNews word = served.serverWord;
                served.serverWord = ServedNews{};
                MoveServed(record, word);
            }
            return;
        case ServedState::Unanswered:
            if (news.fact == ServedFact::ServerEnded) EndWith(record, news.code);
            if (news.fact == ServedFact::ServerRefused) FailCreation(record, static_cast<int>(news.code));
            if (news.fact == ServedFact::ServerGone) FailCreation(record, EPIPE);
            return;
        case ServedState::Running:
            if (news.fact == ServedFact::ChannelEnded) EndWith(record, news.code);
            if (news.fact == ServedFact::ChannelSilent || news.fact == ServedFact::ChannelGarbled)
                SetState(record, ServedState::Silent);
            if (news.fact == ServedFact::ServerEnded) EndByServer(record, news.code);
            if (news.fact == ServedFact::ServerGone) EndByServer(record, 128u + SIGKILL);
            return;
        case ServedState::Silent:
            if (news.fact == ServedFact::ServerEnded) EndWith(record, news.code);
            if (news.fact == ServedFact::ServerGone) EndWith(record, 128u + SIGKILL);
            return;
        case ServedState::Failed:
        case ServedState::Ended:
            return;
    }
}

void LookAtChannel(ProcessRecord& record) {
    assert(LayerLockHeld(LayerLock::ProcessRegistry));
    if (record.served.state.load(std::memory_order_relaxed) != ServedState::Running) return;
    ServerMessage ended;
    ssize_t got;
    while ((got = recv(record.served.channel, &ended, sizeof ended, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // nothing yet
    ServedNews news;
    news.fact = got <= 0 ? ServedFact::ChannelSilent : ServedFact::ChannelGarbled;
    if (got == static_cast<ssize_t>(sizeof ended) && ended.kind == ServerMessageKind::Ended && ended.key == record.key) {
        news.fact = ServedFact::ChannelEnded;
        news.code = ended.code;
    }
    MoveServed(record, news);
}

bool WaitsOnChannel(const ProcessRecord& record) {
    return record.served.state.load(std::memory_order_acquire) == ServedState::Running;
}

}  // namespace os::impl
