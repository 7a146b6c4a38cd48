// Cart preparation: uncheck every line, then add the item or set its count.
#include "Session.h"

#include "ShopError.h"

HttpReply Session::uncheckCartAll()
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

bool Session::addCartSku(const std::string&, int)
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

bool Session::changeCartSkuCount(const std::string&, const std::string&, int, const std::string&)
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

bool Session::prepareCart(const std::string&, int, const std::string&)
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}
