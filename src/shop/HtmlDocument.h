#pragma once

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
