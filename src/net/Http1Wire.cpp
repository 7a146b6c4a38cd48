#include "net/Http1Wire.h"

#include "net/CurlConnection.h"

#include <curl/curl.h>

#include <strings.h>

#include "net/CookieRules.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

namespace {
// libcurl asks for 100-continue above this size of a POST body.
constexpr std::size_t EXPECT_CONTINUE_FROM = 1024 * 1024;
// libcurl 7.88.1 as Debian 12 ships it, its fix of CVE-2023-38039 included
// (lib/http.c, lib/http.h, include/curl/curl.h, lib/http_chunks.c; measured
// against it in tests/TestWireDifferential.cpp). A header line (the status
// line too) is refused once it holds CURL_MAX_HTTP_HEADER bytes, its line end
// counted: its buffer keeps the line end and a NUL. Header lines past
// MAX_HTTP_RESP_HEADER_SIZE bytes in all, interim replies included, fail the
// reply. A trailer's buffer (DYN_TRAILERS) keeps the trailer, a CR LF and a
// NUL. A chunk's size has at most 16 hex digits (CHUNK_MAXNUM_LEN).
constexpr std::size_t MAX_HEADER_LINE = CURL_MAX_HTTP_HEADER; // 100 KiB
constexpr std::size_t MAX_HTTP_RESP_HEADER_SIZE = 300 * 1024;
constexpr std::size_t DYN_TRAILERS = 4096;
constexpr std::size_t CHUNK_MAXNUM_LEN = 16;
// libcurl takes at most this many cookies from one reply, interim replies
// included (lib/cookie.h MAX_SET_COOKIE_AMOUNT).
constexpr std::size_t MAX_SET_COOKIE_AMOUNT = 50;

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

// libcurl's CURLE_WEIRD_SERVER_REPLY.
struct Malformed
{
};

// Headers past libcurl's cap in all, or chunked framing it refuses: CURLE_RECV_ERROR.
struct HeadersTooLarge
{
};
struct BadChunk
{
};

// One header line too long for libcurl's buffer: CURLE_OUT_OF_MEMORY.
struct LineTooLong
{
};

// A trailer line that is neither "name: value" nor the folded rest of one,
// which libcurl's header store refuses (a header line like it is a weird reply).
struct NotAHeader
{
};

// A header line as libcurl reads it: up to and with its line feed.
struct HeaderLine
{
    std::string text;      // without its CR LF (or LF)
    std::size_t bytes = 0; // as libcurl counts them, line end included
    bool ends = false;     // libcurl takes a line that starts with CR or LF for the blank one
};

// A buffered reader of one reply.
class ReplyReader
{
public:
    explicit ReplyReader(const Http1Wire::ByteSource& source) : source_(source) {}

    std::size_t received() const { return received_; }

    // Counts header bytes against libcurl's cap on them all.
    void countHeader(std::size_t bytes)
    {
        headerBytes_ += bytes;
        if (headerBytes_ > MAX_HTTP_RESP_HEADER_SIZE)
            throw HeadersTooLarge{};
    }

    HeaderLine headerLine()
    {
        // Counted from position_, which fill() may move when it drops what was read.
        std::size_t scanned = 0;
        while (true) {
            const auto end = buffer_.find('\n', position_ + scanned);
            if (end != std::string::npos) {
                HeaderLine line;
                line.bytes = end + 1 - position_;
                if (line.bytes >= MAX_HEADER_LINE)
                    throw LineTooLong{};
                line.ends = buffer_[position_] == '\r' || position_ == end;
                line.text.assign(buffer_, position_, end - position_);
                position_ = end + 1;
                if (!line.text.empty() && line.text.back() == '\r')
                    line.text.pop_back();
                return line;
            }
            scanned = buffer_.size() - position_;
            if (scanned >= MAX_HEADER_LINE)
                throw LineTooLong{};
            fill();
        }
    }

    char next()
    {
        if (position_ == buffer_.size())
            fill();
        return buffer_[position_++];
    }

    char peek()
    {
        if (position_ == buffer_.size())
            fill();
        return buffer_[position_];
    }

    // `count` bytes of a body; more than `maxBody` in all is too large, as
    // soon as they have come (libcurl's write callback in HttpClient).
    void appendBody(unsigned long long count, std::string& out, std::size_t maxBody)
    {
        while (count > 0) {
            if (position_ == buffer_.size())
                fill();
            const std::size_t have = buffer_.size() - position_;
            const std::size_t take = count < have ? static_cast<std::size_t>(count) : have;
            if (out.size() + take > maxBody)
                throw TooLarge{};
            out.append(buffer_, position_, take);
            position_ += take;
            count -= take;
        }
    }

    // Until the connection ends cleanly.
    void appendUntilClosed(std::string& out, std::size_t maxBody)
    {
        while (true) {
            if (out.size() + (buffer_.size() - position_) > maxBody)
                throw TooLarge{};
            out.append(buffer_, position_, std::string::npos);
            position_ = buffer_.size();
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

// One header line ("name: value", or the folded rest of the one before), as
// HttpClient keeps it: the value without its leading blanks. False: not a header.
bool addHeader(const std::string& text, HeaderList& headers)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return (text[0] == ' ' || text[0] == '\t') && !headers.empty();
    const auto start = text.find_first_not_of(" \t", colon + 1);
    headers.emplace_back(text.substr(0, colon),
                         start == std::string::npos ? std::string() : text.substr(start));
    return true;
}

// Header lines up to the blank one, each counted against libcurl's caps.
void readHeaders(ReplyReader& reader, HeaderList& headers)
{
    while (true) {
        const HeaderLine line = reader.headerLine();
        reader.countHeader(line.bytes);
        if (line.ends)
            return;
        if (!addHeader(line.text, headers))
            throw Malformed{};
    }
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(char c)
{
    return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The trailers after the last chunk, as libcurl's chunk reader takes them: a
// trailer ends at CR LF or LF, and a CR must be followed by LF. libcurl hands
// them on as headers (so HttpClient keeps them with the reply's) but neither
// counts them against its cap on headers nor takes their cookies; it has no
// limit on how many come. Here they count against that cap all the same, the
// one place this reader differs from libcurl on purpose: an endless run of
// trailers would grow the reply without end.
void readTrailers(ReplyReader& reader, HeaderList& headers)
{
    std::string text;
    while (true) {
        char c = reader.next();
        if (c != '\r' && c != '\n') {
            text += c;
            // libcurl's buffer takes the trailer a byte at a time, then its CR LF.
            if (text.size() + 1 >= DYN_TRAILERS)
                throw BadChunk{};
            continue;
        }
        if (!text.empty()) {
            if (text.size() + 3 > DYN_TRAILERS)
                throw BadChunk{};
            reader.countHeader(text.size() + 2);
            if (!addHeader(text, headers))
                throw NotAHeader{};
            text.clear();
            if (c == '\r' && reader.next() != '\n')
                throw BadChunk{};
            c = reader.peek();
            if (c != '\r' && c != '\n')
                continue; // the next trailer
            reader.next();
        }
        // The blank line that ends the body.
        if (c == '\r')
            c = reader.next();
        if (c != '\n')
            throw BadChunk{};
        return;
    }
}

// The body as libcurl's chunk reader takes it: a size of 1 to 16 hex digits,
// whatever follows them up to the line feed skipped; after a chunk's data any
// number of CRs, then LF.
void readChunkedBody(ReplyReader& reader, std::string& body, std::size_t maxBody, HeaderList& headers)
{
    while (true) {
        unsigned long long size = 0;
        std::size_t digits = 0;
        char c = reader.next();
        for (; isHex(c); c = reader.next()) {
            if (++digits > CHUNK_MAXNUM_LEN)
                throw BadChunk{};
            size = size * 16 + hexValue(c);
        }
        // libcurl reads the digits into a curl_off_t.
        if (digits == 0 || size > static_cast<unsigned long long>(std::numeric_limits<curl_off_t>::max()))
            throw BadChunk{};
        while (c != '\n')
            c = reader.next();
        if (size == 0) {
            readTrailers(reader, headers);
            return;
        }
        reader.appendBody(size, body, maxBody);
        c = reader.next();
        while (c == '\r')
            c = reader.next();
        if (c != '\n')
            throw BadChunk{};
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

Http1Wire::Result Http1Wire::readReply(const ByteSource& source, std::size_t maxBody,
                                       const std::string& cookieHost)
{
    Result result;
    ReplyReader reader(source);
    const auto fail = [&result](Result::Outcome outcome, CURLcode code) {
        result.outcome = outcome;
        result.failure = curl_easy_strerror(code);
        return result;
    };
    // libcurl's count of the cookies taken, which stops it taking more.
    std::size_t cookiesCounted = 0;
    const auto takeCookies = [&](const HeaderList& headers) {
        for (const auto& [name, value] : headers) {
            if (!sameName(name, "Set-Cookie") || cookiesCounted == MAX_SET_COOKIE_AMOUNT)
                continue;
            result.setCookies.push_back(value);
            if (CookieRules::countsTowardReplyLimit(value, cookieHost))
                ++cookiesCounted;
        }
    };
    try {
        std::optional<StatusLine> status;
        HeaderList headers;
        // Interim replies (100 Continue and the like) are read past; libcurl
        // keeps the cookies they set.
        do {
            takeCookies(headers);
            const HeaderLine line = reader.headerLine();
            reader.countHeader(line.bytes);
            status = readStatusLine(line.text);
            // Not HTTP at all is a reply of HTTP/0.9 to libcurl, which it refuses.
            if (!status)
                return fail(Result::Outcome::Failed, line.text.rfind("HTTP/", 0) == 0
                                                         ? CURLE_WEIRD_SERVER_REPLY
                                                         : CURLE_UNSUPPORTED_PROTOCOL);
            headers.clear();
            readHeaders(reader, headers);
        } while (status->status >= 100 && status->status < 200 && status->status != 101);

        HttpReply& reply = result.reply;
        reply.status = status->status;
        if (const std::string* type = lastHeader(headers, "Content-Type"))
            reply.contentType = trimmedEnd(*type);

        takeCookies(headers);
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
            try {
                reader.appendBody(*parsed, reply.body, maxBody);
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
    } catch (const BadChunk&) {
        return fail(Result::Outcome::Failed, CURLE_RECV_ERROR);
    } catch (const LineTooLong&) {
        return fail(Result::Outcome::Failed, CURLE_OUT_OF_MEMORY);
    } catch (const NotAHeader&) {
        return fail(Result::Outcome::Failed, CURLE_BAD_FUNCTION_ARGUMENT);
    }
}
