// The scan-status reply of the QR login (JSONP): Session::readTicketStatus.
#include "FuzzInput.h"
#include "shop/Session.h"
#include "shop/ShopError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const TicketResult result = Session::readTicketStatus(FuzzInput::reply(data, size));
        (void)result.hasTicket();
    } catch (const ShopError&) {
    }
    return 0;
}
