// Linux only: what the layer's own tests share - children on pipes of
// ours, /proc readings of a process, futex sleepers, shm names.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "os/os.h"

void CloseIfOpen(os::Handle* h);

// A child whose stdin and stdout (and stderr) are pipes of ours.
struct Child {
    os::ProcessInformation info{};
    os::Handle input = nullptr;   // writes to its stdin
    os::Handle output = nullptr;  // reads its stdout and stderr
    ~Child();
};

bool Start(std::string line, Child* child, const char* environment = nullptr, const char* directory = nullptr,
           os::Dword flags = 0);
// Runs the line with stdin at its end and returns what it printed.
std::string Output(const std::string& line, const char* environment = nullptr, const char* directory = nullptr);
os::Dword ExitCodeOf(const std::string& line);

// The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp,
// session, ...; empty when the process is gone (reaped).
std::vector<std::string> ProcStat(pid_t pid);
// Waits (bounded) until the process is reaped; false if it stays.
bool Reaped(pid_t pid);

// Waits until every thread sleeps in a futex call; lets a test act only once
// its waiters are really waiting, with no timing guess.
void AwaitSleeping(const std::vector<std::atomic<pid_t>*>& tids);
// The same for a thread's read of a pipe.
void AwaitReading(const std::atomic<pid_t>& tid);

// The event namespace's directory (set up when it is not yet) and whether
// an event file of the name is in it.
const std::string& EventDirectory();
bool EventFileExists(const std::string& name);
std::string UniqueName(const char* what);

// What the layer may leave behind, at one moment: this process's open
// descriptors, its mappings of the layer's shared-memory objects, the live
// handle-table entries, the process records, this process's children
// (zombies included) and the files in the event namespace.
struct Leftovers {
    std::set<int> fds;
    std::set<std::string> eventFiles;
    int mappings = 0;
    std::size_t handles = 0;
    std::size_t records = 0;
    std::set<pid_t> children;
    bool operator==(const Leftovers& o) const;
};
Leftovers Now();
std::string Describe(const Leftovers& leftovers);
// Mappings of files of the event namespace.
int SharedEventMappings();
