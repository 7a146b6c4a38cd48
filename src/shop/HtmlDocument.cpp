/*
 * Parses the bytes of a page into a libxml2 tree and answers XPath queries on it with plain
 * strings. fromReply() settles which charset the parser is told, the constructor parses once, and
 * select() evaluates each expression against the tree the object keeps. What libxml2 allocates is
 * held by smart pointers with matching deleters, so it is freed when an exception is thrown too.
 */
#include "HtmlDocument.h"

#include "ShopError.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <climits>

namespace {

struct XPathContextDeleter
{
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectDeleter
{
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
struct XmlCharDeleter
{
    void operator()(xmlChar* text) const { xmlFree(text); }
};

void ignoreMessage(void*, const char*, ...) {}

// libxml2 reports what it recovers from on stderr, even with NOERROR; the
// program writes nothing to the console. The handlers are per thread.
void silenceParserMessages()
{
    xmlSetGenericErrorFunc(nullptr, ignoreMessage);
    xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
}

} // namespace

std::unique_ptr<HtmlDocument> HtmlDocument::fromReply(const HttpReply& reply)
{
    if (reply.charset().empty())
        return std::make_unique<HtmlDocument>(reply.body, std::string());
    return std::make_unique<HtmlDocument>(reply.text(), "utf-8");
}

void HtmlDocument::DocDeleter::operator()(xmlDoc* doc) const
{
    xmlFreeDoc(doc);
}

HtmlDocument::HtmlDocument(const std::string& bytes, const std::string& charset)
{
    // htmlReadMemory takes its length as an int, so a larger size would not survive the cast
    // below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        throw ShopError(ShopError::Kind::Parse, "页面过大");
    silenceParserMessages();
    // RECOVER keeps a tree for broken markup, and NONET stops the parser from fetching anything
    // over the network.
    doc_.reset(htmlReadMemory(
        bytes.data(), static_cast<int>(bytes.size()), nullptr, charset.empty() ? nullptr : charset.c_str(),
        HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
    if (!doc_)
        throw ShopError(ShopError::Kind::Parse, "无法解析页面");
}

HtmlDocument::~HtmlDocument() = default;

std::vector<std::string> HtmlDocument::select(const std::string& xpath) const
{
    std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(xmlXPathNewContext(doc_.get()));
    if (!context)
        throw ShopError(ShopError::Kind::Parse, "无法查询页面");
    std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context.get()));
    if (!result)
        throw ShopError(ShopError::Kind::Parse, "无效的 XPath: " + xpath);

    std::vector<std::string> values;
    // Null for an expression that yields a number, string or boolean, such as count(//a), which
    // therefore gives an empty list.
    const xmlNodeSet* nodes = result->nodesetval;
    if (!nodes)
        return values;
    for (int i = 0; i < nodes->nodeNr; ++i) {
        std::unique_ptr<xmlChar, XmlCharDeleter> text(xmlNodeGetContent(nodes->nodeTab[i]));
        // A node without content still adds an empty string, so the result has one entry per
        // selected node.
        values.emplace_back(text ? reinterpret_cast<const char*>(text.get()) : "");
    }
    return values;
}
