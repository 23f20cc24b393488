// The native reference for the stream benchmark: moves bytes through a pipe to or from a child process with
// system calls of 1024 bytes, the chunk of the library's read0 and write0, and prints the rate.
//
//   native_reference read  BYTES COMMAND [ARG]...   reads the command's stdout, 1024 bytes per read()
//   native_reference write BYTES COMMAND [ARG]...   writes BYTES to its stdin, 1024 bytes per write()
//
// Prints "MB/s <rate>" (MB = 10^6 bytes) and exits 0; exits 1 with a message on any failure.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

extern char** environ;

namespace {

constexpr size_t chunk = 1024;

int Fail(const char* what) {
    std::fprintf(stderr, "native_reference: %s: %s\n", what, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "write") != 0)) {
        std::fprintf(stderr, "usage: native_reference read|write BYTES COMMAND [ARG]...\n");
        return 2;
    }
    const bool reading = std::strcmp(argv[1], "read") == 0;
    const long long total = std::atoll(argv[2]);
    int ends[2];
    if (pipe(ends) != 0) return Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's end becomes its stdout (reading) or its stdin (writing); ours is closed in the child.
    posix_spawn_file_actions_adddup2(&actions, reading ? ends[1] : ends[0], reading ? 1 : 0);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    pid_t child;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawnp(&child, argv[3], &actions, nullptr, argv + 3, environ) != 0) return Fail("posix_spawnp");
    posix_spawn_file_actions_destroy(&actions);
    const int ours = reading ? ends[0] : ends[1];
    close(reading ? ends[1] : ends[0]);

    char buffer[chunk];
    std::memset(buffer, 'x', sizeof buffer);
    long long moved = 0;
    while (reading || moved < total) {
        const size_t want = reading ? chunk : static_cast<size_t>(std::min<long long>(chunk, total - moved));
        const ssize_t n = reading ? read(ours, buffer, want) : write(ours, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(reading ? "read" : "write");
        if (n == 0) break;
        moved += n;
    }
    close(ours);
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (moved != total) {
        std::fprintf(stderr, "native_reference: moved %lld of %lld bytes\n", moved, total);
        return 1;
    }
    std::printf("MB/s %.1f\n", static_cast<double>(moved) / 1e6 / seconds);
    return 0;
}
