#pragma once

#include <fstream>
#include <sstream>
#include <string>

// This process's resident memory as the kernel counts it: now and at its peak.
struct ProcessMemory
{
    long residentKiB = -1;
    long peakKiB = -1;

    static ProcessMemory now()
    {
        std::ifstream status("/proc/self/status");
        ProcessMemory memory;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            long value = 0;
            fields >> key >> value;
            if (key == "VmRSS:")
                memory.residentKiB = value;
            else if (key == "VmHWM:")
                memory.peakKiB = value;
        }
        return memory;
    }
};
