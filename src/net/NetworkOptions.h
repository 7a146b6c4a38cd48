#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// How requests reach the shop. The program leaves all at their defaults: the
// shop's real addresses and the system's trusted roots. Tests send the shop's
// host names to a loopback server and trust its CA, keeping the real names and
// certificate checks.
struct NetworkOptions
{
    // libcurl CONNECT_TO entries, "host:443:127.0.0.1:port".
    std::vector<std::string> connectTo;
    // A PEM file of trusted roots instead of the system's.
    std::string caFile;
    // How long a request written on a connection kept open waits for the
    // first byte of its reply: a path that died while the connection was idle
    // shows no other way when something on it still acknowledges the bytes.
    std::chrono::milliseconds keptOpenReplyWithin = std::chrono::seconds(10);
    // The clock that says how long a connection sat idle; empty: time since
    // boot, asleep included. Tests simulate a suspend with it.
    std::function<std::chrono::nanoseconds()> idleClock;
};
