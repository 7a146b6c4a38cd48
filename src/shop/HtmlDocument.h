#pragma once

#include "net/HttpMessage.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _xmlDoc xmlDoc;

// A shop page parsed leniently by libxml2's HTML parser, queried by XPath.
class HtmlDocument
{
public:
    // `charset` is what the reply declares; empty lets the page's own <meta> decide.
    // Throws ShopError (Parse) when no document results, as for an empty body.
    HtmlDocument(const std::string& bytes, const std::string& charset);

    // A page as the shop sent it. A charset the reply declares is decoded
    // before parsing, where a byte that does not decode costs one replacement
    // character: libxml2's own conversion would end the page at that byte.
    static std::unique_ptr<HtmlDocument> fromReply(const HttpReply& reply);
    ~HtmlDocument();

    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // The string values of every node the XPath selects, in document order.
    std::vector<std::string> select(const std::string& xpath) const;

    // What `//element[@attribute="value"]/@wanted` selects first, if anything.
    struct FirstAttribute
    {
        std::string element;
        std::string attribute;
        std::string value;
        std::string wanted;
    };
    // Each query's answer on the page fromReply would give, read from the same
    // bytes by the same parser in one pass, without keeping the page: only
    // the elements still open and what the parser itself looks back at stay.
    // Throws as fromReply does.
    static std::vector<std::optional<std::string>>
    firstAttributes(const HttpReply& reply, const std::vector<FirstAttribute>& queries);

private:
    struct DocDeleter
    {
        void operator()(xmlDoc* doc) const;
    };
    std::unique_ptr<xmlDoc, DocDeleter> doc_;
};
