#include "net/TextCodec.h"

#include <cerrno>
#include <iconv.h>
#include <memory>

namespace {

bool isUtf8Name(const std::string& charset)
{
    return charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "UTF-8";
}

struct IconvCloser
{
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

} // namespace

namespace TextCodec {

std::string toUtf8(const std::string& bytes, const std::string& charset)
{
    if (isUtf8Name(charset) || bytes.empty())
        return bytes;
    iconv_t raw = iconv_open("UTF-8", charset.c_str());
    if (raw == reinterpret_cast<iconv_t>(-1))
        return bytes;
    std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> cd(raw);

    // Room for the usual case (two bytes of GBK are three of UTF-8); a page
    // that needs more grows it. Room for the worst case, four times the
    // page, was written over whole and kept through the page's parse.
    std::string out;
    out.resize(bytes.size() + bytes.size() / 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        if (iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            const size_t used = outPtr - out.data();
            out.resize(out.size() * 2);
            outPtr = out.data() + used;
            outLeft = out.size() - used;
            continue;
        }
        // An invalid or cut-off sequence: put U+FFFD in its place and go on.
        if (outLeft < 3) {
            const size_t used = outPtr - out.data();
            out.resize(out.size() * 2);
            outPtr = out.data() + used;
            outLeft = out.size() - used;
        }
        *outPtr++ = '\xEF';
        *outPtr++ = '\xBF';
        *outPtr++ = '\xBD';
        outLeft -= 3;
        ++in;
        --inLeft;
    }
    out.resize(outPtr - out.data());
    return out;
}

} // namespace TextCodec
