// Checkout page, order submission with retries, and the invoice switch.
#include "Session.h"

#include "ShopError.h"

bool Session::submitOrderWitchTry(int, double)
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

void Session::getCheckoutPage()
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

bool Session::submitOrder()
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}

void Session::_saveInvoice()
{
    throw ShopError(ShopError::Kind::Shop, "not built yet");
}
