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
// As libcurl: a header line longer than this is refused, and so are header
// lines longer than MAX_ALL_HEADERS in all, interim replies included.
constexpr std::size_t MAX_HEADERS = 100 * 1024;
constexpr std::size_t MAX_ALL_HEADERS = 300 * 1024;

bool sameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool isBlank(const std::string& text)
{
    return text.find_first_not_of(" \t") == std::string::npos;
}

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

struct TooLarge
{
};

struct Malformed
{
};

struct HeadersTooLarge
{
};

// A trailer line that is neither "name: value" nor the folded rest of one,
// which libcurl's header store refuses (a header line like it is a weird reply).
struct NotAHeader
{
};

// A buffered reader of one reply.
class ReplyReader
{
public:
    explicit ReplyReader(const Http1Wire::ByteSource& source) : source_(source) {}

    std::size_t received() const { return received_; }

    // Counts a header line (with its CR LF) against libcurl's cap on them all.
    void countHeader(const std::string& line)
    {
        headerBytes_ += line.size() + 2;
        if (headerBytes_ > MAX_ALL_HEADERS)
            throw HeadersTooLarge{};
    }

    // One line without its CR LF; headers longer than libcurl takes are malformed.
    std::string line()
    {
        // Counted from position_, which fill() may move when it drops what was read.
        std::size_t scanned = 0;
        while (true) {
            const auto end = buffer_.find('\n', position_ + scanned);
            if (end != std::string::npos) {
                std::string text = buffer_.substr(position_, end - position_);
                position_ = end + 1;
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                return text;
            }
            if (buffer_.size() - position_ > MAX_HEADERS)
                throw Malformed{};
            scanned = buffer_.size() - position_;
            fill();
        }
    }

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
    std::size_t headerBytes_ = 0;
};

struct StatusLine
{
    int minor = 1;
    long status = 0;
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::optional<StatusLine> readStatusLine(const std::string& text)
{
    // "HTTP/1.1 200 OK", the reason being optional; like libcurl, whatever
    // follows the three digits but a fourth one ("200OK") is the reason.
    if (text.size() < 12 || text.compare(0, 7, "HTTP/1.") != 0 || (text[7] != '0' && text[7] != '1') ||
        text[8] != ' ')
        return std::nullopt;
    StatusLine line;
    line.minor = text[7] - '0';
    for (int i = 9; i < 12; ++i) {
        if (!isDigit(text[i]))
            return std::nullopt;
        line.status = line.status * 10 + (text[i] - '0');
    }
    if ((text.size() > 12 && isDigit(text[12])) || line.status < 100)
        return std::nullopt;
    return line;
}

// A Content-Length value as libcurl reads it: blanks, then digits, whatever
// follows them ("3, 3", "3x"); nothing when there is no number or it is negative.
std::optional<unsigned long long> readContentLength(const std::string& value)
{
    std::size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos || !isDigit(value[start]))
        return std::nullopt;
    unsigned long long size = 0;
    for (std::size_t i = start; i < value.size() && isDigit(value[i]); ++i) {
        if (size > (~0ULL - 9) / 10)
            return ~0ULL; // larger than any body taken
        size = size * 10 + static_cast<unsigned>(value[i] - '0');
    }
    return size;
}

// A chunk's size as libcurl reads it: up to 16 hex digits, the rest of the
// line (extensions, or anything else) skipped.
std::optional<unsigned long long> readChunkSize(const std::string& line)
{
    unsigned long long size = 0;
    std::size_t digits = 0;
    for (const char c : line) {
        const int value = isDigit(c)               ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
        if (value < 0)
            break;
        if (++digits > 16)
            return std::nullopt;
        size = size * 16 + static_cast<unsigned>(value);
    }
    if (digits == 0)
        return std::nullopt;
    return size;
}

// Header lines up to a blank one, as HttpClient keeps them: the value without its leading blanks.
// `trailers`: a chunked body's, which libcurl hands on but neither counts nor stores as cookies.
void readHeaders(ReplyReader& reader, HeaderList& headers, bool trailers = false)
{
    while (true) {
        const std::string text = reader.line();
        if (!trailers)
            reader.countHeader(text);
        if (text.empty())
            return;
        const auto colon = text.find(':');
        if (colon == std::string::npos) {
            if ((text[0] == ' ' || text[0] == '\t') && !headers.empty())
                continue; // the folded rest of the line before
            if (trailers)
                throw NotAHeader{};
            throw Malformed{};
        }
        const auto start = text.find_first_not_of(" \t", colon + 1);
        headers.emplace_back(text.substr(0, colon),
                             start == std::string::npos ? std::string() : text.substr(start));
    }
}

const std::string* lastHeader(const HeaderList& headers, const char* name)
{
    const std::string* found = nullptr;
    for (const auto& [header, value] : headers)
        if (sameName(header, name))
            found = &value;
    return found;
}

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

// A transfer coding other than chunked, such as "gzip, chunked".
bool hasOtherCoding(const HeaderList& headers)
{
    for (const auto& [header, value] : headers) {
        if (!sameName(header, "Transfer-Encoding"))
            continue;
        std::size_t start = 0;
        while (start < value.size()) {
            std::size_t end = value.find(',', start);
            if (end == std::string::npos)
                end = value.size();
            const std::string name = value.substr(start, end - start);
            const auto first = name.find_first_not_of(" \t");
            const auto last = name.find_last_not_of(" \t");
            if (first != std::string::npos &&
                strcasecmp(name.substr(first, last - first + 1).c_str(), "chunked") != 0)
                return true;
            start = end + 1;
        }
    }
    return false;
}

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
        const std::optional<unsigned long long> chunk = readChunkSize(reader.line());
        if (!chunk)
            throw Malformed{};
        const unsigned long long size = *chunk;
        if (size == 0) {
            readHeaders(reader, headers, true);
            return;
        }
        if (size > maxBody || body.size() + size > maxBody)
            throw TooLarge{};
        reader.appendExactly(static_cast<std::size_t>(size), body);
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
    return request.method == "POST" && (!request.body || request.body->size() <= EXPECT_CONTINUE_FROM);
}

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
        if (isBlank(value) || sameName(name, "Host"))
            continue; // a header without a value is one libcurl leaves out
        bytes += name + ": " + value + "\r\n";
    }
    if (request.method == "POST") {
        const std::string body = request.body.value_or(std::string());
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
                                       std::chrono::milliseconds replyWithin, std::chrono::milliseconds awake,
                                       const std::atomic<bool>& aborted, std::size_t maxBody)
{
    const std::chrono::milliseconds idle = std::chrono::seconds(idleSeconds);
    bool first = true;
    bool noReply = false;
    Result result = readReply(
        [&](char* buffer, std::size_t size, CurlConnection::WaitEnd& end) {
            const auto wait = first && (idle.count() <= 0 || replyWithin < idle) ? replyWithin : idle;
            const std::size_t count = connection.readSome(buffer, size, wait, awake, aborted, end);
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
        // Interim replies (100 Continue and the like) are read past; libcurl
        // keeps the cookies they set.
        do {
            for (const auto& [name, value] : headers)
                if (sameName(name, "Set-Cookie"))
                    result.setCookies.push_back(value);
            const std::string line = reader.line();
            reader.countHeader(line);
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

        for (const auto& [name, value] : headers)
            if (sameName(name, "Set-Cookie"))
                result.setCookies.push_back(value);
        bool framed = true;
        if (status->status == 204 || status->status == 304 || status->status == 101) {
            // No body.
        } else if (hasOtherCoding(headers)) {
            // libcurl would try to decode it, and the shop never sends one.
            return fail(Result::Outcome::Failed, CURLE_BAD_CONTENT_ENCODING);
        } else if (hasToken(headers, "Transfer-Encoding", "chunked")) {
            readChunkedBody(reader, reply.body, maxBody, headers);
        } else if (const std::string* length = lastHeader(headers, "Content-Length")) {
            const std::optional<unsigned long long> parsed = readContentLength(*length);
            if (!parsed)
                return fail(Result::Outcome::Failed, CURLE_WEIRD_SERVER_REPLY);
            const unsigned long long size = *parsed;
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
    } catch (const HeadersTooLarge&) {
        return fail(Result::Outcome::Failed, CURLE_RECV_ERROR);
    } catch (const NotAHeader&) {
        return fail(Result::Outcome::Failed, CURLE_BAD_FUNCTION_ARGUMENT);
    }
}
