#pragma once

#include <string>

// What the item page tells about a SKU, both texts exactly as the page has them.
struct ItemDetails
{
    std::string catId;
    std::string venderId;

    bool operator==(const ItemDetails&) const = default;
};
