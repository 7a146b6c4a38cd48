#pragma once

#include <stdexcept>
#include <string>

// The one failure type of the shop client, and of the window that drives it.
// Its message is the text that ends up on the status line, so it is always
// short, readable and UTF-8.
class ShopError : public std::runtime_error
{
public:
    enum class Kind
    {
        Network, // the request could not be completed
        Timeout, // the request's own time-out passed
        Parse,   // a reply that cannot be read
        Shop,    // the shop answered, but not as the flow needs
        File,    // a file of the program could not be read or written
        // A request that must not go twice may have reached the shop, but no
        // reply came: whether it took effect is not known.
        OutcomeUnknown,
        // The shop answered with its login page: the login it had let us keep is gone.
        LoginExpired,
        // What the user typed cannot be used; nothing was asked of the shop.
        Input,
    };

    ShopError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};
