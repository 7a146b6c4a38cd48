#pragma once

// What the fuzz targets share: the input as a reply of the shop, or put in
// place as a file that the program reads. A target catches only the failure
// a reader is meant to throw (ShopError; for the stock reply, whatever
// getItemStock turns into its text): anything else ends the run as a crash.

#include "net/HttpMessage.h"

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace FuzzInput {

inline std::string text(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A reply with status 200. An input that starts with "Content-Type: " gives
// that line (to its line feed) as the reply's content type, so the declared
// charset is fuzzed too; the rest is the body, byte for byte.
inline HttpReply reply(const std::uint8_t* data, std::size_t size)
{
    constexpr std::string_view head = "Content-Type: ";
    std::string_view input(reinterpret_cast<const char*>(data), size);
    HttpReply reply;
    reply.status = 200;
    if (input.starts_with(head)) {
        const auto end = input.find('\n');
        const auto stop = end == std::string_view::npos ? input.size() : end;
        reply.contentType = std::string(input.substr(head.size(), stop - head.size()));
        reply.headers.emplace_back("Content-Type", reply.contentType);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    }
    reply.body = std::string(input);
    return reply;
}

// Puts the input in place as the file a reader opens. Plain system calls:
// Qt's buffered file costs more than the reader under test. A new file each
// time: ext4 flushes a file that is truncated and written again when it is
// closed, which on a busy disk cost more than everything else.
inline bool writeFile(const QString& path, const char* data, std::size_t size)
{
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && written;
}

} // namespace FuzzInput
