// The cart API's replies: the test for the login page in their place, the walk
// of the uncheck-all reply for the SKU's line (with its reader of integers of
// any size) and the add/change reply.
#include "FuzzInput.h"
#include "shop/Session.h"
#include "shop/ShopError.h"

namespace {

// A SKU as the shop has them, and one longer than any 64-bit integer.
const std::string SKUS[] = {"100012043978", "123456789012345678901234567890"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HttpReply reply = FuzzInput::reply(data, size);
    Session::isLoginPage(reply);
    for (const auto& sku : SKUS) {
        try {
            Session::readUncheckReply(reply, sku);
        } catch (const ShopError&) {
        }
    }
    try {
        Session::readCartCallReply(reply);
    } catch (const ShopError&) {
    }
    return 0;
}
