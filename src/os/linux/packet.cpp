// Linux: one packet over a spawn server's socket or a standby's channel
// (SOCK_SEQPACKET), with descriptors beside it by SCM_RIGHTS: the sending
// side that the library (server.cpp) and the server (serve.cpp) share.
#include <sys/socket.h>

#include <cassert>
#include <cstring>

#include "os/linux/internal.h"

namespace os::impl {

int SendPacket(int socket, const void* data, std::size_t length, const int* descriptors, std::size_t count) {
    assert(count <= maxPacketDescriptors);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxPacketDescriptors)] = {};
    iovec part{const_cast<void*>(data), length};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(rights), descriptors, sizeof(int) * count);
    }
    // A packet goes whole or not at all; a blocking socket waits for room.
    while (sys.sendmsg(socket, &header, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace os::impl
