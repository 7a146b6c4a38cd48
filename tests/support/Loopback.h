#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>

// The small servers tests put between the program and the fake shop (a
// CONNECT proxy, a relay that stalls) listen and accept alike.
namespace Loopback {

sockaddr_in address(int port);

// A socket listening on 127.0.0.1 at a free port, which goes to `port`.
// Throws std::runtime_error when none can be made.
int listen(int& port);

// Hands each connection accepted on `listenFd` to `accepted` until `stopping`.
void acceptUntil(int listenFd, const std::atomic<bool>& stopping,
                 const std::function<void(int client)>& accepted);

} // namespace Loopback
