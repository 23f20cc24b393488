// Linux only: one item of a process's world, as text, read by the process
// (or thread) that it is about: what the test child prints in its "world"
// mode, and what a test expects of it. Header-only, for both.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// item: umask, nofile (RLIMIT_NOFILE's soft and hard limits), nice,
// affinity (the CPUs), policy, or cgroup (the /proc cgroup file); empty for
// anything else.
inline std::string WorldItem(const std::string& item) {
    if (item == "umask") {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
        }
        return "unknown";
    }
    if (item == "nofile") {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        return std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max);
    }
    if (item == "nice") {
        errno = 0;
        return std::to_string(getpriority(PRIO_PROCESS, 0));
    }
    if (item == "affinity") {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        std::string cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &set)) cpus += std::to_string(cpu) + " ";
        }
        return cpus;
    }
    if (item == "policy") return std::to_string(sched_getscheduler(0));
    if (item == "cgroup") {
        std::ifstream file("/proc/self/cgroup");
        std::stringstream all;
        all << file.rdbuf();
        std::string text = all.str();
        for (char& c : text) {
            if (c == '\n') c = ';';
        }
        return text;
    }
    return "";
}
