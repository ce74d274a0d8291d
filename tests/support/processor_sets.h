// processor_sets.h - test support: the processors a process may run on, as sets and as the kernel lists them.
#pragma once

#include <fstream>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <vector>

// The processors this process may run on, in ascending order.
inline std::vector<int> AllowedProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    return cpus;
}

inline cpu_set_t SetOf(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

// The "Cpus_allowed_list" of a process: "3", "0-7", "2,5".
inline std::string AllowedListOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = "Cpus_allowed_list:";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", key.size()));
    return "";
}
