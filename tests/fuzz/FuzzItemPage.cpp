// The item page: charset decoding, libxml2's HTML parser, both XPaths and the
// category link's trimming, as Session::readItemPage does them.
#include "FuzzInput.h"
#include "shop/Session.h"
#include "shop/ShopError.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const ItemDetails details = Session::readItemPage(FuzzInput::reply(data, size));
        // The purchase sends both as query fields: an empty one must have failed here.
        if (details.catId.empty() || details.venderId.empty())
            std::abort();
        FormFields query;
        query.add("cat", details.catId).add("venderId", details.venderId).encode();
    } catch (const ShopError&) {
    }
    return 0;
}
