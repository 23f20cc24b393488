// Linux: one packet over a spawn server's socket or a channel
// (SOCK_SEQPACKET), with descriptors beside it by SCM_RIGHTS: the sending
// and the receiving side, and the making of a channel, which the library
// (servers.cpp, creation.cpp) and the server (serve.cpp) share. See
// server.h.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "os/linux/internal.h"

namespace os::impl {

namespace {

// SendPacket with the flags of the send (MSG_NOSIGNAL and, for SendPacketNow,
// MSG_DONTWAIT).
int SendPacketWith(int flags, int socket, const void* data, std::size_t length, const int* descriptors,
                   std::size_t count) {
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
    // A packet goes whole or not at all; a blocking send waits for room.
    while (sys.sendmsg(socket, &header, flags) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The descriptors that came with a packet received into *header: the first
// `room` of them go to kept, in order, the others are closed. Returns how
// many were kept.
int TakeDescriptors(msghdr* header, int* kept, int room) {
    int count = 0;
    for (cmsghdr* part = CMSG_FIRSTHDR(header); part != nullptr; part = CMSG_NXTHDR(header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t carried = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < carried; i++) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            if (count < room)
                kept[count++] = fd;
            else
                close(fd);
        }
    }
    return count;
}

}  // namespace

int SendPacket(int socket, const void* data, std::size_t length, const int* descriptors, std::size_t count) {
    return SendPacketWith(MSG_NOSIGNAL, socket, data, length, descriptors, count);
}

int SendPacketNow(int socket, const void* data, std::size_t length, const int* descriptors, std::size_t count) {
    return SendPacketWith(MSG_NOSIGNAL | MSG_DONTWAIT, socket, data, length, descriptors, count);
}

ssize_t ReceivePacket(int socket, void* data, std::size_t length, int* kept, int room, int* keptCount, int* flags) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxPacketDescriptors)];
    iovec part{data, length};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    *keptCount = got >= 0 ? TakeDescriptors(&header, kept, room) : 0;
    *flags = got >= 0 ? header.msg_flags : 0;
    return got;
}

int MakeChannel(int lowest, int* ours, int* theirs) {
    int pair[2];
    if (sys.socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    *ours = sys.fcntl(pair[0], F_DUPFD_CLOEXEC, lowest);
    int error = *ours < 0 ? errno : 0;
    *theirs = error == 0 ? sys.fcntl(pair[1], F_DUPFD_CLOEXEC, lowest) : -1;
    if (error == 0 && *theirs < 0) error = errno;
    close(pair[0]);
    close(pair[1]);
    if (error == 0) return 0;
    if (*ours >= 0) close(*ours);
    *ours = *theirs = -1;
    return error;
}

}  // namespace os::impl
