#pragma once

#include <string>
#include <vector>

// How requests reach the shop. The program leaves both empty: the shop's real
// addresses and the system's trusted roots. Tests send the shop's host names to
// a loopback server and trust its CA, keeping the real names and certificate checks.
struct NetworkOptions
{
    // libcurl CONNECT_TO entries, "host:443:127.0.0.1:port".
    std::vector<std::string> connectTo;
    // A PEM file of trusted roots instead of the system's.
    std::string caFile;
};
