// Linux: a served child, in the served program: the reading of its request,
// its set-up as CreateProcessA's child, and its two announcements on the
// creation channel (AnnounceStarted, AnnounceExit). See server.h.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/child_linux.h"
#include "os/helper_linux.h"
#include "os/linux/internal.h"
#include "os/linux/server/serving.h"

extern char** environ;

// The bounds of the program's code and of its initialized data, from the
// linker and the C runtime's start.
extern "C" const char __executable_start[];
extern "C" const char etext[];
extern "C" char __data_start[];
extern "C" char edata[];

namespace os {

namespace serving {

char requestBuffer[impl::maxSpawnRequest];

}  // namespace serving

namespace {

using impl::ServerMessage;
using impl::ServerMessageKind;
using impl::SpawnRequest;
using serving::requestBuffer;

// The request's strings, parsed in the served child: the directory, the
// words and a null, the environment's entries and a null. Every string
// takes two bytes at least, so a request never holds more. Static, as the
// buffer is: no allocation in a freshly forked child, whose first ones
// would copy the server's heap pages one fault at a time.
char* requestStrings[impl::maxSpawnRequest / 2 + 3];

// In a served child: its creation channel and its key; -1 elsewhere. The
// channel is close-on-exec, so the commands that the served program
// starts never hold it.
int creationChannel = -1;
std::uint64_t creationKey = 0;
pid_t servedPid = 0;  // ours, read once: both announcements carry it
bool startAnnounced = false;

// A blocking send on the creation channel: Started (code 0 or the errno of
// the failed step) or Ended (the exit code).
void Announce(ServerMessageKind kind, std::uint32_t code) {
    ServerMessage message;
    message.kind = kind;
    message.key = creationKey;
    message.pid = servedPid;
    message.code = code;
    impl::SendPacket(creationChannel, &message, sizeof message, nullptr, 0);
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

int DescriptorOf(const int* received, int receivedCount, std::int32_t index) {
    return index >= 0 && index < receivedCount ? received[index] : -1;
}

constexpr std::uintptr_t pageSize = 4096;  // the smallest page: every page is touched at least once

// Reads a byte of every page of the program's code, which maps each (a
// read fault maps the pages around it too), and writes every page of its
// initialized data back as it is, which makes its copy: a served child
// then faults on neither, on the launch's way. Single-threaded, so the
// write back changes nothing that anyone else sees. Not instrumented: a
// sanitizer's guard bytes between globals are read and written back too.
[[gnu::no_sanitize("address", "thread")]] void TouchImage() {
    const std::uintptr_t codeEnd = reinterpret_cast<std::uintptr_t>(etext);
    for (std::uintptr_t page = reinterpret_cast<std::uintptr_t>(__executable_start) & ~(pageSize - 1);
         page < codeEnd; page += pageSize)
        static_cast<void>(*reinterpret_cast<const volatile char*>(page));
    const std::uintptr_t dataEnd = reinterpret_cast<std::uintptr_t>(edata);
    for (std::uintptr_t at = reinterpret_cast<std::uintptr_t>(__data_start); at < dataEnd;
         at = (at & ~(pageSize - 1)) + pageSize) {
        volatile char* const byte = reinterpret_cast<volatile char*>(at);
        *byte = *byte;
    }
}

// Writes the stack's pages below this frame that the served child's set-up
// and the helper's start use, making their copies now. They use 28 KiB
// (the command's own start runs on a stack of its own), so 32 KiB leaves a
// page to spare; every page beyond is a copy made for nothing, and freed
// again at the exit.
[[gnu::noinline]] void TouchStackTop() {
    char below[32 * 1024];
    for (std::size_t i = 0; i < sizeof below; i += pageSize) below[i] = 0;
    asm volatile("" : : "r"(below) : "memory");  // the writes are kept
}

}  // namespace

namespace serving {

void TouchPagesAhead() {
    // A request with an environment of a few KiB, and the pointers to its
    // strings (a few hundred). A larger one faults on the rest as it comes.
    std::memset(requestBuffer, 0, 8 * 1024);
    std::memset(requestStrings, 0, 256 * sizeof requestStrings[0]);
    TouchImage();
    TouchStackTop();
}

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

bool RequestHasItsChannel(const SpawnRequest& request, int receivedCount, bool onStandbyChannel) {
    const bool brought = request.channel >= 0 && request.channel < receivedCount;
    return brought || (onStandbyChannel && request.channel < 0);
}

void BecomeServedChild(Server& server, int standbyChannel, std::size_t length, const int* received,
                       int receivedCount, bool descriptorsLost, bool inNewSession, Main main) {
    const pid_t serverPid = server.pid;
    SpawnRequest request;
    std::memcpy(&request, requestBuffer, sizeof request);
    creationKey = request.head.key;
    servedPid = getpid();
    creationChannel = request.channel >= 0 ? DescriptorOf(received, receivedCount, request.channel) : standbyChannel;
    if (creationChannel < 0) _exit(127);  // nobody to tell; the server refuses such a request first
    char* directory = nullptr;
    char** words = nullptr;
    char** entries = nullptr;
    const bool complete = ParseRequest(request, length, &directory, &words, &entries);
    // The dispositions are the server's: every signal at its default, as
    // the library started it (ServeCreations changes none; the peer check
    // makes sure that the library started it). Only its mask, with SIGCHLD
    // blocked, is emptied below.
    int error = complete ? 0 : EINVAL;
    if (error == 0 && descriptorsLost) error = EMFILE;  // a stream would be /dev/null instead
    if (error == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (error == 0 && getppid() != serverPid) _exit(127);  // the server is gone: nobody reads a report
    if (error == 0) FollowLibrary(request.thread);
    if (error == 0 && request.newSession != 0 && !inNewSession && setsid() < 0) error = errno;
    for (int fd = 0; fd < 3 && error == 0; fd++) {
        const int source = DescriptorOf(received, receivedCount, request.standard[fd]);
        if (source >= 0 && dup2(source, fd) < 0) error = errno;
        // -1: the server's own /dev/null stays
    }
    const int fourth = DescriptorOf(received, receivedCount, request.fourth);
    if (error == 0 && fourth >= 0 && dup2(fourth, 3) < 0) error = errno;
    if (error == 0 && fourth < 0) close(3);
    if (error == 0 && chdir(directory) != 0) error = errno;
    if (error != 0) {
        Announce(ServerMessageKind::Started, static_cast<std::uint32_t>(error));
        _exit(127);
    }
    // Nothing of the server's stays open but the creation channel, which
    // moves up among the server's own descriptors (10 and above) when it
    // came with the request, out of the program's way.
    if (creationChannel != standbyChannel) {
        const int moved = fcntl(creationChannel, F_DUPFD_CLOEXEC, serving::firstOwnDescriptor);
        if (moved >= 0) creationChannel = moved;
    }
    for (int i = 0; i < receivedCount; i++) close(received[i]);
    close(server.childSignals);
    close(server.socket);
    if (server.standbyChannel >= 0 && server.standbyChannel != creationChannel) close(server.standbyChannel);
    if (standbyChannel >= 0 && standbyChannel != creationChannel) close(standbyChannel);
    child::ClearSignalMask();
    environ = entries;
    std::exit(main(static_cast<int>(request.wordCount), words));  // as a program that returns from main
}

}  // namespace serving

void AnnounceStarted() {
    if (creationChannel < 0 || startAnnounced) return;
    startAnnounced = true;
    Announce(ServerMessageKind::Started, 0);
}

void AnnounceExit(Dword exitCode) {
    if (creationChannel < 0) return;
    Announce(ServerMessageKind::Ended, exitCode);
}

}  // namespace os
