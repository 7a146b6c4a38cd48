// Http1Wire's reader of a reply, read whole and read in pieces of sizes a
// seed picks: each way must take the same from it. The input's first byte
// says how many times (16 each) the part between its first two NUL bytes
// repeats, so that a body or a run of headers can pass the reader's 64 KiB
// buffer turn; the next eight seed the cut points; the rest is the reply.
#include "net/Http1Wire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Http1Wire::Result readInPieces(const std::string& reply, std::uint64_t seed, std::size_t largest)
{
    std::size_t at = 0;
    const Http1Wire::ByteSource source = [&](char* buffer, std::size_t room, CurlConnection::WaitEnd& end) {
        if (at == reply.size()) {
            end = CurlConnection::WaitEnd::Closed;
            return std::size_t(0);
        }
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::size_t piece = 1 + (seed >> 33) % largest;
        const std::size_t count = std::min({piece, room, reply.size() - at});
        std::memcpy(buffer, reply.data() + at, count);
        at += count;
        end = CurlConnection::WaitEnd::Data;
        return count;
    };
    return Http1Wire::readReply(source, 1024 * 1024, "www.shop.test");
}

// What a failed read had taken by then depends on where the pieces ended, and
// whether a connection stays usable on whether bytes after the reply had come.
bool same(const Http1Wire::Result& a, const Http1Wire::Result& b)
{
    if (a.outcome != b.outcome || a.failure != b.failure || a.closedByPeer != b.closedByPeer)
        return false;
    return a.outcome != Http1Wire::Result::Outcome::Reply ||
           (a.reply.status == b.reply.status && a.reply.headers == b.reply.headers &&
            a.reply.body == b.reply.body && a.reply.contentType == b.reply.contentType &&
            a.setCookies == b.setCookies);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 9)
        return 0;
    const std::size_t repeats = data[0];
    std::uint64_t seed = 0;
    std::memcpy(&seed, data + 1, sizeof seed);
    std::string input(reinterpret_cast<const char*>(data + 9), size - 9);
    // What follows a NUL byte repeats: a chunk written once in the input can
    // make a body of several hundred kilobytes.
    std::string reply = input;
    if (const auto mark = input.find('\0'); mark != std::string::npos) {
        const std::string head = input.substr(0, mark);
        const std::string part = input.substr(mark + 1);
        const auto end = part.find('\0');
        const std::string repeated = part.substr(0, end);
        const std::string tail = end == std::string::npos ? std::string() : part.substr(end + 1);
        reply = head;
        for (std::size_t i = 0; i < repeats * 16 && reply.size() < 4 * 1024 * 1024; ++i)
            reply += repeated;
        reply += tail;
    }
    const Http1Wire::Result whole = readInPieces(reply, 0, reply.size() + 1);
    const Http1Wire::Result small = readInPieces(reply, seed, 1 + (seed & 15));
    const Http1Wire::Result large = readInPieces(reply, seed, 1 + (seed & 0xffff));
    if (!same(whole, small) || !same(whole, large))
        std::abort();
    if (whole.outcome == Http1Wire::Result::Outcome::Reply && whole.reply.body.size() > 1024 * 1024)
        std::abort();
    if (whole.outcome != Http1Wire::Result::Outcome::Reply && whole.failure.empty())
        std::abort();
    if (whole.setCookies.size() > 100000)
        std::abort();
    return 0;
}
