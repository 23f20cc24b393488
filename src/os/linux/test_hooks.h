// Linux: what the layer's tests look at inside the layer, and nothing else
// uses. Each hook is defined in the file that owns what it shows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "os/linux/internal.h"

namespace os::impl {

// The system call table (syscall.cpp): puts the system's own function back
// into every entry.
void RestoreSyscalls();

// Threads (thread.cpp): how many of _beginthreadex's idle threads wait now.
std::size_t IdleThreadCount();

// The handle table (handle.cpp): the number of live entries.
std::size_t LiveHandleCount();

// The process registry (process.cpp): the records in it (started, not yet
// reaped).
std::size_t RegisteredProcessCount();

// The spawn server (server/servers.cpp): our end of the standby channel that
// each running server offers us, with the server's pid.
struct OfferedStandby {
    pid_t server;
    int channel;
};
std::vector<OfferedStandby> OfferedStandbys();
// The limits of the library's waits on its servers: for a new server's
// Hello, before a server is started again after one was too slow, and for a
// creation's start (5000, 10000 and 10000 ms unless a test sets them).
void SetServerLimits(int helloMs, int retryMs, int startMs);

// The event namespace (namespace.cpp).
// Removes the event files in the directory whose creator is dead.
void RemoveLeftoverEvents(int directory);
// The directory's path.
int EventDirectoryPath(std::string* path);
// The two steps of the namespace's set-up. The base folder
// (runtimeDirectory when it is absolute, ours and writable by nobody else,
// else /dev/shm) opened in *base, with its name and the usual name of our
// directory in it.
int OpenEventBase(const char* runtimeDirectory, int* base, std::string* baseName, std::string* usual);
// The usual directory in base, made when missing, or, when that name is held
// by anything but a private directory of ours, a new one beside it made by
// mkdtemp (*temporary then true): its checked descriptor and its path.
int OpenEventDirectoryIn(int base, const std::string& baseName, const std::string& usual, int* fd,
                         std::string* path, bool* temporary);

}  // namespace os::impl
