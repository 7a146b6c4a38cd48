#pragma once

#include "practice/FakeShop.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The shop's cart API (api.m.jd.com /api) and checkout (trade.jd.com) on a
// FakeShop. The cart really holds lines: the uncheck-all call unchecks them and
// reports them, grouped by seller, the add call adds or tops up a line, the
// change call sets a line's count and checks it. The checkout page is built from
// the cart's checked lines, and a placed order takes them out of the cart.
// Every request needs the login cookie (loginCookieLine) in the session's jar.
class FakeShopCart
{
public:
    struct Line
    {
        std::string vendorId;
        std::string idJson; // the item's Id as the shop writes it: 100 or "100"
        std::string skuUuid;
        int num = 1;
        bool checked = true;

        std::string sku() const; // the Id as text: 100 and "100" both give 100
    };

    struct Order
    {
        long long orderId = 0;
        std::vector<Line> lines;
        std::optional<std::string> payPassword; // decoded, as the shop checked it
    };

    // The hidden inputs of the checkout page, each written once per value.
    struct CheckoutInputs
    {
        std::vector<std::string> eid{"eid-A1"};
        std::vector<std::string> fp{"fp-B2"};
        std::vector<std::string> riskControl{"rc-C3"};
        std::vector<std::string> trackId{"track-D4"};
    };

    static constexpr const char* API_HOST = "api.m.jd.com";
    static constexpr const char* TRADE_HOST = "trade.jd.com";
    static constexpr const char* CHECKOUT_PATH = "/shopping/order/getOrderInfo.action";
    static constexpr const char* SUBMIT_PATH = "/shopping/order/submitOrder.action";
    static constexpr const char* INVOICE_PATH = "/shopping/dynamic/invoice/saveInvoice.action";

    // How the shop answers a cart or trade request whose login it does not
    // accept: a redirect to the passport host's login page, or that page
    // itself in the reply's place.
    enum class LoginAnswer
    {
        Redirect,
        Page,
    };
    static constexpr const char* PASSPORT_HOST = "passport.jd.com";
    static constexpr const char* LOGIN_PAGE_PATH = "/new/login.aspx";

    explicit FakeShopCart(FakeShop& shop);

    // The passport host's login page, as the shop serves it.
    static std::string loginPage();

    // The login cookie as a cookie jar line, for Session::sess->jar().addLines.
    static std::string loginCookieLine();
    // Also takes the logins this check accepts (by the "thor" value), such as
    // those a fake QR login handed out.
    void acceptLogins(std::function<bool(const std::string& thor)> accepted);
    // From now on neither the built-in login nor any that came with a request
    // so far is accepted, as when the shop lets them expire; a login handed
    // out later (a new QR login) is.
    void expireLogins(LoginAnswer answer = LoginAnswer::Redirect);
    // How a request without an accepted login is answered (a redirect unless set).
    void answerLoggedOutWith(LoginAnswer answer);

    // Cart content, reported in the order added.
    void addLine(const std::string& vendorId, const std::string& idJson, const std::string& skuUuid,
                 int num = 1, bool checked = true);
    // An entry of a seller's `sorted` written exactly as given, whatever its shape.
    void addRawEntry(const std::string& vendorId, const std::string& entryJson);
    // What the uncheck-all reply says for `cartInfo` when the cart is empty: null unless set.
    void setEmptyCartInfo(const std::string& json);
    std::vector<Line> lines() const;
    std::optional<Line> lineBySku(const std::string& sku) const;

    // The checkout page's inputs (one of each by default; empty lists leave an input out).
    void setCheckoutInputs(CheckoutInputs inputs);
    // The checkout page as large as the shop's own (its scripts and markup
    // ahead of the order form), sent in chunks of `chunkBytes`; 0: whole.
    void setCheckoutPageSize(std::size_t bytes, std::size_t chunkBytes = 0);
    // The order submission refuses with these JSON replies, one per submission, before it places an order.
    void refuseSubmissions(const std::vector<std::string>& replies);
    // The shop refuses with resultCode 0 until the invoice form has been posted.
    void requireInvoiceSwitch();
    // The shop refuses an order without this payment password.
    void requirePayPassword(const std::string& password);

    // A reply given instead of the shop's own to the next request of that kind;
    // `what` is a cart function ID or a trade host path.
    void answerNext(const std::string& what, ShopResponse response);
    // Closes the connection without an answer, for the next request of that kind and
    // for the one retry that libcurl makes on a fresh connection when a reused one drops.
    void dropNext(const std::string& what);

    // Called as each submission arrives, before the shop looks at it: a test
    // holds the order attempt in flight there.
    void onSubmission(std::function<void()> hook);
    // Does what the next request of that kind asks (places the order, adds to
    // the cart), then loses its reply, or part of it, as `fault` says.
    void loseReplyNext(const std::string& what, WireFault fault);

    std::vector<Order> orders() const;
    bool invoiceSwitched() const;

private:
    struct Entry
    {
        Line line;
        std::string raw; // set for an entry written as given; it is no line of the cart
    };

    ShopResponse cartApi(const ShopRequest& request);
    ShopResponse checkoutPage(const ShopRequest& request);
    ShopResponse submitOrder(const ShopRequest& request);
    ShopResponse saveInvoice(const ShopRequest& request);

    ShopResponse uncheckAll();
    ShopResponse addSku(const std::string& sku, int num);
    ShopResponse changeSkuNum(const std::string& sku, const std::string& skuUuid, int num);
    std::string cartInfoJson() const;
    std::optional<std::string> formMismatch(const ShopRequest& request) const;
    std::optional<ShopResponse> takeAnswer(const std::string& what);
    ShopResponse withLostReply(const std::string& what, ShopResponse response);

    bool loggedIn(const ShopRequest& request) const;
    // The answer to a request without an accepted login, back to `request`'s own address.
    ShopResponse loginRequired(const ShopRequest& request) const;

    FakeShop& shop_;
    std::function<bool(const std::string&)> acceptedLogins_;
    std::vector<std::string> expiredLogins_; // thor values the shop no longer accepts
    bool builtInLoginExpired_ = false;
    LoginAnswer loggedOutAnswer_ = LoginAnswer::Redirect;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::string emptyCartInfo_ = "null";
    int nextUuid_ = 1;
    CheckoutInputs inputs_;
    std::size_t checkoutPageBytes_ = 0;
    std::size_t checkoutChunkBytes_ = 0;
    std::deque<std::string> refusals_;
    bool invoiceRequired_ = false;
    bool invoiceSwitched_ = false;
    std::optional<std::string> payPassword_;
    std::map<std::string, std::deque<ShopResponse>> answers_;
    std::map<std::string, std::deque<WireFault>> lostReplies_;
    std::vector<Order> orders_;
    std::function<void()> submissionHook_; // set before the shop serves, never changed after
};
