// Linux: the spawn server. This note is the one description of it; the
// files of this folder and the rest of the layer point here.
//
// What it is for. A creation with CreateFromServer is served: the program
// (the console helper) is started once as "program serveArgument" with a
// socket to the library as its fd 3, and from then on forks a copy of
// itself for each creation and runs it without an exec. The library then
// spawns nothing itself: no clone of the JVM's address space, no stack
// mapped and unmapped per start, no second program start.
//
// Glossary, one name per thing:
//   library         the process that started the server (the JVM, or a test)
//                   and asks it for creations; its side is servers.cpp (the
//                   servers) and creation.cpp (each creation)
//   server          the spawn server, one process per running instance of
//                   the served program in server mode; its loop is serve.cpp
//   served program  the program that serves (ombrix, or the test child)
//   standby         a child that the server forked ahead of the next request,
//                   waiting for it on its standby channel; it does ahead
//                   what no request decides (its session, its parent-death
//                   signal, the pages it will touch, the library's /proc
//                   files opened), so that only the request's own steps are
//                   left on the launch's way
//   served child    a child of the server that serves one creation: a fresh
//                   fork, or a standby that took a request; it takes over the
//                   library's current state (world.cpp) and becomes the
//                   served program's main (served_child.cpp)
//   creation channel  the one socket pair of a creation, from its request to
//                   its exit: the standby channel when the library hands the
//                   request to the offered standby itself, else a pair that
//                   the library makes and sends with the request
//   key             the library's name of a creation (its record's key),
//                   never reused; a standby's serial names a standby before
//                   it has a key
//
// One route per fact. Everything about a creation comes on its creation
// channel, from the served child: its start (Started: 0, or the errno of a
// failed set-up) and its exit code (Ended, just before it exits). The
// server's own word on a creation (its Ended, seen by waitid, or its
// Refused, when it made no child) counts only where the channel could not
// tell: once the channel has ended without the announcement that it was
// waiting for (a served child killed before it announced).
//
// Messages: SOCK_SEQPACKET packets, one message each. Descriptors travel
// beside them by SCM_RIGHTS.
//
//   kind          from -> to          on                carries          fields
//   Hello         server -> library   server socket     -                pid (the server's own)
//   StandbyReady  server -> library   server socket     standby channel  standby (its serial), pid
//                                                        (library's end)
//   Ended         server -> library   server socket     -                key, pid, code (the exit code)
//   Refused       server -> library   server socket     -                key, code (the errno: EMFILE for
//                                                                        lost descriptors, the fork's, EPROTO)
//   Spawn         library -> server   server socket     0..3 standard    SpawnRequest (channel: the index of
//                                                        and fourth, and  the creation channel's end among the
//                                                        the creation     descriptors)
//                                                        channel's end
//   Spawn         library -> standby  standby channel   0..3 standard    SpawnRequest (channel: -1, the
//                                                        and fourth       standby channel is the creation's)
//   Taken         library -> server   server socket     -                key, standby (the serial): sent
//                                                                        before the Spawn goes to the standby
//   Release       library -> server   server socket     -                key: no handle to it is left, reap it
//   Started       served child ->     creation channel  -                key, pid, code (0, or the errno of
//                 library                                                the failed step)
//   Ended         served child ->     creation channel  -                key, pid, code (the exit code it is
//                 library                                                about to exit with)
//
// Any other message, or one in a state that does not expect it, is a
// protocol error: the server refuses a request it cannot serve as asked
// (Refused), the library fails a creation whose channel says something else
// than its Started (EPROTO) and stops reading a running child's channel that
// says something else than its Ended (the server's Ended then tells).
//
// Who owns which descriptor:
//   server socket     library: ServerConnection::socket, closed with the
//                     connection's last reference; server: its fd 3, moved
//                     to 10 and up, closed in every served child
//   standby channel   server: its end until the offer is sent (then
//                     closed) or while it holds the standby itself;
//                     library: ServerConnection::offered until a creation
//                     takes it, then that creation's ProcessRecord; standby:
//                     its own end, its creation channel if it takes the
//                     request there
//   creation channel  library: the record's (ServedPart::channel), closed
//                     with the record; the end sent with a request is the
//                     server's until the fork (closed right after it), then
//                     the served child's, close-on-exec, so the commands
//                     that the served program starts never hold it
//   request's 0..3    the library keeps its own; the server closes its copies
//                     once the child has them (after the fork or the hand-over
//                     to a held standby)
//
// The server's lifetime: started at the first served creation, as a child of
// the library in a session of its own; it lives as long as the library
// (then until its last child has ended) and is reaped by the library's
// reader thread. A server that is killed takes its children with it (each
// has SIGKILL as its parent-death signal): the library counts creations
// under way as failed (EPIPE, which the library then starts directly) and
// running ones as ended by SIGKILL.
//
// No server holds a creation for ever: a creation waits for its start (on
// its channel, and for the server's word where the channel ended without
// it) at most startLimitMs (10 s); a server that has not answered by then,
// stopped or stuck, or whose standby is, is given up and ended (its children
// with it), and the creation goes to the direct spawn. A server whose Hello
// does not come within helloLimitMs (5 s) is ended too, and no server is
// started for retryAfterSlowStartMs (10 s) after it: those creations go
// direct, and the one after that starts a server again (servers.cpp). A send
// to a server socket or a standby channel that is full still blocks; it
// ends when that server is given up.
//
// Nothing is adopted from outside: the server socket is one end of a
// socketpair that only the library and the server hold, and the server
// checks that its peer is the process that started it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "os/os.h"

namespace os::impl {

struct ChildPlan;          // internal.h
struct ProcessRecord;      // internal.h

// --- The wire format ------------------------------------------------------

enum class ServerMessageKind : std::uint32_t {
    Hello = 1,
    Spawn,
    Started,
    Ended,
    Release,
    StandbyReady,
    Taken,
    Refused,
};

struct ServerMessage {
    ServerMessageKind kind{};
    std::int32_t pid = 0;
    std::uint32_t code = 0;     // Started, Refused: 0 or an errno; Ended: the exit code
    std::uint32_t standby = 0;  // StandbyReady, Taken: the standby's serial, never 0
    std::uint64_t key = 0;
};

// Followed by the working directory (absolute), the words and the
// environment's entries, each ended by a NUL.
struct SpawnRequest {
    ServerMessage head;
    std::uint32_t newSession = 0;
    std::uint32_t wordCount = 0;
    std::uint32_t entryCount = 0;
    // Indexes into the descriptors that come with the request, or -1 for
    // /dev/null (standard), none (fourth) or the channel it came on (channel).
    std::int32_t standard[3] = {-1, -1, -1};
    std::int32_t fourth = -1;
    std::int32_t channel = -1;
    // The library's launching thread, whose nice value, affinity and
    // scheduling policy the served child takes (world.cpp); 0: none.
    std::int32_t thread = 0;
};

// The largest request a server takes; a larger one is spawned directly.
constexpr std::size_t maxSpawnRequest = 1u << 20;

// The most descriptors that a packet carries: a request's three standard
// ones, its fourth and its creation channel.
constexpr std::size_t maxPacketDescriptors = 5;

// --- Packets (packet.cpp) ---------------------------------------------------

// Sends one packet, blocking for room: 0 or the errno of the send
// (EMSGSIZE for one larger than the socket takes, EPIPE once its peer is
// gone). Through sys.sendmsg.
int SendPacket(int socket, const void* data, std::size_t length, const int* descriptors, std::size_t count);
// SendPacket without blocking: EAGAIN when the socket has no room now.
int SendPacketNow(int socket, const void* data, std::size_t length, const int* descriptors, std::size_t count);
// Receives one packet into data (at most length bytes) with the descriptors
// that came beside it, close-on-exec: the first `room` of them in kept
// (*keptCount), the others closed; the packet's flags (MSG_TRUNC,
// MSG_CTRUNC) in *flags. The count of bytes, as recvmsg gives it (an
// interrupted receive is the caller's to retry).
ssize_t ReceivePacket(int socket, void* data, std::size_t length, int* kept, int room, int* keptCount, int* flags);
// A socket pair for a channel, both ends close-on-exec and at `lowest` or
// above: 0, or the errno of the step that failed (nothing is left then).
int MakeChannel(int lowest, int* ours, int* theirs);

// --- A served creation in the library's records (served.cpp) ---------------
//
// The served part of a ProcessRecord. Its state moves only by MoveServed,
// under the process registry's lock, at each fact that the creation channel
// or the server tells:
//
//               channel: Started 0               channel: Ended (peeked)
//   Requested ─────────────────────► Running ─────────────────────────► Ended
//     │  │ channel: Started errno,      │ channel ends, or says something
//     │  │ or something else            │ else (a protocol error)
//     │  └──────────────► Failed        ▼
//     │                     ▲         Silent ── server: Ended ──────────► Ended
//     │ channel ends        │                └─ server gone: SIGKILL ───► Ended
//     ▼                     │ server: Refused (its errno), server gone (EPIPE)
//   Unanswered ─────────────┘
//     └── server: Ended ──────────────────────────────────────────────► Ended
//         (it was killed before it announced: the creation succeeds
//          with a process that has ended)
//
// The server's word that comes while Requested (it can overtake the
// channel, which the creator reads) waits in serverWord until the channel
// has told what it has: the start, then whether it still runs. In Running,
// the server's Ended or its end comes after the child's own Ended if the
// child announced one (it announces before it exits), so the channel is
// looked at first and wins.
//
// Failed and Ended are final. Released (no handle left: the server may reap
// it) is the record's own state, not the served part's: `reaped`.
enum class ServedState : std::uint8_t { Requested, Unanswered, Running, Silent, Failed, Ended };

enum class ServedFact : std::uint8_t {
    None,
    ChannelStarted,  // code: 0, or the errno of a failed set-up
    ChannelEnded,    // code: the announced exit code
    ChannelSilent,   // the channel ended
    ChannelGarbled,  // the channel said what a child of ours never says there
    ServerEnded,     // code: the exit code, as waitid gave it to the server
    ServerRefused,   // code: the errno
    ServerGone,
};

struct ServedNews {
    ServedFact fact = ServedFact::None;
    pid_t pid = 0;
    std::uint32_t code = 0;
};

struct ServedPart {
    // Written under the registry's lock, by MoveServed only; read without it
    // by a wait, to choose what to sleep on (acquire).
    std::atomic<ServedState> state{ServedState::Requested};
    // Our end of the creation channel: set before the request goes, then
    // constant; closed with the record.
    int channel = -1;
    ServedNews serverWord;  // the server's word that came while Requested
    int error = 0;          // Failed: the creation's errno
    // Bit 0 set, and the creator woken, once the start is decided: any
    // state but Requested and Unanswered.
    std::atomic<std::uint32_t> answered{0};
};

// Moves the record's served part by one fact. Call with the registry's lock
// held. A record that reaches Ended is marked ended (exitCode, endedWord).
void MoveServed(ProcessRecord& record, const ServedNews& news);
// Looks at a Running record's channel without taking what it holds (so that
// every later look, and every wait, finds it again): its Ended moves the
// record to Ended, its end or anything else to Silent, nothing yet leaves
// it. Call with the registry's lock held.
void LookAtChannel(ProcessRecord& record);
// Whether a wait on the record sleeps on its channel (Running), rather than
// on its endedWord.
bool WaitsOnChannel(const ProcessRecord& record);

// --- The library's side (servers.cpp, creation.cpp) ----------------------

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


// Our end of the standby channel of an offer, and the standby's serial, as
// ServerConnection::offered packs them.
inline int ChannelOf(std::uint64_t offer) { return static_cast<int>(offer & 0xffffffffu); }
inline std::uint32_t SerialOf(std::uint64_t offer) { return static_cast<std::uint32_t>(offer >> 32); }

// The library's ends of server sockets and creation channels sit at 10 and
// above, as a ChildPlan's fourth descriptor does, out of the way of the
// caller's low descriptors.
constexpr int lowestChannel = 10;

// A running server of the program for a creation (servers.cpp): one with a
// standby on offer, else the one with the fewest creations in flight;
// started when there is none, and another one (up to one per four
// processors, four at most) when each has a creation in flight and none
// offers a standby. Null when the program is not the one served, does not
// serve, or when no server of it runs and none can start now.
std::shared_ptr<ServerConnection> ServerFor(const char* program);
// Gives up a server that did not answer in time (stopped, or stuck): no
// creation goes to it any more, and it is ended, with its children, so
// that its reader sees its end and answers what it still held.
void GiveUp(ServerConnection& server);
// How long a creation waits for its start before it gives its server up.
int StartLimitMs();


// The served creation of CreateProcessA. 0 with *served and the record
// registered, its pid known and no handle made yet; 0 without *served when
// the program has no server (it does not serve, or it could not start) or
// the request could not reach it (too large, the server gone): the caller
// spawns directly then. Else the errno of the creation itself (a missing
// working directory, say), with nothing left.
int SpawnServed(const ChildPlan& plan, std::shared_ptr<ProcessRecord>* record, bool* served);
// Tells the server that no handle to the creation of the key is left, so
// that it reaps its child; harmless for a key that it does not know.
void SendRelease(const ServerConnection& server, std::uint64_t key);

}  // namespace os::impl
