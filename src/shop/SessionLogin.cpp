// QR-code login: the QR image, the scan-status poll and the ticket validation.
#include "Session.h"

#include "ShopError.h"

std::optional<std::string> Session::getQRcode()
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

TicketResult Session::getQRcodeTicket()
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

bool Session::validateQRcodeTicket(const std::string&)
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}
