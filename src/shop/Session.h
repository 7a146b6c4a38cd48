#pragma once

#include "net/DnsWarmup.h"
#include "net/HttpMessage.h"
#include "net/HttpSession.h"
#include "net/NetworkOptions.h"
#include "net/TransferError.h"
#include "shop/ItemDetails.h"
#include "shop/ShopClockOffset.h"
#include "shop/ShopError.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Clock;
class HtmlDocument;
class ShopError;

inline constexpr int DEFAULT_TIMEOUT = 10;
inline constexpr const char* DEFAULT_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/66.0.3359.181 Safari/537.36";

// Outside facts a Session depends on. The program leaves every one at its
// default; tests put their own in place.
struct SessionEnvironment
{
    QString programDir;            // empty: the directory of the running executable
    NetworkOptions network;        // empty: the shop's real addresses, the system's roots
    Clock* clock = nullptr;        // null: the system clock
    int timeout = DEFAULT_TIMEOUT; // seconds; the requests that have a time-out wait this long
};

// The outcome of one scan-status poll: false (status not 200), no value
// (the code is not yet 200), or the ticket the shop handed out.
struct TicketResult
{
    enum class Kind
    {
        False,
        None,
        Ticket
    };
    Kind kind = Kind::None;
    std::string ticket;

    bool hasTicket() const { return kind == Kind::Ticket && !ticket.empty(); }
};

// What a stock reply asked of the next query: the shop limits how often it is
// asked, by status 429 ("too many requests") or by a Retry-After header.
struct StockPace
{
    bool tooManyRequests = false;
    std::optional<std::chrono::seconds> retryAfter; // how long the reply asked to wait
    bool slowDown() const { return tooManyRequests || retryAfter.has_value(); }
};

// What a test of the login found: the shop accepts it, sends it to its login
// page, or gave no answer that tells (no connection, an error page).
enum class LoginCheck
{
    Valid,
    Expired,
    Unknown,
};

// What the status line says when the shop has let the login expire.
inline constexpr const char* LOGIN_EXPIRED = "登录已失效，请点击结束后重新扫码登录";

// The program's one client of the shop. Its operations block the calling
// thread; unexpected outcomes throw ShopError with the text for the status line.
class Session
{
public:
    explicit Session(SessionEnvironment environment = {});
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Cookie file and login test.
    void saveCookies();
    void loadCookies();
    static nlohmann::json parseJson(const std::string& text);
    static bool respStatus(const HttpReply& reply);

    // The login test again, for a purchase that watches its login: unlike the
    // one at construction it never replaces the HTTP session, which other
    // threads may be using. A login found expired lowers the login flag,
    // unless a QR login was validated meanwhile: the reply then speaks of the
    // login before the scan.
    LoginCheck checkLogin();

    // QR-code login.
    std::optional<std::string> getQRcode();
    TicketResult getQRcodeTicket();
    bool validateQRcodeTicket(const std::string& ticket);

    // Item page and stock.
    ItemDetails getItemDetail(const std::string& skuId);
    void fetchItemDetail(const std::string& skuId);
    // `pace`, when given, learns what the reply asked of the next query, also
    // when its body then fails to read.
    bool getItemStock(const std::string& skuId, int num, const std::string& areaId,
                      StockPace* pace = nullptr);
    // The seconds a Retry-After value asks for (delta-seconds, or an HTTP date
    // against the reply's own Date, else against `nowMs`); none when it reads as neither.
    static std::optional<std::chrono::seconds> readRetryAfter(const HttpReply& reply, std::int64_t nowMs);

    // Cart.
    HttpReply uncheckCartAll();
    bool addCartSku(const std::string& skuId, int skuNum);
    bool changeCartSkuCount(const std::string& skuId, const std::string& skuUid, int skuNum,
                            const std::string& areaId);
    bool prepareCart(const std::string& skuId, int skuNum, const std::string& areaId);

    // Checkout and order. `refused` hears of every refused attempt, with its
    // number and the shop's reason as the run record may keep it.
    using RefusalListener = std::function<void(int attempt, const std::string& reason)>;
    // A fixed name, "Witch" included: callers and notes know it spelled so. Do not correct it.
    bool submitOrderWitchTry(int retry = 3, double interval = 4, const RefusalListener& refused = {});
    void getCheckoutPage();
    bool submitOrder();
    void _saveInvoice();

    // The payment password, guarded by the session's mutex.
    void setPassword(const std::optional<std::string>& password);
    std::optional<std::string> passwordCopy() const;

    // The item details held for a SKU, if any.
    std::optional<ItemDetails> itemDetail(const std::string& skuId) const;

    // For shutting down: ends requests in flight, fails later ones, and wakes
    // sleepers of the session's clock for good.
    void abort();

    // The readers of the shop's replies, each called by the operation named in
    // its comment once the reply is in. Apart from the request so that every
    // byte the shop can send reaches them in the fuzz targets (tests/fuzz).
    static TicketResult readTicketStatus(const HttpReply& reply); // getQRcodeTicket
    static bool readTicketValidation(const HttpReply& reply);     // validateQRcodeTicket
    static ItemDetails readItemPage(const HttpReply& reply);      // getItemDetail
    static bool readStockReply(const std::string& replyText);     // getItemStock
    // prepareCart: the skuUuid of the SKU's cart line; none: the SKU is to be added.
    static std::optional<std::string> readUncheckReply(const HttpReply& reply, const std::string& skuId);
    static bool readCartCallReply(const HttpReply& reply); // addCartSku, changeCartSkuCount
    void readCheckoutPage(const HttpReply& reply);         // getCheckoutPage
    // The shop's login page, where it sends a request whose login it no longer
    // accepts: by a redirect to the passport host, or served in the reply's place.
    static bool isLoginPage(const HttpReply& reply);
    // The two halves of it: the reply's final address, and a page already read.
    static bool cameFromLoginAddress(const HttpReply& reply);
    static bool isLoginDocument(const HtmlDocument& page);
    // The login is gone: the next Start logs in by QR code again. Returns the
    // failure that says so.
    ShopError loginExpired();
    // A refused submission's reason from its reply, with nothing of the
    // password or the login's cookies in it, no control character, and cut to
    // a record line's length.
    std::string refusalReason(const nlohmann::json& result) const;
    // The text with the payment password (in every form it is sent or may be
    // echoed in) and the values of the jar's cookies masked (SecretScrubber),
    // as they are at the call. Safe to call from any thread, also while a
    // request is in flight.
    std::string withoutSecrets(const std::string& text) const;

    // Held by a purchase for each polling pass: two purchases on one session
    // would share the one cart.
    std::mutex purchaseMutex;

    // Orders this session placed, or may have placed (a submission whose reply
    // never came), counted so that a purchase started before one of them can
    // tell that it must not order again.
    int ordersSubmitted() const { return ordersSubmitted_; }
    // Whether the latest of them is one whose outcome is unknown.
    bool lastOrderUncertain() const { return lastOrderUncertain_; }

    Clock& clock() const { return clock_; }
    // The shop's clock against the session's, from the replies so far.
    const ShopClockOffset& shopClock() const { return shopClock_; }
    QString programDir() const { return programDir_; }
    QString cookieFilePath() const;

    std::string userAgent;
    HeaderList headers;
    int timeout;
    std::string username;
    std::atomic<bool> isLogin{false};
    std::unique_ptr<HttpSession> sess;

    // The checkout values: absent until the first good read of the checkout page.
    std::optional<std::vector<std::string>> eid;
    std::optional<std::vector<std::string>> fp;
    std::optional<std::vector<std::string>> risk_control;
    std::optional<std::vector<std::string>> track_id;

    // Looks the stock, cart and checkout hosts up and opens a connection to
    // each, in the background, where that is not done yet; sends nothing.
    // Returns at once.
    void prepareOrderHosts();
    // Closes the connections kept open for the stock query and the order, for
    // a purchase that ended.
    void closeOrderHosts();
    // The connection kept open for the stock query (for tests).
    ReadyConnections* stockConnections() { return outside_.readyConnections(); }

    // A request in the session (its cookies sent and kept); a failure comes as
    // a ShopError in the words of the status line.
    HttpReply send(const HttpRequest& request);
    // The status line's words for a request that got no whole reply.
    static ShopError failureOf(const HttpRequest& request, const TransferError& error);

private:
    bool _validateCookies();
    // The order list request of the login test, redirects not followed.
    HttpRequest loginTestRequest() const;
    std::unique_ptr<HttpSession> newHttpSession() const;
    void noteOrderSubmitted(bool uncertain);
    HttpReply performOutside(const HttpRequest& request);
    // Through the session's client.
    HttpReply performInSession(const HttpRequest& request);

    SessionEnvironment environment_;
    std::unique_ptr<Clock> ownClock_; // the system clock, when no other is given
    Clock& clock_;
    QString programDir_;
    HttpClient outside_;   // requests outside the session: no cookies sent or kept
    DnsWarmup orderHosts_; // the stock, cart and checkout hosts, looked up while a purchase waits or polls
    ShopClockOffset shopClock_;

    // Counts each ticket validation as it begins and again as it ends: a login
    // test whose request and reply straddle one says nothing of the login now.
    std::atomic<unsigned> ticketValidations_{0};

    mutable std::mutex mutex_; // guards password_ and itemDetails_
    std::optional<std::string> password_;
    std::map<std::string, ItemDetails> itemDetails_;

    // What one read of the checkout page found: the values (now kept), the
    // login page in the page's place, or nothing (the last good read stands).
    enum class CheckoutPageRead
    {
        Read,
        LoginPage,
        Unread
    };
    // A submission the shop answered: placed, or refused for `refusal` (a record line).
    struct Submission
    {
        bool placed = false;
        std::string refusal;
    };
    CheckoutPageRead fetchCheckoutPage();
    CheckoutPageRead readCheckoutReply(const HttpReply& reply);
    // `checkoutMetLoginPage`: a read of these attempts met the login page,
    // which then names why the values are absent.
    Submission submitOnce(bool checkoutMetLoginPage);
    Submission readSubmissionReply(const HttpReply& reply);
    // One attempt of the retry loop: the submission, counted when it placed or
    // may have placed an order, and heard of when it ends the attempts.
    Submission submitAttempt(int attempt, bool checkoutMetLoginPage, const RefusalListener& refused);

    // What getCheckoutPage leaves for submitOrder when a caller calls them one
    // by one: whether a read since the last run of attempts began met the login page.
    bool checkoutMetLoginPage_ = false;

    std::atomic<int> ordersSubmitted_{0};
    std::atomic<bool> lastOrderUncertain_{false};
};
