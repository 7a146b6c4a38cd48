// A reply read off a connection opened ahead of its request, as HttpClient
// reads it: the bytes arrive in pieces of the sizes the input's first byte
// picks, and the connection ends (closed, or broken by the second byte's
// last bit) after the last of them.
#include "net/Http1Wire.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const bool breaks = data[1] & 1;
    std::size_t at = 2;
    const Http1Wire::ByteSource source = [&](char* buffer, std::size_t room, CurlConnection::WaitEnd& end) {
        if (at == size) {
            end = breaks ? CurlConnection::WaitEnd::Failed : CurlConnection::WaitEnd::Closed;
            return std::size_t(0);
        }
        const std::size_t count = std::min({piece, room, size - at});
        std::memcpy(buffer, data + at, count);
        at += count;
        end = CurlConnection::WaitEnd::Data;
        return count;
    };
    // A small limit, so that the fuzzer reaches it.
    constexpr std::size_t maxBody = 4096;
    const Http1Wire::Result result = Http1Wire::readReply(source, maxBody);
    if (result.outcome == Http1Wire::Result::Outcome::Reply && result.reply.body.size() > maxBody)
        std::abort();
    if (result.outcome != Http1Wire::Result::Outcome::Reply && result.failure.empty())
        std::abort();
    return 0;
}
