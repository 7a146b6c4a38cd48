// The item page read in one pass (HtmlDocument::firstAttributes) against the
// same page parsed whole and asked by XPath (fromReply, select): for every
// input, the same answers or the same failure. Any difference aborts.
#include "FuzzInput.h"
#include "shop/HtmlDocument.h"
#include "shop/ShopError.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// The item page's two queries, and some that reach the parser's own
// elements: implied paragraphs and html elements, a misplaced <html>, a
// valueless attribute.
const std::vector<HtmlDocument::FirstAttribute> QUERIES = {
    {"div", "class", "follow J-follow-shop", "data-vid"},
    {"a", "clstag", "shangpin|keycount|product|mbNav-3", "href"},
    {"p", "class", "c", "id"},
    {"html", "lang", "zh", "class"},
    {"div", "checked", "checked", "id"},
};

std::string xpathOf(const HtmlDocument::FirstAttribute& query)
{
    return "//" + query.element + "[@" + query.attribute + "=\"" + query.value + "\"]/@" + query.wanted;
}

struct Outcome
{
    std::vector<std::optional<std::string>> answers;
    std::optional<std::string> failure;

    bool operator==(const Outcome&) const = default;
};

Outcome byXPath(const HttpReply& reply)
{
    Outcome outcome;
    try {
        const auto page = HtmlDocument::fromReply(reply);
        for (const auto& query : QUERIES) {
            const auto values = page->select(xpathOf(query));
            outcome.answers.push_back(values.empty() ? std::nullopt : std::optional(values.front()));
        }
    } catch (const ShopError& e) {
        outcome.answers.clear();
        outcome.failure = e.what();
    }
    return outcome;
}

Outcome inOnePass(const HttpReply& reply)
{
    Outcome outcome;
    try {
        outcome.answers = HtmlDocument::firstAttributes(reply, QUERIES);
    } catch (const ShopError& e) {
        outcome.failure = e.what();
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HttpReply reply = FuzzInput::reply(data, size);
    if (!(byXPath(reply) == inOnePass(reply)))
        std::abort();
    return 0;
}
