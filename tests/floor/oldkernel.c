/* oldkernel: runs a command as if on an older Linux kernel (x86_64).
 *
 *   oldkernel LEVEL COMMAND [ARG]...   runs COMMAND with the system calls newer than LEVEL refused
 *   oldkernel LEVEL --probe            checks that the filter of LEVEL refuses what it should, and no more
 *   LEVEL: 5.4 (Ubuntu 20.04), 4.18 (RHEL 8) or 3.10 (RHEL 7, the floor)
 *
 * It installs a seccomp filter, then execs the command. An older kernel does
 * not know a newer call's number and answers ENOSYS; the filter does the same
 * for every call added after LEVEL, and for every number above the last one
 * in the table below (calls newer than this table). A new kind of an old call
 * that the older kernel refuses is refused the way it refuses it: waitid with
 * P_PIDFD (5.4) fails with EINVAL below 5.4.
 *
 * The filter stays for the whole tree started from here: it passes through
 * fork, clone and execve, and nothing can lift it (no_new_privs is set, so
 * it needs no privilege). A JVM, the console helper and the user's command
 * started under it all meet the older kernel. Calls through the 32-bit entry
 * (int 0x80) have other numbers and pass unfiltered; the tree here makes none.
 *
 * Exits 125 on a usage or setup error; else the command's own exit (the exec
 * replaces this program), or 127 when the command cannot be executed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { exitSetup = 125, exitCannotExec = 127 };

/* A kernel version as major * 100 + minor (5.4 -> 504). */
typedef int Version;

/* Every x86_64 system call added after 3.10, with the release that added it
 * (numbers from the kernel's arch/x86/entry/syscalls/syscall_64.tbl; 336 to
 * 423 are unused on x86_64, whose numbers from 424 on are those that every
 * architecture shares).
 * `probe` says what --probe may check: 0 nothing (the call could do
 * something whatever its arguments), 1 that it is refused below its release,
 * 2 also that it passes from its release on (a call that every kernel of
 * that release has, and that glibc or this project uses). */
static const struct {
    int number;
    const char* name;
    Version since;
    int probe;
} newer[] = {
    {314, "sched_setattr", 314, 1},
    {315, "sched_getattr", 314, 1},
    {316, "renameat2", 315, 2},
    {317, "seccomp", 317, 0},
    {318, "getrandom", 317, 2},
    {319, "memfd_create", 317, 1},
    {320, "kexec_file_load", 317, 0},
    {321, "bpf", 318, 1},
    {322, "execveat", 319, 2},
    {323, "userfaultfd", 403, 0},
    {324, "membarrier", 403, 0},
    {325, "mlock2", 404, 1},
    {326, "copy_file_range", 405, 2},
    {327, "preadv2", 406, 2},
    {328, "pwritev2", 406, 2},
    {329, "pkey_mprotect", 409, 1},
    {330, "pkey_alloc", 409, 0},
    {331, "pkey_free", 409, 1},
    {332, "statx", 411, 2},
    {333, "io_pgetevents", 418, 1},
    {334, "rseq", 418, 0},
    {335, "uretprobe", 611, 0},
    {424, "pidfd_send_signal", 501, 2},
    {425, "io_uring_setup", 501, 1},
    {426, "io_uring_enter", 501, 1},
    {427, "io_uring_register", 501, 1},
    {428, "open_tree", 502, 1},
    {429, "move_mount", 502, 1},
    {430, "fsopen", 502, 1},
    {431, "fsconfig", 502, 1},
    {432, "fsmount", 502, 1},
    {433, "fspick", 502, 1},
    {434, "pidfd_open", 503, 2},
    {435, "clone3", 503, 2},
    {436, "close_range", 509, 2},
    {437, "openat2", 506, 2},
    {438, "pidfd_getfd", 506, 2},
    {439, "faccessat2", 508, 2},
    {440, "process_madvise", 510, 1},
    {441, "epoll_pwait2", 511, 2},
    {442, "mount_setattr", 512, 1},
    {443, "quotactl_fd", 514, 1},
    {444, "landlock_create_ruleset", 513, 1},
    {445, "landlock_add_rule", 513, 1},
    {446, "landlock_restrict_self", 513, 1},
    {447, "memfd_secret", 514, 1},
    {448, "process_mrelease", 515, 1},
    {449, "futex_waitv", 516, 2},
    {450, "set_mempolicy_home_node", 517, 1},
    {451, "cachestat", 605, 1},
    {452, "fchmodat2", 606, 1},
    {453, "map_shadow_stack", 606, 0},
    {454, "futex_wake", 607, 1},
    {455, "futex_wait", 607, 1},
    {456, "futex_requeue", 607, 1},
    {457, "statmount", 608, 1},
    {458, "listmount", 608, 1},
    {459, "lsm_get_self_attr", 608, 1},
    {460, "lsm_set_self_attr", 608, 1},
    {461, "lsm_list_modules", 608, 1},
    {462, "mseal", 610, 0},
    {463, "setxattrat", 613, 1},
    {464, "getxattrat", 613, 1},
    {465, "listxattrat", 613, 1},
    {466, "removexattrat", 613, 1},
    {467, "open_tree_attr", 615, 1},
    {468, "file_getattr", 617, 1},
    {469, "file_setattr", 617, 1},
};
enum { newerCount = sizeof newer / sizeof newer[0] };
static const int lastKnown = 469;
static const int waitidPidfdSince = 504; /* P_PIDFD, idtype 3 */
enum { pPidfd = 3 };

static const struct {
    const char* name;
    Version version;
} levels[] = {{"5.4", 504}, {"4.18", 418}, {"3.10", 310}};

static Version ParseLevel(const char* text) {
    for (size_t i = 0; i < sizeof levels / sizeof levels[0]; i++)
        if (strcmp(text, levels[i].name) == 0) return levels[i].version;
    return 0;
}

/* The filter of a level:
 *   not x86_64                               -> allow
 *   number > lastKnown                       -> ENOSYS
 *   number of a call newer than the level    -> ENOSYS (one test per call)
 *   waitid(P_PIDFD, ...) below 5.4           -> EINVAL
 *   anything else                            -> allow
 * Jumps are relative to the next instruction; the three returns close the
 * program, so every jump to them counts the distance to its end. */
enum { maxProgram = 8 + newerCount + 8 };
static struct sock_filter program[maxProgram];
static unsigned short programLength;

static void Emit(struct sock_filter instruction) { program[programLength++] = instruction; }

static int BuildFilter(Version level) {
    /* Counted first: how many per-call tests there are, so jumps can be placed. */
    int refusedCount = 0;
    for (int i = 0; i < newerCount; i++)
        if (newer[i].since > level) refusedCount++;
    const int checkWaitid = level < waitidPidfdSince;
    /* Layout after the number is loaded:
     *   [JGT lastKnown] [JEQ refused]*refusedCount [waitid tests: JEQ, LD arg0, JEQ, RET EINVAL]?
     *   RET ALLOW, RET ENOSYS */
    const int waitidLength = checkWaitid ? 4 : 0;
    Emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    Emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    Emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    Emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    /* From the instruction after position p, the ENOSYS return is this far. */
    int toEnd = refusedCount + waitidLength + 1;
    Emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, (unsigned)lastKnown, (unsigned char)toEnd, 0));
    for (int i = 0; i < newerCount; i++) {
        if (newer[i].since <= level) continue;
        toEnd--;
        Emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)newer[i].number,
                                          (unsigned char)toEnd, 0));
    }
    if (checkWaitid) {
        Emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 3));
        /* idtype_t is an int: the low half of the first argument (little-endian). */
        Emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])));
        Emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pPidfd, 0, 1));
        Emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)));
    }
    Emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    Emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    return programLength <= maxProgram;
}

static int InstallFilter(Version level) {
    if (!BuildFilter(level)) {
        fprintf(stderr, "oldkernel: the filter does not fit\n");
        return 0;
    }
    struct sock_fprog filter = {programLength, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        fprintf(stderr, "oldkernel: cannot install the filter: %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

/* The probe: each call of the table is made with arguments that a kernel
 * that has it refuses at once without doing anything (a bad fd, pointer or
 * flag), so its errno tells only whether the filter let it through. */
static int CallsError(long number, long a0, long a1) {
    errno = 0;
    const long result = syscall(number, a0, a1, -1L, -1L, -1L, -1L);
    return result == -1 ? errno : 0;
}

static int Probe(Version level, const char* levelName) {
    int failures = 0;
    for (int i = 0; i < newerCount; i++) {
        const int refused = newer[i].since > level;
        if (newer[i].probe == 0 || (!refused && newer[i].probe < 2)) continue;
        const int error = CallsError(newer[i].number, -1L, -1L);
        if (refused != (error == ENOSYS)) {
            fprintf(stderr, "oldkernel: %s: %s (%d) %s, but gave %s\n", levelName, newer[i].name, newer[i].number,
                    refused ? "should be refused" : "should pass", error == 0 ? "success" : strerror(error));
            failures++;
        }
    }
    if (CallsError(lastKnown + 1, -1L, -1L) != ENOSYS) {
        fprintf(stderr, "oldkernel: %s: a call newer than the table passed\n", levelName);
        failures++;
    }
    /* waitid(P_PIDFD, -1): a bad pidfd is EBADF (or EINVAL) where P_PIDFD exists. */
    const int pidfdWait = CallsError(SYS_waitid, pPidfd, -1L);
    if (level < waitidPidfdSince && pidfdWait != EINVAL) {
        fprintf(stderr, "oldkernel: %s: waitid(P_PIDFD) gave %s, not EINVAL\n", levelName, strerror(pidfdWait));
        failures++;
    }
    /* An old call passes. */
    if (CallsError(SYS_getpid, 0, 0) != 0) {
        fprintf(stderr, "oldkernel: %s: getpid failed\n", levelName);
        failures++;
    }
    if (failures == 0) printf("oldkernel: %s: the filter refuses what a %s kernel lacks\n", levelName, levelName);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    const Version level = argc >= 3 ? ParseLevel(argv[1]) : 0;
    if (level == 0) {
        fprintf(stderr,
                "usage: oldkernel 5.4|4.18|3.10 COMMAND [ARG]...\n"
                "       oldkernel 5.4|4.18|3.10 --probe\n"
                "runs COMMAND with the system calls that the named kernel lacks failing with ENOSYS\n");
        return exitSetup;
    }
    if (!InstallFilter(level)) return exitSetup;
    if (strcmp(argv[2], "--probe") == 0) return Probe(level, argv[1]);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "oldkernel: cannot run %s: %s\n", argv[2], strerror(errno));
    return exitCannotExec;
}
