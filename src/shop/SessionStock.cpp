// The stock query.
#include "Session.h"

#include "ShopError.h"

bool Session::getItemStock(const std::string&, int, const std::string&)
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}
