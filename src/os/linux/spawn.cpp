// Linux: process creation. CreateProcessA finds the program, builds argv
// and the environment, spawns the child with its standard descriptors and
// default signals (the child's own side is spawn_child.cpp), and gives it
// its process record and two handles; a creation that fails after the child
// exists ends and reaps that child.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os/linux/internal.h"

extern char** environ;

namespace os {

using fault::Fires;
using fault::Op;
using namespace impl;

namespace {

// A creation that fails after the child exists ends and reaps that child,
// so the failed CreateProcessA leaves no process behind. Gives back error.
int AbandonChild(pid_t pid, int error) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
}

// 0 when path names an executable regular file, else ENOENT, EACCES, ...
int CheckExecutable(const std::string& path) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EACCES;
    if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

// A relative path made absolute against the caller's directory, so that
// the child's own working directory does not change what it names.
std::string FromCallerDirectory(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::array<char, PATH_MAX> here{};
    if (getcwd(here.data(), here.size()) == nullptr) return path;
    return std::string(here.data()) + "/" + path;
}

// The program to run: the application name when given, else the first word:
// a path when it holds a '/', else searched in the caller's PATH. Like the
// two above, it allocates, and runs under PrepareCommand's Allocating.
// Deviation from Windows: no search of the caller's own folder, the system
// folders or the child's PATH, and no ".exe" is appended.
int FindProgram(const char* applicationName, const std::vector<std::string>& words, std::string* program) {
    std::string name = applicationName != nullptr ? applicationName : (words.empty() ? "" : words[0]);
    if (name.empty()) return ENOENT;
    if (applicationName != nullptr || name.find('/') != std::string::npos) {
        *program = FromCallerDirectory(name);
        return CheckExecutable(*program);
    }
    const char* path = std::getenv("PATH");
    const std::string searchPath = path != nullptr ? path : "/bin:/usr/bin";
    int error = ENOENT;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const std::string folder = end > start ? searchPath.substr(start, end - start) : ".";
        const std::string candidate = FromCallerDirectory(folder + "/" + name);
        const int found = CheckExecutable(candidate);
        if (found == 0) {
            *program = candidate;
            return 0;
        }
        if (found == EACCES) error = EACCES;  // one that exists but may not run: say so
        if (end == searchPath.size()) return error;
        start = end + 1;
    }
}

// Pointers to the entries of a Windows environment block (NUL-terminated
// entries ended by an empty one), ended by a null pointer.
std::vector<char*> EnvironmentEntries(char* block) {
    std::vector<char*> entries;
    for (char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) entries.push_back(entry);
    entries.push_back(nullptr);
    return entries;
}

// What a creation hands to the child, made before the spawn.
struct Command {
    std::vector<std::string> words;
    std::string program;
    std::vector<char*> argv;     // into words, ended by null
    std::vector<char*> entries;  // into the caller's environment block, ended by null
    char** envp = nullptr;
};

int PrepareCommand(const char* applicationName, char* commandLine, void* environment, Command* command) {
    return Allocating([&] {
        command->words = SplitCommandLine(commandLine);
        const int error = FindProgram(applicationName, command->words, &command->program);
        if (error != 0) return error;
        if (command->words.empty()) command->words.push_back(applicationName);
        for (std::string& word : command->words) command->argv.push_back(word.data());
        command->argv.push_back(nullptr);
        if (environment == nullptr) {
            command->envp = environ;
        } else {
            command->entries = EnvironmentEntries(static_cast<char*>(environment));
            command->envp = command->entries.data();
        }
        return 0;
    });
}

// The child's descriptors: with STARTF_USESTDHANDLES the three pipe ends
// become its 0, 1 and 2, else it keeps the caller's 0..2; nothing from 3 up
// reaches it but, when asked for, the event namespace's directory as its 3.
// The ends stay alive in *ends until the child has started.
// Deviation from Windows: bInheritHandles and the handles' inherit flags
// have no effect, and a null standard handle gives /dev/null.
int PlanStandardDescriptors(const StartupInfo* startupInfo, ChildPlan* plan,
                            std::array<std::shared_ptr<PipeEnd>, 3>* ends) {
    if (startupInfo == nullptr || (startupInfo->dwFlags & StartfUseStdHandles) == 0) return 0;
    const Handle standard[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    for (int fd = 0; fd < 3; fd++) {
        if (standard[fd] == nullptr) {
            plan->standard[fd] = ChildPlan::nullStandard;
            continue;
        }
        const int error = LookupObject(standard[fd], Kind::Pipe, &(*ends)[fd]);
        if (error != 0) return error;
        plan->standard[fd] = (*ends)[fd]->fd;
    }
    return 0;
}

// The record's two handles in *info; on failure the process is ended (and
// reaped, by the caller's abandon) and nothing is left.
int HandOutHandles(const std::shared_ptr<ProcessRecord>& record, ProcessInformation* info) {
    Handle process = nullptr;
    Handle thread = nullptr;
    int error = InsertHandle(Kind::Process, record, &process);
    if (error == 0) error = InsertHandle(Kind::Process, record, &thread);
    if (error != 0) {
        DropHandle(process);
        DropHandle(thread);
        return error;
    }
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = static_cast<Dword>(record->pid);
    info->dwThreadId = static_cast<Dword>(record->pid);
    return 0;
}

// Gives the started child its record and the two handles of *info.
int AdoptChild(pid_t pid, ProcessInformation* info) {
    // A pidfd works on a zombie too: nobody else reaps our child. Without
    // pidfds the record keeps the pid alone (see process.cpp).
    const int pidfd = Kernel().pidfd ? sys.pidfdOpen(pid, 0) : -1;
    if (Kernel().pidfd && pidfd < 0) return AbandonChild(pid, errno);
    std::shared_ptr<ProcessRecord> record;
    int error = MakeShared(&record);
    if (error != 0) {
        close(pidfd);
        return AbandonChild(pid, error);
    }
    record->pid = pid;
    record->pidfd = pidfd;
    record->openHandles = 2;  // hProcess and hThread, not yet visible to anyone
    error = HandOutHandles(record, info);
    if (error == 0) {
        error = RegisterProcess(record);
        if (error != 0) {
            DropHandle(info->hProcess);
            DropHandle(info->hThread);
            info->hProcess = info->hThread = nullptr;
        }
    }
    if (error != 0) return AbandonChild(pid, error);  // the record closes the pidfd as it goes
    return 0;
}

// A served child's handles; on failure it is killed, and the server reaps
// it once its record has gone.
int AdoptServedChild(const std::shared_ptr<ProcessRecord>& record, ProcessInformation* info) {
    const int error = HandOutHandles(record, info);
    if (error == 0) return 0;
    kill(record->pid, SIGKILL);  // still unreaped: the pid is the child's
    UnregisterProcess(record);
    return error;
}

int StartProcess(const char* applicationName, char* commandLine, Dword creationFlags, void* environment,
                 const char* currentDirectory, const StartupInfo* startupInfo, ProcessInformation* info) {
    Command command;
    int error = PrepareCommand(applicationName, commandLine, environment, &command);
    if (error != 0) return error;
    // The child's signals: an empty mask and every signal at its default,
    // even those that the caller blocks or ignores. CREATE_NEW_CONSOLE
    // becomes a new session (setsid): no terminal, so a Ctrl-C at the
    // caller's terminal does not reach it.
    ChildPlan plan;
    std::array<std::shared_ptr<PipeEnd>, 3> ends;
    error = PlanStandardDescriptors(startupInfo, &plan, &ends);
    if (error != 0) return error;
    // A relative directory counts from the caller's current directory at
    // this creation, as on Windows: a served child starts from its server's
    // directory, which is "/". An empty one stays empty (chdir's ENOENT).
    std::string directory;
    if (currentDirectory != nullptr) {
        error = Allocating([&] { directory = FromCallerDirectory(currentDirectory); });
        if (error != 0) return error;
    }
    plan.program = command.program.c_str();
    plan.argv = command.argv.data();
    plan.envp = command.envp;
    plan.directory = currentDirectory != nullptr ? directory.c_str() : nullptr;
    plan.newSession = (creationFlags & CreateNewConsole) != 0;
    plan.closeRange = Kernel().closeRange;
    if ((creationFlags & CreateWithEventNamespace) != 0) {
        error = EventDirectory(&plan.fourthDescriptor);
        if (error != 0) return error;
    }
    if ((creationFlags & CreateFromServer) != 0) {
        std::shared_ptr<ProcessRecord> record;
        bool served = false;
        error = SpawnServed(plan, &record, &served);
        if (error != 0) return error;
        if (served) return AdoptServedChild(record, info);
    }
    error = EnsureReaper();
    if (error != 0) return error;
    // A failed chdir or exec is the spawn's own result, so a program that
    // cannot start fails here and not as a child's exit.
    pid_t pid = 0;
    assert(!AnyLayerLockHeld());
    error = sys.spawnChild(&plan, &pid);
    if (error != 0) return error;
    return AdoptChild(pid, info);
}

}  // namespace

// Deviations from Windows:
// - the command line is split into argv by the C runtime's rules
//   (SplitCommandLine); the program is applicationName when given, else the
//   first word, searched in the caller's PATH when it holds no '/';
// - a missing or non-executable program, an empty command line or a missing
//   working directory fail at once with their errno;
// - hProcess and hThread are two handles to the same process, and
//   dwThreadId is the process id;
// - CREATE_NEW_CONSOLE gives a new session; CREATE_NO_WINDOW, wShowWindow and
//   the security attributes are not looked at;
// - the child inherits no handle but its 0..2 (and, with the layer's own
//   CreateWithEventNamespace, the event namespace's directory as its 3), its
//   signal mask is empty and every signal has its default disposition;
// - with the layer's own CreateFromServer the child is a fork of the
//   program's spawn server (server.cpp), not a child of the caller.
Bool CreateProcessA(const char* applicationName, char* commandLine, const SecurityAttributes* /*processAttributes*/,
                    const SecurityAttributes* /*threadAttributes*/, Bool /*inheritHandles*/, Dword creationFlags,
                    void* environment, const char* currentDirectory, StartupInfo* startupInfo,
                    ProcessInformation* processInformation) {
    if (Fires(Op::CreateProcessA)) return 0;
    if (processInformation == nullptr) return FailWith(EINVAL);
    const int error = StartProcess(applicationName, commandLine, creationFlags, environment, currentDirectory,
                                   startupInfo, processInformation);
    if (error != 0) return FailWith(error);
    return 1;
}

// The system's text is UTF-8 bytes here, so this is CreateProcessA;
// CREATE_UNICODE_ENVIRONMENT is not looked at.
Bool CreateProcess(const Tchar* applicationName, Tchar* commandLine, const SecurityAttributes* processAttributes,
                   const SecurityAttributes* threadAttributes, Bool inheritHandles, Dword creationFlags,
                   void* environment, const Tchar* currentDirectory, StartupInfo* startupInfo,
                   ProcessInformation* processInformation) {
    return CreateProcessA(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                          creationFlags, environment, currentDirectory, startupInfo, processInformation);
}

}  // namespace os
