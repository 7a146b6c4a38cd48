#include "practice/ArrivalStamp.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

bool ArrivalStamp::enable(int socket)
{
    const int one = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
}

std::optional<ArrivalStamp::Time> ArrivalStamp::of(const msghdr& message)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&message), control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        // The stamp is on the wall clock: its distance from now, carried over to the steady clock.
        timespec wallNow{};
        ::clock_gettime(CLOCK_REALTIME, &wallNow);
        const Time steadyNow = std::chrono::steady_clock::now();
        const auto ago = std::chrono::seconds(wallNow.tv_sec - stamp.tv_sec) +
                         std::chrono::nanoseconds(wallNow.tv_nsec - stamp.tv_nsec);
        return steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago);
    }
    return std::nullopt;
}

std::optional<ArrivalStamp::Time> ArrivalStamp::peek(int socket)
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CONTROL_SIZE];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    while ((got = ::recvmsg(socket, &message, MSG_PEEK)) < 0 && errno == EINTR) {
    }
    if (got <= 0)
        return std::nullopt;
    return of(message);
}
