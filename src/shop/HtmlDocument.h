#pragma once

#include "HttpMessage.h"

#include <memory>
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

private:
    struct DocDeleter
    {
        void operator()(xmlDoc* doc) const;
    };
    std::unique_ptr<xmlDoc, DocDeleter> doc_;
};
