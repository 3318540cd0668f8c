#pragma once
// This process's resident memory, as the benches report it.
#include <cstdlib>
#include <fstream>
#include <string>

// VmRSS in KiB; -1 when /proc cannot tell.
inline long resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}
