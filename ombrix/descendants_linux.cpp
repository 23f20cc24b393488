// The Linux helper's children: the command and the orphans that its
// descendants leave, which the helper inherits as a child subreaper.
#include "descendants_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int BecomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno; }

namespace {

// The parent pid and state of /proc/<name>/stat (the fields after the
// command name, which may hold any byte); false when it cannot be read.
bool ReadParentAndState(const char* name, pid_t* parent, char* state) {
    char path[64];
    if (std::strlen(name) > 20) return false;
    std::strcpy(path, "/proc/");
    std::strcat(path, name);
    std::strcat(path, "/stat");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    const char* at = std::strrchr(text, ')');
    if (at == nullptr || at[1] != ' ' || at[2] == '\0' || at[3] != ' ') return false;
    *state = at[2];
    *parent = static_cast<pid_t>(std::strtol(at + 4, nullptr, 10));
    return true;
}

}  // namespace

int SignalChildren(pid_t command, int signalNumber) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    const pid_t self = getpid();
    int signalled = 0;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        pid_t parent = 0;
        char state = 0;
        if (!ReadParentAndState(entry->d_name, &parent, &state) || parent != self) continue;
        const pid_t child = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (state == 'Z' || state == 'X') {
            if (child != command) waitpid(child, nullptr, WNOHANG);
        } else if (kill(child, signalNumber) == 0) {
            signalled++;
        }
    }
    closedir(proc);
    return signalled;
}
