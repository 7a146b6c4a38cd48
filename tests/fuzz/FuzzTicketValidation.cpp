// The ticket validation reply of the QR login (plain JSON): Session::readTicketValidation.
#include "FuzzInput.h"
#include "shop/Session.h"
#include "shop/ShopError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        Session::readTicketValidation(FuzzInput::reply(data, size));
    } catch (const ShopError&) {
    }
    return 0;
}
