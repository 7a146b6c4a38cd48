#include "shop/HtmlDocument.h"

#include "shop/ShopError.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <climits>
#include <cstring>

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

constexpr int PARSE_OPTIONS =
    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;

void ignoreMessage(void*, const char*, ...) {}

// libxml2 reports what it recovers from on stderr, even with NOERROR; the
// program writes nothing to the console. The handlers are per thread.
void silenceParserMessages()
{
    xmlSetGenericErrorFunc(nullptr, ignoreMessage);
    xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
}

void checkSize(const std::string& bytes)
{
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        throw ShopError(ShopError::Kind::Parse, "页面过大");
}

struct ParserContextDeleter
{
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// The string value XPath gives a node, as select() reads it.
std::string stringValue(xmlNode* node)
{
    std::unique_ptr<xmlChar, XmlCharDeleter> text(xmlNodeGetContent(node));
    return text ? reinterpret_cast<const char*>(text.get()) : "";
}

bool named(const xmlChar* name, const std::string& wanted)
{
    return xmlStrEqual(name, reinterpret_cast<const xmlChar*>(wanted.c_str()));
}

// The attributes XPath's name test `@name` selects: those without a prefix.
bool selectedAttribute(const xmlAttr* attribute, const std::string& name)
{
    return named(attribute->name, name) && (!attribute->ns || !attribute->ns->prefix);
}

// The queries' answers gathered while libxml2 builds the page, start tag by
// start tag: elements come in document order, so the first match is XPath's
// first. The tree is built by libxml2's own code, so every element and value
// is the one the whole document would hold; it is only cut back as elements end.
struct PageScan
{
    const std::vector<HtmlDocument::FirstAttribute>& queries;
    std::vector<std::optional<std::string>> answers;
    startElementSAXFunc buildStart = nullptr;
    endElementSAXFunc buildEnd = nullptr;

    explicit PageScan(const std::vector<HtmlDocument::FirstAttribute>& queries)
        : queries(queries), answers(queries.size())
    {
    }

    static PageScan& of(void* context)
    {
        return *static_cast<PageScan*>(static_cast<xmlParserCtxt*>(context)->_private);
    }

    void look(xmlNode* element)
    {
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (!answers[i])
                answers[i] = answerIn(element, queries[i]);
        }
    }

    static std::optional<std::string> answerIn(xmlNode* element, const HtmlDocument::FirstAttribute& query)
    {
        // The name test `element`: no namespace.
        if (element->type != XML_ELEMENT_NODE || element->ns || !named(element->name, query.element))
            return std::nullopt;
        bool matches = false;
        for (xmlAttr* attribute = element->properties; attribute && !matches; attribute = attribute->next)
            matches = selectedAttribute(attribute, query.attribute) &&
                      stringValue(reinterpret_cast<xmlNode*>(attribute)) == query.value;
        if (!matches)
            return std::nullopt;
        for (xmlAttr* attribute = element->properties; attribute; attribute = attribute->next) {
            if (selectedAttribute(attribute, query.wanted))
                return stringValue(reinterpret_cast<xmlNode*>(attribute));
        }
        return std::nullopt;
    }

    static void startElement(void* context, const xmlChar* name, const xmlChar** attributes)
    {
        auto* parser = static_cast<xmlParserCtxt*>(context);
        const int open = parser->nodeNr;
        PageScan& scan = of(context);
        scan.buildStart(context, name, attributes);
        // Not pushed: libxml2 dropped the element (too deep, or out of memory).
        if (parser->nodeNr > open)
            scan.look(parser->node);
    }

    // An element inside another is read once more after its end, and only
    // as its parent's last child: the parser looks at that child when it
    // decides whether blank text is kept. Its content and what came before
    // it go.
    static void endElement(void* context, const xmlChar* name)
    {
        xmlNode* ended = static_cast<xmlParserCtxt*>(context)->node;
        of(context).buildEnd(context, name);
        if (!ended || !ended->parent || ended->parent->type != XML_ELEMENT_NODE)
            return;
        xmlFreeNodeList(ended->children);
        ended->children = nullptr;
        ended->last = nullptr;
        while (xmlNode* before = ended->prev) {
            xmlUnlinkNode(before);
            xmlFreeNode(before);
        }
    }
};

// htmlReadMemory, step for step (libxml2 2.9), with the tree builder's start
// and end of an element wrapped: the same context, options and decoding.
std::vector<std::optional<std::string>> scanPage(const std::string& bytes, const char* charset,
                                                 const std::vector<HtmlDocument::FirstAttribute>& queries)
{
    checkSize(bytes);
    silenceParserMessages();
    xmlInitParser();
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter> parser(
        xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
    if (!parser || !parser->sax)
        throw ShopError(ShopError::Kind::Parse, "无法解析页面");
    htmlDefaultSAXHandlerInit();
    std::memcpy(parser->sax, &htmlDefaultSAXHandler, sizeof(xmlSAXHandlerV1));

    PageScan scan(queries);
    scan.buildStart = parser->sax->startElement;
    scan.buildEnd = parser->sax->endElement;
    parser->sax->startElement = PageScan::startElement;
    parser->sax->endElement = PageScan::endElement;
    parser->_private = &scan;

    htmlCtxtUseOptions(parser.get(), PARSE_OPTIONS);
    parser->html = 1;
    if (charset) {
        if (xmlCharEncodingHandler* handler = xmlFindCharEncodingHandler(charset)) {
            xmlSwitchToEncoding(parser.get(), handler);
            if (parser->input->encoding)
                xmlFree(const_cast<xmlChar*>(parser->input->encoding));
            parser->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(charset));
        }
    }
    htmlParseDocument(parser.get());
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(parser->myDoc, [](xmlDoc* d) { xmlFreeDoc(d); });
    parser->myDoc = nullptr;
    if (parser->dictNames && doc && doc->dict == parser->dict)
        parser->dict = nullptr;
    parser.reset();
    if (!doc)
        throw ShopError(ShopError::Kind::Parse, "无法解析页面");
    return std::move(scan.answers);
}

} // namespace

std::vector<std::optional<std::string>>
HtmlDocument::firstAttributes(const HttpReply& reply, const std::vector<FirstAttribute>& queries)
{
    // The bytes and charset fromReply hands libxml2.
    if (reply.charset().empty())
        return scanPage(reply.body, nullptr, queries);
    return scanPage(reply.text(), "utf-8", queries);
}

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
    checkSize(bytes);
    silenceParserMessages();
    doc_.reset(htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr,
                              charset.empty() ? nullptr : charset.c_str(), PARSE_OPTIONS));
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
