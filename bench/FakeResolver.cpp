/*
 * A single thread serves a UDP socket: it sends the replies that are due, waits for a packet or
 * the next due time, then parses what came in, records it and queues its reply. The queue belongs
 * to that thread alone; callers share only the query record, under the mutex, and the stop flag. A
 * packet that cannot be parsed is dropped without a record or a reply.
 */
#include "FakeResolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

bool endsWith(const std::string& name, const std::string& suffix)
{
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The leading dot keeps the match on a label boundary: "api.m.jd.com" matches, while "jd.com"
// itself and "notjd.com" do not.
bool isShopName(const std::string& name)
{
    return endsWith(name, ".jd.com") || endsWith(name, ".3.cn");
}

struct Question
{
    std::string name;
    int type = 0;
    std::size_t end = 0; // offset just past the question
};

// Accepts only packets with a full 12-byte header and a question count of exactly one. The name is
// rebuilt from its length-prefixed labels: 2 "c0", 1 "3", 2 "cn", 0 becomes "c0.3.cn", and `end`
// is then 25.
std::optional<Question> readQuestion(const std::string& packet)
{
    if (packet.size() < 12 || packet[4] != 0 || packet[5] != 1)
        return std::nullopt;
    Question question;
    std::size_t at = 12;
    while (at < packet.size()) {
        const auto length = static_cast<unsigned char>(packet[at++]);
        if (length == 0)
            break;
        // A label has at most 63 bytes; larger values, compression pointers among them, are
        // refused, as is a label running past the packet.
        if (length > 63 || at + length > packet.size())
            return std::nullopt;
        if (!question.name.empty())
            question.name += '.';
        question.name.append(packet, at, length);
        at += length;
    }
    // Type and class take two bytes each. This also refuses a name whose closing zero is missing,
    // as `at` then equals the packet size.
    if (at + 4 > packet.size())
        return std::nullopt;
    question.type =
        (static_cast<unsigned char>(packet[at]) << 8) | static_cast<unsigned char>(packet[at + 1]);
    question.end = at + 4;
    // DNS names compare without regard to case. The reply still echoes the sender's spelling,
    // because it is copied from the packet.
    std::transform(question.name.begin(), question.name.end(), question.name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return question;
}

std::string answer(const std::string& packet, const Question& question)
{
    // Starting from the query keeps its ID and question, by which the client matches the reply;
    // anything after the question is cut off.
    std::string reply = packet.substr(0, question.end);
    const bool known = isShopName(question.name);
    // Another type for a shop name gets an empty answer without an error, as NXDOMAIN would deny
    // the name for every type.
    const bool withAddress = known && question.type == 1;
    reply[2] = static_cast<char>(0x81 | (packet[2] & 0x01)); // a response, recursion as asked
    reply[3] = static_cast<char>(known ? 0x80 : 0x83);       // recursion available; NXDOMAIN if not ours
    reply[6] = 0;
    reply[7] = withAddress ? 1 : 0;
    // The authority and additional counts go to zero, since no such records follow.
    for (int i = 8; i < 12; ++i)
        reply[i] = 0;
    if (withAddress) {
        const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4, 127, 0, 0, 1};
        reply.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    return reply;
}

struct Pending
{
    Clock::time_point due;
    std::string reply;
    sockaddr_in to;
};

} // namespace

FakeResolver::FakeResolver(std::chrono::microseconds roundTrip) : roundTrip_(roundTrip)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(53);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("fake resolver: cannot listen on 127.0.0.1:53");
    // The socket is bound by now, so queries sent once the constructor returns wait in it even if
    // the thread is not yet running.
    thread_ = std::thread([this] { serve(); });
}

FakeResolver::~FakeResolver()
{
    stopping_ = true;
    // Joined before the close, so the loop never uses a closed descriptor.
    thread_.join();
    ::close(fd_);
}

std::vector<FakeResolver::Query> FakeResolver::queries() const
{
    std::lock_guard lock(mutex_);
    return queries_;
}

void FakeResolver::serve()
{
    std::deque<Pending> pending;
    while (!stopping_) {
        // Every reply waits the same round trip, so arrival order is due order and checking the
        // front is enough.
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            const Pending& p = pending.front();
            ::sendto(fd_, p.reply.data(), p.reply.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
                     sizeof p.to);
            pending.pop_front();
        }
        timespec timeout{0, 50'000'000};
        if (!pending.empty()) {
            // Capped so that the stop flag is seen in time and tv_sec can stay 0: a reply due in
            // 120 ms is waited for in steps of about 50, 50 and 20 ms.
            const auto wait = std::clamp(pending.front().due - Clock::now(), Clock::duration::zero(),
                                         Clock::duration(std::chrono::milliseconds(50)));
            timeout.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        }
        pollfd waiting{fd_, POLLIN, 0};
        if (::ppoll(&waiting, 1, &timeout, nullptr) <= 0)
            continue;
        char buffer[1500];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0)
            continue;
        const std::string packet(buffer, static_cast<std::size_t>(n));
        const auto question = readQuestion(packet);
        if (!question)
            continue;
        const auto now = Clock::now();
        {
            // Names outside the shop's domains are recorded too.
            std::lock_guard lock(mutex_);
            queries_.push_back({now, question->name, question->type});
        }
        pending.push_back({now + roundTrip_, answer(packet, *question), from});
    }
}
