#pragma once
// This process's resident memory, as the benches and the hostile-input tests
// report it.
#include <cstdlib>
#include <fstream>
#include <string>

namespace standin {

// A field of /proc/self/status given in KiB ("VmRSS:"); -1 when /proc cannot tell.
inline long status_kb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    return -1;
}

// VmRSS in KiB; -1 when /proc cannot tell.
inline long resident_kb()
{
    return status_kb("VmRSS:");
}

// The most resident memory since the last reset_peak_resident() (or since
// the start), in KiB; -1 when /proc cannot tell.
inline long peak_resident_kb()
{
    return status_kb("VmHWM:");
}

// Starts the peak again from the present resident size (Linux 4.0 and later).
inline bool reset_peak_resident()
{
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    return static_cast<bool>(clear_refs);
}

}  // namespace standin
