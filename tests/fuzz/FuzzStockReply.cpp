// The stock service's JSONP reply, decoded and read as getItemStock does.
#include "FuzzInput.h"
#include "shop/Session.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = FuzzInput::reply(data, size).text();
    try {
        Session::readStockReply(text);
    } catch (const std::exception&) {
        // getItemStock turns every failure of the reader into its own text.
    }
    return 0;
}
