#include "Http1Wire.h"

#include "CurlConnection.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace {

// libcurl asks for 100-continue above this size of a POST body.
constexpr std::size_t EXPECT_CONTINUE_FROM = 1024 * 1024;
// As libcurl: a reply whose headers are longer than this is refused.
constexpr std::size_t MAX_HEADERS = 100 * 1024;

bool sameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// True for an empty text as well.
bool isBlank(const std::string& text)
{
    return text.find_first_not_of(" \t") == std::string::npos;
}

// The first header of that name whose value is not blank, or null. The pointer leads into the
// request, so it holds only while the request's headers stay unchanged.
const std::string* customHeader(const HttpRequest& request, const char* name)
{
    for (const auto& [header, value] : request.headers)
        if (sameName(header, name) && !isBlank(value))
            return &value;
    return nullptr;
}

// How a read of the reply ended early.
struct ReadEnd
{
    CurlConnection::WaitEnd end;
};

// Thrown when a body would exceed, or has exceeded, the caller's maxBody.
struct TooLarge
{
};

struct Malformed
{
};

// A buffered reader of one reply.
class ReplyReader
{
public:
    // Only a reference is kept, so the source must outlive the reader.
    explicit ReplyReader(const Http1Wire::ByteSource& source) : source_(source) {}

    // Counts bytes taken from the source, whether consumed yet or not; zero means that no reply
    // had begun.
    std::size_t received() const { return received_; }

    // One line without its CR LF; headers longer than libcurl takes are malformed.
    std::string line()
    {
        std::size_t scanned = position_;
        while (true) {
            const auto end = buffer_.find('\n', scanned);
            if (end != std::string::npos) {
                std::string text = buffer_.substr(position_, end - position_);
                position_ = end + 1;
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                return text;
            }
            if (buffer_.size() - position_ > MAX_HEADERS)
                throw Malformed{};
            scanned = buffer_.size();
            fill();
        }
    }

    // Takes what is buffered before asking for more. With 10 bytes buffered and 25 wanted, it
    // appends 10, lowers count to 15 and fills; if 20 arrive, 15 are appended and 5 stay for the
    // next read. When the source ends early, out keeps the part that came.
    void appendExactly(std::size_t count, std::string& out)
    {
        while (buffer_.size() - position_ < count) {
            const std::size_t have = buffer_.size() - position_;
            out.append(buffer_, position_, have);
            count -= have;
            position_ = buffer_.size();
            fill();
        }
        out.append(buffer_, position_, count);
        position_ += count;
    }

    // Until the connection ends cleanly.
    void appendUntilClosed(std::string& out, std::size_t maxBody)
    {
        while (true) {
            out.append(buffer_, position_, std::string::npos);
            position_ = buffer_.size();
            if (out.size() > maxBody)
                throw TooLarge{};
            try {
                fill();
            } catch (const ReadEnd& end) {
                if (end.end == CurlConnection::WaitEnd::Closed)
                    return;
                throw;
            }
        }
    }

    bool drained() const { return position_ == buffer_.size(); }

private:
    void fill()
    {
        if (position_ > 64 * 1024) {
            buffer_.erase(0, position_);
            position_ = 0;
        }
        char chunk[16 * 1024];
        CurlConnection::WaitEnd end = CurlConnection::WaitEnd::Data;
        const std::size_t count = source_(chunk, sizeof chunk, end);
        if (count == 0)
            throw ReadEnd{end};
        buffer_.append(chunk, count);
        received_ += count;
    }

    const Http1Wire::ByteSource& source_;
    std::string buffer_;
    std::size_t position_ = 0;
    std::size_t received_ = 0;
};

struct StatusLine
{
    // The digit after "HTTP/1.", 0 or 1; it decides whether the connection persists by default.
    int minor = 1;
    long status = 0;
};

std::optional<StatusLine> readStatusLine(const std::string& text)
{
    // "HTTP/1.1 200 OK", the reason being optional.
    if (text.size() < 12 || text.compare(0, 7, "HTTP/1.") != 0 || (text[7] != '0' && text[7] != '1') ||
        text[8] != ' ')
        return std::nullopt;
    StatusLine line;
    line.minor = text[7] - '0';
    // The code's digits stand at 9 to 11, within the 12 characters checked above: "404" builds up
    // as 4, 40, 404.
    for (int i = 9; i < 12; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        line.status = line.status * 10 + (text[i] - '0');
    }
    // Refuses a code that runs on, as in "HTTP/1.1 2000".
    if (text.size() > 12 && text[12] != ' ')
        return std::nullopt;
    return line;
}

// Header lines up to a blank one, as HttpClient keeps them: the value without its leading blanks.
void readHeaders(ReplyReader& reader, HeaderList& headers)
{
    // Appends without clearing, so that the trailers of a chunked body can join the headers
    // already read.
    while (true) {
        const std::string text = reader.line();
        if (text.empty())
            return;
        const auto colon = text.find(':');
        // A line without a colon is skipped and does not fail the reply.
        if (colon == std::string::npos)
            continue;
        const auto start = text.find_first_not_of(" \t", colon + 1);
        headers.emplace_back(text.substr(0, colon),
                             start == std::string::npos ? std::string() : text.substr(start));
    }
}

// With several headers of one name the last wins. The pointer leads into the list and must not be
// used after the list changes.
const std::string* lastHeader(const HeaderList& headers, const char* name)
{
    const std::string* found = nullptr;
    for (const auto& [header, value] : headers)
        if (sameName(header, name))
            found = &value;
    return found;
}

// Searches the value for the token as a substring, so "gzip, chunked" matches "chunked". Only the
// value is lowered, so the token must be passed in lower case.
bool hasToken(const HeaderList& headers, const char* name, const char* token)
{
    for (const auto& [header, value] : headers) {
        if (!sameName(header, name))
            continue;
        std::string lower = value;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.find(token) != std::string::npos)
            return true;
    }
    return false;
}

// readHeaders() strips leading blanks only; this removes those at the end.
std::string trimmedEnd(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

// The body, and the trailers after the last chunk, which libcurl hands on as headers.
void readChunkedBody(ReplyReader& reader, std::string& body, std::size_t maxBody, HeaderList& headers)
{
    while (true) {
        const std::string sizeLine = reader.line();
        char* end = nullptr;
        // The size is hexadecimal and may have an extension after it: "1A;x=y" gives 26 and stops
        // at the semicolon.
        const unsigned long long size = std::strtoull(sizeLine.c_str(), &end, 16);
        if (end == sizeLine.c_str() || (*end != '\0' && *end != ';' && *end != ' ' && *end != '\t'))
            throw Malformed{};
        if (size == 0) {
            // The trailers and their closing blank line must be consumed too, or they would be
            // taken for the start of the next reply on this connection.
            readHeaders(reader, headers);
            return;
        }
        // The size is tested alone first, so that a huge one cannot wrap the sum round to a small
        // number.
        if (size > maxBody || body.size() + size > maxBody)
            throw TooLarge{};
        reader.appendExactly(static_cast<std::size_t>(size), body);
        // A chunk's data is followed by a line end of its own; anything before it means that size
        // and data disagree.
        if (!reader.line().empty())
            throw Malformed{};
    }
}

} // namespace

bool Http1Wire::hasOwnHeader(const HttpRequest& request, const char* name)
{
    return customHeader(request, name) != nullptr;
}

bool Http1Wire::canWrite(const HttpRequest& request)
{
    if (request.method == "GET")
        return true;
    // A body of exactly 1 MiB still passes, and one byte more does not.
    return request.method == "POST" && (!request.body || request.body->size() <= EXPECT_CONTINUE_FROM);
}

// The order of the parts is fixed: request line, Host, Accept, Cookie, the request's own headers,
// then the length and type of a POST. Moving one changes the bytes the shop receives.
std::string Http1Wire::requestBytes(const HttpRequest& request, const std::string& cookieHeader)
{
    std::string bytes = request.method + " " + request.target() + " HTTP/1.1\r\n";
    // A Host header of the request's own takes the place of libcurl's.
    if (const std::string* host = customHeader(request, "Host"))
        bytes += "Host: " + *host + "\r\n";
    else
        bytes += "Host: " + request.host + "\r\n";
    if (!customHeader(request, "Accept"))
        bytes += "Accept: */*\r\n";
    if (!cookieHeader.empty())
        bytes += "Cookie: " + cookieHeader + "\r\n";
    for (const auto& [name, value] : request.headers) {
        // Host has already been written above, so it is not repeated here.
        if (isBlank(value) || sameName(name, "Host"))
            continue; // a header without a value is one libcurl leaves out
        bytes += name + ": " + value + "\r\n";
    }
    if (request.method == "POST") {
        const std::string body = request.body.value_or(std::string());
        // A POST without a body still states a length of 0, so the server does not wait for one.
        if (!customHeader(request, "Content-Length"))
            bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (!customHeader(request, "Content-Type"))
            bytes += "Content-Type: application/x-www-form-urlencoded\r\n";
        bytes += "\r\n" + body;
    } else {
        bytes += "\r\n";
    }
    return bytes;
}

Http1Wire::Result Http1Wire::readReply(CurlConnection& connection, int idleSeconds,
                                       std::chrono::milliseconds replyWithin,
                                       const std::atomic<bool>& aborted, std::size_t maxBody)
{
    const std::chrono::milliseconds idle = std::chrono::seconds(idleSeconds);
    bool first = true;
    bool noReply = false;
    Result result = readReply(
        [&](char* buffer, std::size_t size, CurlConnection::WaitEnd& end) {
            const auto wait = first && (idle.count() <= 0 || replyWithin < idle) ? replyWithin : idle;
            const std::size_t count = connection.readSome(buffer, size, wait, aborted, end);
            noReply = first && end == CurlConnection::WaitEnd::TimedOut;
            first = false;
            return count;
        },
        maxBody);
    if (noReply && result.outcome == Result::Outcome::TimedOut)
        result.outcome = Result::Outcome::NoReplyInTime;
    return result;
}

Http1Wire::Result Http1Wire::readReply(const ByteSource& source, std::size_t maxBody)
{
    Result result;
    ReplyReader reader(source);
    const auto fail = [&result](Result::Outcome outcome, CURLcode code) {
        result.outcome = outcome;
        result.failure = curl_easy_strerror(code);
        return result;
    };
    try {
        std::optional<StatusLine> status;
        HeaderList headers;
        // Interim replies (100 Continue and the like) are read past.
        do {
            const std::string line = reader.line();
            status = readStatusLine(line);
            // Not HTTP at all is a reply of HTTP/0.9 to libcurl, which it refuses.
            if (!status)
                return fail(Result::Outcome::Failed, line.rfind("HTTP/", 0) == 0
                                                         ? CURLE_WEIRD_SERVER_REPLY
                                                         : CURLE_UNSUPPORTED_PROTOCOL);
            headers.clear();
            readHeaders(reader, headers);
        } while (status->status >= 100 && status->status < 200 && status->status != 101);

        HttpReply& reply = result.reply;
        reply.status = status->status;
        if (const std::string* type = lastHeader(headers, "Content-Type"))
            reply.contentType = trimmedEnd(*type);

        bool framed = true;
        if (status->status == 204 || status->status == 304 || status->status == 101) {
            // No body.
        } else if (hasToken(headers, "Transfer-Encoding", "chunked")) {
            readChunkedBody(reader, reply.body, maxBody, headers);
        } else if (const std::string* length = lastHeader(headers, "Content-Length")) {
            char* end = nullptr;
            const unsigned long long size = std::strtoull(length->c_str(), &end, 10);
            if (end == length->c_str() || !isBlank(end))
                return fail(Result::Outcome::Failed, CURLE_WEIRD_SERVER_REPLY);
            if (size > maxBody)
                throw TooLarge{};
            try {
                reader.appendExactly(static_cast<std::size_t>(size), reply.body);
            } catch (const ReadEnd& end) {
                if (end.end == CurlConnection::WaitEnd::Closed)
                    return fail(Result::Outcome::Failed, CURLE_PARTIAL_FILE);
                throw;
            }
        } else {
            framed = false;
            reader.appendUntilClosed(reply.body, maxBody);
        }
        reply.headers = std::move(headers);
        const bool closes = hasToken(reply.headers, "Connection", "close");
        const bool keepsAlive = status->minor == 1 || hasToken(reply.headers, "Connection", "keep-alive");
        result.reusable = framed && keepsAlive && !closes && reader.drained() && status->status != 101;
        result.outcome = Result::Outcome::Reply;
        return result;
    } catch (const ReadEnd& end) {
        switch (end.end) {
        case CurlConnection::WaitEnd::TimedOut:
            return fail(Result::Outcome::TimedOut, CURLE_OPERATION_TIMEDOUT);
        case CurlConnection::WaitEnd::Aborted:
            return fail(Result::Outcome::Aborted, CURLE_ABORTED_BY_CALLBACK);
        default:
            if (reader.received() == 0) {
                result.closedByPeer = end.end == CurlConnection::WaitEnd::Closed;
                return fail(Result::Outcome::NothingReceived, CURLE_GOT_NOTHING);
            }
            return fail(Result::Outcome::Failed,
                        end.end == CurlConnection::WaitEnd::Closed ? CURLE_PARTIAL_FILE : CURLE_RECV_ERROR);
        }
    } catch (const TooLarge&) {
        return fail(Result::Outcome::TooLarge, CURLE_WRITE_ERROR);
    } catch (const Malformed&) {
        return fail(Result::Outcome::Failed, CURLE_WEIRD_SERVER_REPLY);
    }
}
