// The item page: category and vendor IDs of a SKU.
#include "Session.h"

#include "ShopError.h"

ItemDetails Session::getItemDetail(const std::string&)
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

void Session::fetchItemDetail(const std::string&)
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}
