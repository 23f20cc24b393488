/* The bench's child: a small C program, so that what the bench times is the launcher and the pipes, not the
 * child. Every mode moves data in 64 KiB blocks.
 *
 *   bench_child exit N          exits with N
 *   bench_child produce BYTES   writes BYTES to stdout in blocks of 64 KiB, then exits 0
 *   bench_child consume BYTES   reads stdin in blocks of 64 KiB until its end; exits 0 when exactly BYTES came
 *   bench_child ignore-int      ignores SIGINT, prints "ready\n", then waits until stdin ends (or 60 s pass)
 *
 * Exits 2 on a usage error and 1 on a failed system call, with a message on stderr.
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { block = 64 * 1024 };

static char data[block];

static int Fail(const char* what) {
    fprintf(stderr, "bench_child: %s: %s\n", what, strerror(errno));
    return 1;
}

static int Produce(long long total) {
    memset(data, 'x', sizeof data);
    for (long long sent = 0; sent < total;) {
        const size_t want = total - sent < block ? (size_t)(total - sent) : block;
        const ssize_t n = write(1, data, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("write");
        sent += n;
    }
    return 0;
}

static int Consume(long long total) {
    long long got = 0;
    for (;;) {
        const ssize_t n = read(0, data, block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("read");
        if (n == 0) break;
        got += n;
    }
    if (got != total) {
        fprintf(stderr, "bench_child: consumed %lld of %lld bytes\n", got, total);
        return 1;
    }
    return 0;
}

static int IgnoreInterrupts(void) {
    signal(SIGINT, SIG_IGN);
    if (write(1, "ready\n", 6) != 6) return Fail("write");
    struct pollfd input = {0, POLLIN, 0};
    while (poll(&input, 1, 60000) < 0 && errno == EINTR) {
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
    if (argc == 3 && strcmp(argv[1], "produce") == 0) return Produce(atoll(argv[2]));
    if (argc == 3 && strcmp(argv[1], "consume") == 0) return Consume(atoll(argv[2]));
    if (argc == 2 && strcmp(argv[1], "ignore-int") == 0) return IgnoreInterrupts();
    fputs("usage: bench_child exit N | produce BYTES | consume BYTES | ignore-int\n", stderr);
    return 2;
}
