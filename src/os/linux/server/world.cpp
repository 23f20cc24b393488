// Linux: the caller's world in a served child. The server was started by
// the library long before, and its children inherit what the library had
// then; a command must get what the library has at its launch, as a child
// that the library forked itself would. So each served child takes over,
// before it becomes the helper, what the library and its launching thread
// (the request's `thread`) have now and the server does not:
//   - of the library's process: its umask (from /proc's status, Linux 4.7;
//     older kernels do not show it, and the server's stays), its resource
//     limits (prlimit), and its cgroups (/proc's cgroup, moved into by a
//     write to the cgroup's cgroup.procs where the system allows it);
//   - of the launching thread: its nice value, CPU affinity and scheduling
//     policy, which a forked child takes from the thread that forked it.
// The server's own, as it started, is kept in a snapshot (ServeCreations),
// so a child only reads the library's and changes what differs. A change
// that the child may not make (a cgroup that another user owns, a limit
// above the server's hard one, which only a privileged library can have
// raised) leaves it as the server had it.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/linux/internal.h"
#include "os/linux/server/serving.h"

namespace os::serving {

namespace {

// What a served child may differ in from the library, as the server had it
// at its start.
struct World {
    bool umaskKnown = false;
    mode_t umask = 0;
    rlimit limits[RLIM_NLIMITS]{};
    int nice = 0;
    cpu_set_t affinity{};
    int policy = 0;
    sched_param priority{};
    char cgroups[4096] = {};
};

World serverWorld;
pid_t libraryPid = 0;

// The library's /proc status and cgroup files (-1: not open), opened once
// per served child before FollowLibrary reads them: by a standby ahead of
// its request, else on the way. Each read of an open /proc file tells the
// state at that read.
bool libraryFilesOpened = false;
int libraryStatus = -1;
int libraryCgroups = -1;

int OpenProcFile(pid_t pid, const char* file) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
    return open(path, O_RDONLY | O_CLOEXEC);
}

// Reads the small open /proc file from its start into buffer (NUL-ended):
// its length, or -1 (also for fd -1).
ssize_t ReadFromStart(int fd, char* buffer, std::size_t size) {
    ssize_t got = -1;
    while (fd >= 0 && (got = pread(fd, buffer, size - 1, 0)) < 0 && errno == EINTR) {
    }
    buffer[got > 0 ? got : 0] = '\0';
    return got;
}

// ReadFromStart of a file that is opened and closed for the read.
ssize_t ReadProcFile(pid_t pid, const char* file, char* buffer, std::size_t size) {
    const int fd = OpenProcFile(pid, file);
    const ssize_t got = ReadFromStart(fd, buffer, size);
    if (fd >= 0) close(fd);
    return got;
}

// The umask in a process's /proc status text: false where the kernel does
// not show it (before 4.7).
bool UmaskIn(const char* status, mode_t* mask) {
    const char* line = std::strstr(status, "\nUmask:");
    if (line == nullptr) return false;
    *mask = static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8));
    return true;
}

// The mount point of the cgroup hierarchy of one /proc cgroup line's
// controllers ("" for the unified one, "cpu,cpuacct", "name=systemd"), from
// /proc/self/mountinfo, with the hierarchy's root there: false when it is
// not mounted here.
bool FindHierarchy(const char* controllers, char* mountPoint, std::size_t size, char* root, std::size_t rootSize) {
    static char mounts[65536];
    if (ReadProcFile(getpid(), "mountinfo", mounts, sizeof mounts) <= 0) return false;
    for (char* line = mounts; line != nullptr && *line != '\0';) {
        char* const next = std::strchr(line, '\n');
        if (next != nullptr) *next = '\0';
        // id parent major:minor root mountpoint options ... - type source superoptions
        char lineRoot[1024];
        char point[1024];
        char type[64];
        char super[1024];
        const char* dash = std::strstr(line, " - ");
        if (dash != nullptr && std::sscanf(line, "%*s %*s %*s %1023s %1023s", lineRoot, point) == 2 &&
            std::sscanf(dash + 3, "%63s %*s %1023s", type, super) == 2) {
            bool match = false;
            if (controllers[0] == '\0') {
                match = std::strcmp(type, "cgroup2") == 0;
            } else if (std::strcmp(type, "cgroup") == 0) {
                // Every controller of the line is among the mount's options.
                match = true;
                char wanted[256];
                std::snprintf(wanted, sizeof wanted, "%s", controllers);
                for (char* name = std::strtok(wanted, ","); name != nullptr && match; name = std::strtok(nullptr, ",")) {
                    char option[300];
                    std::snprintf(option, sizeof option, ",%s,", name);
                    char options[1100];
                    std::snprintf(options, sizeof options, ",%s,", super);
                    match = std::strstr(options, option) != nullptr;
                }
            }
            if (match) {
                std::snprintf(mountPoint, size, "%s", point);
                std::snprintf(root, rootSize, "%s", lineRoot);
                return true;
            }
        }
        line = next != nullptr ? next + 1 : nullptr;
    }
    return false;
}

// Moves this process into the cgroup of one /proc cgroup line
// ("id:controllers:path"), where it is mounted and we may.
void JoinCgroup(char* line) {
    char* const first = std::strchr(line, ':');
    char* const second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr) return;
    *second = '\0';
    const char* const controllers = first + 1;
    const char* path = second + 1;
    char mountPoint[1024];
    char root[1024];
    if (!FindHierarchy(controllers, mountPoint, sizeof mountPoint, root, sizeof root)) return;
    const std::size_t rootLength = std::strcmp(root, "/") == 0 ? 0 : std::strlen(root);
    if (rootLength > 0 && std::strncmp(path, root, rootLength) != 0) return;  // outside what is mounted here
    char procs[2200];
    std::snprintf(procs, sizeof procs, "%s%s/cgroup.procs", mountPoint, path + rootLength);
    const int fd = open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    char pid[16];
    const int length = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    if (write(fd, pid, static_cast<std::size_t>(length)) < 0) {
        // not ours to move into: the server's stays
    }
    close(fd);
}

// Joins each of the library's cgroups that is not the server's.
void FollowCgroups(const char* library) {
    if (library[0] == '\0' || std::strcmp(library, serverWorld.cgroups) == 0) return;
    char lines[4096];
    std::snprintf(lines, sizeof lines, "%s", library);
    for (char* line = lines; line != nullptr && *line != '\0';) {
        char* const next = std::strchr(line, '\n');
        if (next != nullptr) *next = '\0';
        // A line that the server has as it is needs no move.
        char own[4200];
        std::snprintf(own, sizeof own, "%s\n", line);
        if (std::strstr(serverWorld.cgroups, own) == nullptr) JoinCgroup(line);
        line = next != nullptr ? next + 1 : nullptr;
    }
}

}  // namespace

void TakeWorldSnapshot(pid_t library) {
    libraryPid = library;
    World& world = serverWorld;
    char status[4096];
    world.umaskKnown =
        ReadProcFile(getpid(), "status", status, sizeof status) > 0 && UmaskIn(status, &world.umask);
    for (int resource = 0; resource < RLIM_NLIMITS; resource++)
        getrlimit(static_cast<__rlimit_resource>(resource), &world.limits[resource]);
    errno = 0;
    world.nice = getpriority(PRIO_PROCESS, 0);
    sched_getaffinity(0, sizeof world.affinity, &world.affinity);
    world.policy = sched_getscheduler(0);
    sched_getparam(0, &world.priority);
    ReadProcFile(getpid(), "cgroup", world.cgroups, sizeof world.cgroups);
}

void PrepareToFollowLibrary() {
    if (libraryPid <= 0 || libraryFilesOpened) return;
    libraryFilesOpened = true;
    if (serverWorld.umaskKnown) libraryStatus = OpenProcFile(libraryPid, "status");
    libraryCgroups = OpenProcFile(libraryPid, "cgroup");
}

void FollowLibrary(pid_t thread) {
    if (libraryPid <= 0) return;
    PrepareToFollowLibrary();
    char status[4096];
    mode_t mask = 0;
    if (ReadFromStart(libraryStatus, status, sizeof status) > 0 && UmaskIn(status, &mask) &&
        mask != serverWorld.umask)
        umask(mask);
    for (int resource = 0; resource < RLIM_NLIMITS; resource++) {
        rlimit now{};
        const auto which = static_cast<__rlimit_resource>(resource);
        if (prlimit(libraryPid, which, nullptr, &now) != 0) continue;
        const rlimit& had = serverWorld.limits[resource];
        if (now.rlim_cur != had.rlim_cur || now.rlim_max != had.rlim_max) setrlimit(which, &now);
    }
    if (thread > 0) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        if (errno == 0 && nice != serverWorld.nice) setpriority(PRIO_PROCESS, 0, nice);
        cpu_set_t affinity;
        if (sched_getaffinity(thread, sizeof affinity, &affinity) == 0 && !CPU_EQUAL(&affinity, &serverWorld.affinity))
            sched_setaffinity(0, sizeof affinity, &affinity);
        sched_param priority{};
        const int policy = sched_getscheduler(thread);
        if (policy >= 0 && sched_getparam(thread, &priority) == 0 &&
            (policy != serverWorld.policy || priority.sched_priority != serverWorld.priority.sched_priority))
            sched_setscheduler(0, policy, &priority);
    }
    char cgroups[4096];
    ReadFromStart(libraryCgroups, cgroups, sizeof cgroups);
    FollowCgroups(cgroups);
    for (int* fd : {&libraryStatus, &libraryCgroups}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

}  // namespace os::serving
