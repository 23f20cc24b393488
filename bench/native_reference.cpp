// The native references of the bench: what plain system calls in a C++ program achieve, the floor that no
// launcher in a JVM can beat.
//
//   native_reference read  BYTES COMMAND [ARG]...   reads the command's stdout, 1024 bytes per read()
//   native_reference write BYTES COMMAND [ARG]...   writes BYTES to its stdin, 1024 bytes per write()
//   native_reference spawn COUNT COMMAND [ARG]...   COUNT times: three pipes, posix_spawn, waitpid, close
//
// read and write print "MB/s <rate>" (MB = 10^6 bytes); spawn prints "us <median> <p90>", start to end of one
// launch in microseconds. Exit 0; exit 1 with a message on any failure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

extern char** environ;

namespace {

constexpr size_t chunk = 1024;

int Fail(const char* what) {
    std::fprintf(stderr, "native_reference: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// One launch as a launcher with pipes does it: the command's 0..2 on three pipes, the end awaited, our ends closed
// after it (as the bench's floor in the JVM and the streams of Trovik and ProcessBuilder are closed).
int SpawnOnce(char** command) {
    int pipes[3][2];
    for (auto& p : pipes)
        if (pipe2(p, O_CLOEXEC) != 0) return Fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
    pid_t child;
    const int error = posix_spawn(&child, command[0], &actions, nullptr, command, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipes[0][0]);
    close(pipes[1][1]);
    close(pipes[2][1]);
    int status = 0;
    while (error == 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    close(pipes[0][1]);
    close(pipes[1][0]);
    close(pipes[2][0]);
    if (error != 0) {
        errno = error;
        return Fail("posix_spawn");
    }
    return 0;
}

int Spawn(long count, char** command) {
    std::vector<double> micros;
    for (long i = 0; i < count; i++) {
        const auto start = std::chrono::steady_clock::now();
        if (SpawnOnce(command) != 0) return 1;
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("us %.1f %.1f\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "spawn") == 0 && std::atol(argv[2]) > 0)
        return Spawn(std::atol(argv[2]), argv + 3);
    if (argc < 4 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "write") != 0)) {
        std::fprintf(stderr, "usage: native_reference read|write BYTES COMMAND [ARG]... | spawn COUNT COMMAND [ARG]...\n");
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
