// Linux: what the spawn server's two files share, in the served program
// only: the loop (serve.cpp) and the served child's set-up and
// announcements (served_child.cpp). The design note is server.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "os/linux/server/server.h"

namespace os::serving {

// The server's descriptors sit at 10 and above; 0..3 stay open on
// /dev/null, so that descriptors received with a request land at 4 or
// above and the child's dup2 onto 0..3 never overwrites one of them.
constexpr int firstOwnDescriptor = 10;
constexpr int maxRequestDescriptors = static_cast<int>(impl::maxPacketDescriptors);

// A child of the server: a standby until it has a key, then a served child.
struct ServedChild {
    std::uint64_t key = 0;     // 0 for a standby that has not served
    std::uint32_t serial = 0;  // a standby's, as it was offered
    pid_t pid = 0;
    bool ended = false;     // seen to have ended
    bool reported = false;  // its Ended sent (a standby that never served has none due)
    bool released = false;  // the library's Release came: reaped once it has ended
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
    bool libraryGone = false;
    // The standby that the server holds, waiting for a request on its
    // standby channel (-1 and 0 while there is none).
    int standbyChannel = -1;
    pid_t standbyPid = 0;
    // The serial of the standby offered to the library and not yet taken, 0
    // while none is: one standby is out at a time, held or offered.
    std::uint32_t offeredSerial = 0;
    std::uint32_t lastSerial = 0;
    std::vector<ServedChild> children;
    std::deque<impl::ServerMessage> outgoing;  // what the socket had no room for
};

using Main = int (*)(int, char**);

// The request being served: static, so that a fork copies only the pages
// that a request has touched.
extern char requestBuffer[impl::maxSpawnRequest];

// The caller's world (world.cpp). The server's own state, as it starts, for
// the served children to compare the library's with: its umask, limits,
// nice value, affinity, scheduling policy and cgroups.
void TakeWorldSnapshot(pid_t library);
// In a served child: takes over what the library (the process) and its
// launching thread (`thread`, 0 when the request names none) have now and
// differs from the snapshot.
void FollowLibrary(pid_t thread);
// Opens, ahead of a request, the library's /proc files that FollowLibrary
// reads (a standby does): the reads then tell the library's state at the
// request all the same. FollowLibrary opens them itself where no standby
// did, and closes them.
void PrepareToFollowLibrary();

// Makes, ahead of a request, the pages that serving it would otherwise
// fault in on the launch's way (a standby does, right after its fork): the
// first pages that a request fills, the program's own data and the top of
// the stack are written (their copies made), and the program's code is
// read (mapped: a fork maps none of a program file's pages).
void TouchPagesAhead();

// Receives one packet into requestBuffer, with its descriptors (beyond
// maxRequestDescriptors they are closed): false at the peer's end.
// *descriptorsLost tells that some of the packet's descriptors did not
// arrive: the kernel drops those that the receiver has no room for in its
// descriptor table (or in the control buffer) and says so by MSG_CTRUNC.
bool ReceiveRequest(int fd, std::size_t* length, int* received, int* receivedCount, bool* descriptorsLost);

// Whether the Spawn request in requestBuffer can be served where it came:
// on the server socket it must bring its creation channel, on a standby
// channel it may not (that channel is its creation channel).
bool RequestHasItsChannel(const impl::SpawnRequest& request, int receivedCount, bool onStandbyChannel);

// The served child of the Spawn request of length bytes in requestBuffer,
// single-threaded, in its own copy of the server: a fresh fork
// (standbyChannel -1), or the standby that took the request on its standby
// channel. Sets itself up as CreateProcessA's child would; a failed step is
// reported on the creation channel with its errno and the child exits. Ends
// by calling main.
[[noreturn]] void BecomeServedChild(Server& server, int standbyChannel, std::size_t length, const int* received,
                                    int receivedCount, bool descriptorsLost, bool inNewSession, Main main);

}  // namespace os::serving
