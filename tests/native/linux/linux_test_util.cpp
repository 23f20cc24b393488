// Linux only: the helpers that the layer's own tests share.
#include "linux/linux_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "os/linux/internal.h"
#include "os/linux/test_hooks.h"
#include "test_util.h"

// Runs child programs on pipes, reads the state of processes and threads from /proc, and takes
// snapshots of what this process holds, for a test to compare one from before its work with one
// from after. Start fills a Child, whose destructor closes what the caller left open; Output and
// ExitCodeOf build on it. ProcStat serves both Reaped and the search for children. What concerns
// event files goes through EventDirectory, which asks the layer for the path once.
void CloseIfOpen(os::Handle* h) {
    if (*h != nullptr) os::CloseHandle(*h);
    *h = nullptr;
}

Child::~Child() {
    CloseIfOpen(&input);
    CloseIfOpen(&output);
    CloseIfOpen(&info.hProcess);
    CloseIfOpen(&info.hThread);
}

// The line is taken by value because CreateProcessA wants a writable buffer. On failure the ends
// already stored in the child stay there for its destructor.
bool Start(std::string line, Child* child, const char* environment, const char* directory, os::Dword flags) {
    os::Handle stdinRead = nullptr;
    os::Handle stdoutWrite = nullptr;
    if (!os::CreatePipe(&stdinRead, &child->input, nullptr, 0)) return false;
    if (!os::CreatePipe(&child->output, &stdoutWrite, nullptr, 0)) {
        os::CloseHandle(stdinRead);
        return false;
    }
    os::StartupInfo startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = os::StartfUseStdHandles;
    startup.hStdInput = stdinRead;
    startup.hStdOutput = stdoutWrite;
    startup.hStdError = stdoutWrite;
    const bool started = os::CreateProcessA(nullptr, &line[0], nullptr, nullptr, 1, flags,
                                            const_cast<char*>(environment), directory, &startup, &child->info);
    // The closes below may change the last error, and Output reports it after a failed start.
    const os::Dword error = os::GetLastError();
    os::CloseHandle(stdinRead);
    // While this process holds a write end, a read of child->output never meets the end of the
    // stream.
    os::CloseHandle(stdoutWrite);
    os::SetLastError(error);
    return started;
}

// Runs the line with stdin at its end and returns what it printed.
std::string Output(const std::string& line, const char* environment, const char* directory) {
    Child child;
    if (!Start(line, &child, environment, directory))
        return "<not started: " + std::to_string(os::GetLastError()) + ">";
    CloseIfOpen(&child.input);
    // Read before the wait: a child that prints more than the pipe holds would block in its write
    // and never end.
    std::string text = ReadAll(child.output);
    os::WaitForSingleObject(child.info.hProcess, os::Infinite);
    return text;
}

// The output is not read, so this is for lines that print less than a pipe holds. 0xDEAD stands
// for a failed start; it lies above 255, the highest exit status a Linux program can give.
os::Dword ExitCodeOf(const std::string& line) {
    Child child;
    if (!Start(line, &child)) return 0xDEADu;
    CloseIfOpen(&child.input);
    os::WaitForSingleObject(child.info.hProcess, os::Infinite);
    os::Dword code = 0;
    os::GetExitCodeProcess(child.info.hProcess, &code);
    return code;
}

// The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp,
// session, ...; empty when the process is gone (reaped).
std::vector<std::string> ProcStat(pid_t pid) {
    // read(), not a stream: a process reaped between the open and the read
    // gives ESRCH, which libstdc++'s stream buffer would throw.
    std::string all;
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[1024];
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(got));
        close(fd);
    }
    std::vector<std::string> fields;
    // The command name may itself hold blanks and parentheses, so the last ')' ends it: "7 (a) b)
    // S 1 7" gives S, 1, 7. Index 0 is then the state, 1 the parent's pid and 19 the start time.
    const std::size_t end = all.rfind(')');
    if (end == std::string::npos) return fields;
    std::istringstream rest(all.substr(end + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Waits (bounded) until the process is reaped; false if it stays.
bool Reaped(pid_t pid) {
    // At least 10 seconds in all (5000 rounds of 2 ms). A zombie still has its stat file, so it
    // counts as not reaped.
    for (int i = 0; i < 5000; i++) {
        if (ProcStat(pid).empty()) return true;
        SleepMs(2);
    }
    return false;
}

namespace {

// True while the thread sleeps in a futex call: the call's number, or the
// name of the kernel function that it sleeps in where the kernel tells it
// (under qemu-user the numbers are the host's, not the program's).
bool SleepsIn(pid_t tid, std::initializer_list<long> numbers, const char* function) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream file(task + "/syscall");
    long number = -1;
    file >> number;
    for (const long n : numbers)
        if (number == n) return true;
    std::ifstream where(task + "/wchan");
    std::string in;
    where >> in;
    return in.find(function) != std::string::npos;
}

bool SleepsInFutex(pid_t tid) { return SleepsIn(tid, {SYS_futex, SYS_futex_waitv}, "futex"); }

}  // namespace

void AwaitSleeping(const std::vector<std::atomic<pid_t>*>& tids) {
    for (int i = 0; i < 10000; i++) {
        bool all = true;
        // A tid of 0 means that the thread has not stored its id yet. A sleep on any futex counts,
        // so a waiter should store its id just before its wait.
        for (const std::atomic<pid_t>* tid : tids) all = all && tid->load() != 0 && SleepsInFutex(tid->load());
        if (all) return;
        SleepMs(1);
    }
    ADD_FAILURE() << "the waiters never went to sleep";
}

void AwaitReading(const std::atomic<pid_t>& tid) {
    for (int i = 0; i < 10000; i++) {
        if (tid.load() != 0 && SleepsIn(tid.load(), {SYS_read}, "pipe_read")) return;
        SleepMs(1);
    }
    ADD_FAILURE() << "the reader never went to sleep";
}

const std::string& EventDirectory() {
    static const std::string path = [] {
        std::string found;
        const int error = os::impl::EventDirectoryPath(&found);
        EXPECT_EQ(error, 0) << "no event namespace";
        return found;
    }();
    return path;
}

bool EventFileExists(const std::string& name) {
    struct stat info{};
    // lstat, so a symlink under the name counts as present even when its target is missing.
    return lstat((EventDirectory() + "/" + name).c_str(), &info) == 0;
}

std::string UniqueName(const char* what) {
    static std::atomic<int> counter{0};
    // The pid keeps parallel test processes apart, the counter the calls within one: the first
    // call in process 120 with "Exit" gives TrovikTestExit120-0.
    return std::string("TrovikTest") + what + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// --- What the layer may leave behind --------------------------------------

namespace {

std::set<int> OpenDescriptors() {
    std::set<int> fds;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return fds;
    // The listing's own descriptor is left out, as it is closed again before the return.
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(folder);
    return fds;
}

// Children of this process, zombies included.
std::set<pid_t> Children() {
    std::set<pid_t> children;
    DIR* folder = opendir("/proc");
    if (folder == nullptr) return children;
    while (const dirent* entry = readdir(folder)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::vector<std::string> stat = ProcStat(pid);
        // The fields are empty when the process went away after readdir named it.
        if (stat.size() > 1 && stat[1] == std::to_string(getpid())) children.insert(pid);
    }
    closedir(folder);
    return children;
}

// The files of this process in the event namespace, which the test
// processes of a run share: those whose record names this process as their
// creator, and this process's files that are being made.
std::set<std::string> EventFiles() {
    std::set<std::string> files;
    DIR* folder = opendir(EventDirectory().c_str());
    if (folder == nullptr) return files;
    // The closing dash keeps pid 12 from matching the files of pid 123.
    const std::string making = ".new-" + std::to_string(getpid()) + "-";
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const int fd = openat(dirfd(folder), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        os::impl::ProcessIdentity creator{};
        const bool ours = fd >= 0 && os::impl::ReadCreator(fd, &creator) == 0 && creator == os::impl::OwnIdentity();
        if (fd >= 0) close(fd);
        if (ours || std::string(entry->d_name).rfind(making, 0) == 0) files.insert(entry->d_name);
    }
    closedir(folder);
    return files;
}

}  // namespace

int SharedEventMappings() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    // Counts lines of the map, not names: a file mapped twice counts twice, and one that is
    // unlinked but still mapped counts too.
    for (std::string line; std::getline(maps, line);)
        if (line.find(EventDirectory() + "/") != std::string::npos) count++;
    return count;
}

bool Leftovers::operator==(const Leftovers& o) const {
    // The sets compare by content, so one descriptor closed and another opened under a new number
    // is a difference.
    return fds == o.fds && eventFiles == o.eventFiles && mappings == o.mappings && handles == o.handles && records == o.records &&
           children == o.children;
}

Leftovers Now() {
    EventDirectory();  // the namespace's own descriptor is no leftover: set it up first
    // The values go by position and must keep the order of the struct's fields.
    return Leftovers{OpenDescriptors(), EventFiles(), SharedEventMappings(), os::impl::LiveHandleCount(),
                     os::impl::RegisteredProcessCount(), Children()};
}

std::string Describe(const Leftovers& l) {
    std::string text = "fds {";
    for (const int fd : l.fds) text += " " + std::to_string(fd);
    text += " }, event files {";
    for (const std::string& file : l.eventFiles) text += " " + file;
    text += " }, mappings " + std::to_string(l.mappings) + ", handles " + std::to_string(l.handles) + ", records " +
            std::to_string(l.records) + ", children {";
    for (const pid_t pid : l.children) text += " " + std::to_string(pid);
    return text + " }";
}
