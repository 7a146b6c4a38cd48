#include "shop/ShopError.h"
#include "support/ShopRoad.h"

#include <QDirIterator>
#include <QtTest>

using Fields = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;
// Whole shop replies and lists of names are used as data columns here, and Qt Test can only store
// types registered this way.
Q_DECLARE_METATYPE(ShopResponse)
Q_DECLARE_METATYPE(Names)

namespace {

constexpr const char* PASSWORD = "S3cr3t-pw";
constexpr const char* PASSWORD_ENCODED = "u3Su33u3cu3ru33u3tu3-u3pu3w";

// The trade host's requests in order, by short name: page, submit, invoice.
Names trailOf(const ShopRoad& road)
{
    Names names;
    for (const auto& request : road.shop.requests()) {
        if (request.path == FakeShopCart::CHECKOUT_PATH)
            names.push_back("page");
        else if (request.path == FakeShopCart::SUBMIT_PATH)
            names.push_back("submit");
        else if (request.path == FakeShopCart::INVOICE_PATH)
            names.push_back("invoice");
        else
            names.push_back(request.host + request.path);
    }
    return names;
}

// How many requests the shop had seen at each sleep of the road's clock, counted from now on.
void countRequestsAtSleeps(ShopRoad& road, std::vector<std::size_t>& counts)
{
    road.clock.onSleep([&road, &counts](int, double) { counts.push_back(road.shop.requests().size()); });
}

ShopResponse reply(int status, const std::string& contentType, const std::string& body)
{
    ShopResponse response = ShopResponse::text(body, contentType);
    response.status = status;
    return response;
}

// Represents a dropped connection as a response, so that one data column can hold both ordinary
// replies and hang-ups. answerNext below reads the flag and calls dropNext instead of queueing a
// reply.
ShopResponse hangUp()
{
    ShopResponse response;
    response.hangUp = true;
    return response;
}

void answerNext(FakeShopCart& cart, const std::string& what, const ShopResponse& response)
{
    if (response.hangUp)
        cart.dropNext(what);
    else
        cart.answerNext(what, response);
}

// The code decides what the session does next: 60017 leads straight to the pause, while 0 would
// add an invoice call and change the expected trail.
std::string refusalJson(int resultCode)
{
    return R"({"success":false,"resultCode":)" + std::to_string(resultCode) +
           R"(,"message":"很遗憾没有抢到"})";
}

// The submission's fields with the page's default inputs.
Fields fullForm(const std::optional<std::string>& payPassword)
{
    // The order is part of the expectation. submitOrderParam.trackID and submitOrderParam.trackId
    // are two separate fields that differ only in case: the first is sent even when the page has
    // no inputs, the second comes from the page, as do riskControl, eid and fp.
    Fields fields = {
        {"overseaPurchaseCookies", ""},
        {"vendorRemarks", "[]"},
        {"submitOrderParam.sopNotPutInvoice", "false"},
        {"submitOrderParam.trackID", "TestTrackId"},
        {"submitOrderParam.ignorePriceChange", "0"},
        {"submitOrderParam.btSupport", "0"},
        {"riskControl", "rc-C3"},
        {"submitOrderParam.isBestCoupon", "1"},
        {"submitOrderParam.jxj", "1"},
        {"submitOrderParam.trackId", "track-D4"},
        {"submitOrderParam.eid", "eid-A1"},
        {"submitOrderParam.fp", "fp-B2"},
        {"submitOrderParam.needCheck", "1"},
    };
    // Takes the password already encoded. Without one the field is left out altogether, not sent
    // empty, and when present it comes last.
    if (payPassword)
        fields.emplace_back("submitOrderParam.payPassword", *payPassword);
    return fields;
}

// The headers named here, in the order they reached the shop.
Fields headersNamed(const ShopRequest& request, const std::vector<std::string>& names)
{
    // The result follows the request's order, not that of the names passed in, so comparing it
    // also checks the sequence. Names match case-sensitively.
    Fields picked;
    for (const auto& header : request.headers)
        if (std::find(names.begin(), names.end(), header.first) != names.end())
            picked.push_back(header);
    return picked;
}

// Searches the raw text, before any form decoding. That works for the test password because it
// consists of letters, digits and a hyphen, which URL encoding leaves unchanged; a value with
// spaces or & would be missed in its encoded form.
bool mentions(const ShopRequest& request, const std::string& text)
{
    if (request.query.find(text) != std::string::npos || request.body.find(text) != std::string::npos)
        return true;
    for (const auto& [name, value] : request.headers)
        if (value.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

class TestSessionCheckout : public QObject
{
    Q_OBJECT

private slots:
    void everyAttemptRefused();
    void placedAtSecondAttempt();
    void noAttempts_data();
    void noAttempts();
    void firstReadFailsBeforeAnyValues_data();
    void firstReadFailsBeforeAnyValues();
    void failedReadKeepsEarlierValues_data();
    void failedReadKeepsEarlierValues();
    void submissionFormInOrder();
    void pageWithoutInputs_data();
    void pageWithoutInputs();
    void twoEidInputsInDocumentOrder();
    void pageReadByDeclaredCharset();
    void payPassword_data();
    void payPassword();
    void passwordReadAnewForEachAttempt();
    void submissionReplies_data();
    void submissionReplies();
    void submissionWithoutReplyIsNotSentAgain_data();
    void submissionWithoutReplyIsNotSentAgain();
    void invoiceSwitchLetsTheNextAttemptPass();
    void failedInvoiceCallRefusesOnlyThatAttempt();
    void requestHeaders();
    void passwordGoesOnlyIntoTheSubmission();
};

void TestSessionCheckout::everyAttemptRefused()
{
    ShopRoad f;
    f.fillCart();
    std::vector<std::size_t> requestsAtSleeps;
    countRequestsAtSleeps(f, requestsAtSleeps);
    f.cart().refuseSubmissions({refusalJson(60017), refusalJson(60017), refusalJson(60017)});

    QVERIFY(!f.session().submitOrderWitchTry(3, 5));

    QCOMPARE(trailOf(f), (Names{"page", "submit", "page", "submit", "page", "submit"}));
    QCOMPARE(f.clock.sleeps(), (std::vector<double>{5, 5}));
    QCOMPARE(requestsAtSleeps, (std::vector<std::size_t>{2, 4}));
    QVERIFY(f.cart().orders().empty());
}

void TestSessionCheckout::placedAtSecondAttempt()
{
    ShopRoad f;
    f.fillCart();
    std::vector<std::size_t> requestsAtSleeps;
    countRequestsAtSleeps(f, requestsAtSleeps);
    f.cart().refuseSubmissions({refusalJson(60017)});

    QVERIFY(f.session().submitOrderWitchTry(3, 5));

    QCOMPARE(trailOf(f), (Names{"page", "submit", "page", "submit"}));
    QCOMPARE(f.clock.sleeps(), (std::vector<double>{5}));
    QCOMPARE(requestsAtSleeps, (std::vector<std::size_t>{2}));
    const auto orders = f.cart().orders();
    QCOMPARE(orders.size(), std::size_t(1));
    QCOMPARE(orders[0].lines.size(), std::size_t(1));
    QCOMPARE(orders[0].lines[0].sku(), std::string("100"));
    QCOMPARE(orders[0].lines[0].num, 2);
}

void TestSessionCheckout::noAttempts_data()
{
    QTest::addColumn<int>("retry");
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
}

void TestSessionCheckout::noAttempts()
{
    QFETCH(int, retry);
    ShopRoad f;
    f.fillCart();
    QVERIFY(!f.session().submitOrderWitchTry(retry, 5));
    QVERIFY(f.shop.requests().empty());
    QCOMPARE(f.clock.sleepCount(), 0);
}

// A 200 with nothing in it counts as a failed read too, just like an error status or a dropped
// connection.
void TestSessionCheckout::firstReadFailsBeforeAnyValues_data()
{
    QTest::addColumn<ShopResponse>("page");
    QTest::newRow("500") << reply(500, "text/html", "<html><body>系统繁忙</body></html>");
    QTest::newRow("connection dropped") << hangUp();
    QTest::newRow("200 with an empty body") << reply(200, "text/html", "");
}

void TestSessionCheckout::firstReadFailsBeforeAnyValues()
{
    QFETCH(ShopResponse, page);
    ShopRoad f;
    f.fillCart();
    f.session().setPassword(std::string(PASSWORD));
    answerNext(f.cart(), FakeShopCart::CHECKOUT_PATH, page);

    try {
        f.session().submitOrderWitchTry(3, 5);
        QFAIL("the submission without checkout values did not fail");
    } catch (const ShopError& error) {
        const std::string text = error.what();
        QVERIFY(!text.empty());
        QVERIFY(text.find(PASSWORD) == std::string::npos);
        QVERIFY(text.find(PASSWORD_ENCODED) == std::string::npos);
    }
    QCOMPARE(trailOf(f), Names{"page"});
    QCOMPARE(f.clock.sleepCount(), 0);
    QVERIFY(!f.session().eid);
}

// The same failures as for a first read, plus a redirect to the login page. With values from an
// earlier read in hand, none of them may stop the submission.
void TestSessionCheckout::failedReadKeepsEarlierValues_data()
{
    QTest::addColumn<ShopResponse>("page");
    QTest::newRow("500") << reply(500, "text/html", "<html><body>系统繁忙</body></html>");
    QTest::newRow("connection dropped") << hangUp();
    QTest::newRow("200 with an empty body") << reply(200, "text/html", "");
    QTest::newRow("redirect to the login page")
        << ShopResponse::redirect("https://passport.jd.com/new/login.aspx");
}

void TestSessionCheckout::failedReadKeepsEarlierValues()
{
    QFETCH(ShopResponse, page);
    ShopRoad f;
    f.fillCart();
    f.cart().refuseSubmissions({refusalJson(60017)});
    // The second read fails: it is set up while the loop pauses after the first attempt.
    f.clock.onSleep([&](int, double) { answerNext(f.cart(), FakeShopCart::CHECKOUT_PATH, page); });

    QVERIFY(f.session().submitOrderWitchTry(2, 5));

    const auto submissions = f.submissions();
    QCOMPARE(submissions.size(), std::size_t(2));
    QCOMPARE(submissions[1].formFields(), fullForm(std::nullopt));
    QCOMPARE(f.session().eid, std::optional<std::vector<std::string>>({"eid-A1"}));
    QCOMPARE(f.cart().orders().size(), std::size_t(1));
}

void TestSessionCheckout::submissionFormInOrder()
{
    ShopRoad f;
    f.fillCart();
    f.session().setPassword(std::string("123456"));
    QVERIFY(f.session().submitOrderWitchTry(1, 5));
    QCOMPARE(f.submissions().at(0).formFields(), fullForm("u31u32u33u34u35u36"));
}

void TestSessionCheckout::pageWithoutInputs_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("no password") << "";
    QTest::newRow("with a password") << "123";
}

void TestSessionCheckout::pageWithoutInputs()
{
    QFETCH(QString, password);
    ShopRoad f;
    f.fillCart();
    f.session().setPassword(password.toStdString());
    f.cart().setCheckoutInputs({{}, {}, {}, {}});

    QVERIFY(f.session().submitOrderWitchTry(1, 5));

    Names expected = {"overseaPurchaseCookies",
                      "vendorRemarks",
                      "submitOrderParam.sopNotPutInvoice",
                      "submitOrderParam.trackID",
                      "submitOrderParam.ignorePriceChange",
                      "submitOrderParam.btSupport",
                      "submitOrderParam.isBestCoupon",
                      "submitOrderParam.jxj",
                      "submitOrderParam.needCheck"};
    if (!password.isEmpty())
        expected.push_back("submitOrderParam.payPassword");
    QCOMPARE(f.submissions().at(0).formKeys(), expected);
    QCOMPARE(f.session().eid, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

void TestSessionCheckout::twoEidInputsInDocumentOrder()
{
    ShopRoad f;
    f.fillCart();
    FakeShopCart::CheckoutInputs inputs;
    inputs.eid = {"eid-first", "eid-second"};
    f.cart().setCheckoutInputs(inputs);

    QVERIFY(f.session().submitOrderWitchTry(1, 5));

    const Fields fields = f.submissions().at(0).formFields();
    const Fields middle(fields.begin() + 9, fields.begin() + 13);
    const Fields expected = {{"submitOrderParam.trackId", "track-D4"},
                             {"submitOrderParam.eid", "eid-first"},
                             {"submitOrderParam.eid", "eid-second"},
                             {"submitOrderParam.fp", "fp-B2"}};
    QCOMPARE(middle, expected);
    QCOMPARE(fields.size(), std::size_t(14));
}

void TestSessionCheckout::pageReadByDeclaredCharset()
{
    ShopRoad f;
    f.fillCart();
    // "中" in GBK is D6 D0; the page says so only in its Content-Type.
    f.cart().answerNext(
        FakeShopCart::CHECKOUT_PATH,
        reply(200, "text/html;charset=GBK",
              "<html><body><input type=\"hidden\" id=\"eid\" value=\"\xD6\xD0\"/></body></html>"));
    f.session().getCheckoutPage();
    QCOMPARE(f.session().eid, std::optional<std::vector<std::string>>({"中"}));
    QCOMPARE(f.session().fp, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

// The encoding puts u3 in front of each character, where a character is a code point. 密 takes
// three bytes in UTF-8 and 😀 takes two UTF-16 units, yet each gets a single prefix. The absent and
// empty rows differ in whether setPassword is called at all, and neither sends the field.
void TestSessionCheckout::payPassword_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("sent"); // empty: no payPassword field

    QTest::newRow("absent") << false << ""
                            << "";
    QTest::newRow("empty") << true << ""
                           << "";
    QTest::newRow("digits") << true << "123456"
                            << "u31u32u33u34u35u36";
    QTest::newRow("one character") << true << "7"
                                   << "u37";
    QTest::newRow("form-encoding characters") << true << "a b&c=%+"
                                              << "u3au3 u3bu3&u3cu3=u3%u3+";
    QTest::newRow("Chinese: each character, not each byte") << true << "密码a"
                                                            << "u3密u3码u3a";
    QTest::newRow("outside the BMP") << true << "😀1"
                                     << "u3😀u31";
}

void TestSessionCheckout::payPassword()
{
    QFETCH(bool, set);
    QFETCH(QString, password);
    QFETCH(QString, sent);
    ShopRoad f;
    f.fillCart();
    if (set)
        f.session().setPassword(password.toStdString());
    if (!password.isEmpty())
        f.cart().requirePayPassword(password.toStdString());

    QVERIFY(f.session().submitOrderWitchTry(1, 5));

    const auto value = f.submissions().at(0).formValue("submitOrderParam.payPassword");
    if (sent.isEmpty()) {
        QVERIFY(!value);
    } else {
        QCOMPARE(QString::fromStdString(value.value_or("")), sent);
        QCOMPARE(QString::fromStdString(*value).toUcs4().size(), 3 * password.toUcs4().size());
    }
}

void TestSessionCheckout::passwordReadAnewForEachAttempt()
{
    ShopRoad f;
    f.fillCart();
    f.session().setPassword(std::string("12"));
    f.cart().refuseSubmissions({refusalJson(60017)});
    // The user edits the password field while the loop pauses.
    f.clock.onSleep([&](int, double) { f.session().setPassword(std::string("34")); });

    QVERIFY(f.session().submitOrderWitchTry(2, 5));

    const auto submissions = f.submissions();
    QCOMPARE(submissions.size(), std::size_t(2));
    QCOMPARE(submissions[0].formValue("submitOrderParam.payPassword"), std::optional<std::string>("u31u32"));
    QCOMPARE(submissions[1].formValue("submitOrderParam.payPassword"), std::optional<std::string>("u33u34"));
}

void TestSessionCheckout::submissionReplies_data()
{
    QTest::addColumn<ShopResponse>("answer");
    QTest::addColumn<bool>("placed");
    QTest::addColumn<Names>("trail");

    const std::string json = "application/json;charset=UTF-8";
    const Names plain = {"page", "submit"};
    const Names invoice = {"page", "submit", "invoice"};
    QTest::newRow("500 with success true counts as placed")
        << reply(500, json, R"({"success":true})") << true << plain;
    QTest::newRow("success 1") << reply(200, json, R"({"success":1})") << true << plain;
    QTest::newRow("success as a non-empty text") << reply(200, json, R"({"success":"no"})") << true << plain;
    QTest::newRow("resultCode 0") << reply(200, json, R"({"success":false,"resultCode":0})") << false
                                  << invoice;
    QTest::newRow("resultCode 0.0") << reply(200, json, R"({"success":false,"resultCode":0.0})") << false
                                    << invoice;
    QTest::newRow("resultCode 0 without success")
        << reply(200, json, R"({"resultCode":0})") << false << invoice;
    QTest::newRow("resultCode 0 with success null")
        << reply(200, json, R"({"success":null,"resultCode":0})") << false << invoice;
    QTest::newRow("resultCode \"0\" as text")
        << reply(200, json, R"({"success":false,"resultCode":"0"})") << false << plain;
    QTest::newRow("resultCode false")
        << reply(200, json, R"({"success":false,"resultCode":false})") << false << plain;
    QTest::newRow("resultCode 60017")
        << reply(200, json, R"({"success":false,"resultCode":60017})") << false << plain;
    QTest::newRow("no resultCode") << reply(200, json, R"({"success":false})") << false << plain;
    QTest::newRow("an HTML page") << reply(200, "text/html", "<html><body>{\"success\":true}</body></html>")
                                  << false << plain;
    QTest::newRow("a JSON array") << reply(200, json, R"([{"success":true,"resultCode":0}])") << false
                                  << plain;
}

void TestSessionCheckout::submissionReplies()
{
    QFETCH(ShopResponse, answer);
    QFETCH(bool, placed);
    QFETCH(Names, trail);
    ShopRoad f;
    f.fillCart();
    answerNext(f.cart(), FakeShopCart::SUBMIT_PATH, answer);

    QCOMPARE(f.session().submitOrderWitchTry(1, 5), placed);

    QCOMPARE(trailOf(f), trail);
    QCOMPARE(f.clock.sleepCount(), 0);
}

void TestSessionCheckout::submissionWithoutReplyIsNotSentAgain_data()
{
    QTest::addColumn<ShopResponse>("answer");
    ShopResponse reset;
    reset.fault = WireFault::ResetWithoutReply;
    QTest::newRow("connection closed") << hangUp();
    QTest::newRow("connection reset") << reset;
}

// The shop may have placed the order before the connection ended: no second
// attempt, and the session remembers an order that may have gone through.
void TestSessionCheckout::submissionWithoutReplyIsNotSentAgain()
{
    QFETCH(ShopResponse, answer);
    ShopRoad f;
    f.fillCart();
    f.cart().answerNext(FakeShopCart::SUBMIT_PATH, answer);

    try {
        f.session().submitOrderWitchTry(3, 5);
        QFAIL("a submission without a reply counted as refused");
    } catch (const ShopError& error) {
        QCOMPARE(error.kind(), ShopError::Kind::OutcomeUnknown);
    }
    QCOMPARE(trailOf(f), (Names{"page", "submit"}));
    QCOMPARE(f.clock.sleepCount(), 0);
    QCOMPARE(f.session().ordersSubmitted(), 1);
    QVERIFY(f.session().lastOrderUncertain());
}

void TestSessionCheckout::invoiceSwitchLetsTheNextAttemptPass()
{
    ShopRoad f;
    f.fillCart();
    std::vector<std::size_t> requestsAtSleeps;
    countRequestsAtSleeps(f, requestsAtSleeps);
    f.cart().requireInvoiceSwitch();

    QVERIFY(f.session().submitOrderWitchTry(3, 5));

    QCOMPARE(trailOf(f), (Names{"page", "submit", "invoice", "page", "submit"}));
    QCOMPARE(f.clock.sleeps(), (std::vector<double>{5}));
    QCOMPARE(requestsAtSleeps, (std::vector<std::size_t>{3}));
    QVERIFY(f.cart().invoiceSwitched());
    QCOMPARE(f.cart().orders().size(), std::size_t(1));

    const Fields expected = {
        {"invoiceParam.selectedInvoiceType", "1"},
        {"invoiceParam.companyName", "个人"},
        {"invoiceParam.invoicePutType", "0"},
        {"invoiceParam.selectInvoiceTitle", "4"},
        {"invoiceParam.selectBookInvoiceContent", ""},
        {"invoiceParam.selectNormalInvoiceContent", "1"},
        {"invoiceParam.vatCompanyName", ""},
        {"invoiceParam.code", ""},
        {"invoiceParam.regAddr", ""},
        {"invoiceParam.regPhone", ""},
        {"invoiceParam.regBank", ""},
        {"invoiceParam.regBankAccount", ""},
        {"invoiceParam.hasCommon", "true"},
        {"invoiceParam.hasBook", "false"},
        {"invoiceParam.consigneeName", ""},
        {"invoiceParam.consigneePhone", ""},
        {"invoiceParam.consigneeAddress", ""},
        {"invoiceParam.consigneeProvince", "请选择："},
        {"invoiceParam.consigneeProvinceId", "NaN"},
        {"invoiceParam.consigneeCity", "请选择"},
        {"invoiceParam.consigneeCityId", "NaN"},
        {"invoiceParam.consigneeCounty", "请选择"},
        {"invoiceParam.consigneeCountyId", "NaN"},
        {"invoiceParam.consigneeTown", "请选择"},
        {"invoiceParam.consigneeTownId", "0"},
        {"invoiceParam.sendSeparate", "false"},
        {"invoiceParam.usualInvoiceId", ""},
        {"invoiceParam.selectElectroTitle", "4"},
        {"invoiceParam.electroCompanyName", "undefined"},
        {"invoiceParam.electroInvoiceEmail", ""},
        {"invoiceParam.electroInvoicePhone", ""},
        {"invokeInvoiceBasicService", "true"},
        {"invoice_ceshi1", ""},
        {"invoiceParam.showInvoiceSeparate", "false"},
        {"invoiceParam.invoiceSeparateSwitch", "1"},
        {"invoiceParam.invoiceCode", ""},
        {"invoiceParam.saveInvoiceFlag", "1"},
    };
    const auto invoices = f.shop.requestsTo(FakeShopCart::TRADE_HOST, FakeShopCart::INVOICE_PATH);
    QCOMPARE(invoices.size(), std::size_t(1));
    QCOMPARE(invoices[0].formFields().size(), std::size_t(37));
    QCOMPARE(invoices[0].formFields(), expected);
    // Empty fields still go out, as "key=" between ampersands.
    QVERIFY(invoices[0].body.find("&invoiceParam.code=&") != std::string::npos);
}

void TestSessionCheckout::failedInvoiceCallRefusesOnlyThatAttempt()
{
    ShopRoad f;
    f.fillCart();
    std::vector<std::size_t> requestsAtSleeps;
    countRequestsAtSleeps(f, requestsAtSleeps);
    f.cart().requireInvoiceSwitch();
    // Broken once the answer has begun, so libcurl does not ask again by itself.
    ShopResponse broken = reply(200, "application/json;charset=UTF-8", R"({"success":true})");
    broken.fault = WireFault::ResetDuringBody;
    f.cart().answerNext(FakeShopCart::INVOICE_PATH, broken);

    QVERIFY(f.session().submitOrderWitchTry(3, 5));

    QCOMPARE(trailOf(f), (Names{"page", "submit", "invoice", "page", "submit", "invoice", "page", "submit"}));
    QCOMPARE(f.clock.sleeps(), (std::vector<double>{5, 5}));
    QCOMPARE(requestsAtSleeps, (std::vector<std::size_t>{3, 6}));
    QVERIFY(f.cart().invoiceSwitched());
}

void TestSessionCheckout::requestHeaders()
{
    ShopRoad f;
    f.fillCart();
    f.cart().requireInvoiceSwitch();
    QVERIFY(f.session().submitOrderWitchTry(2, 5));
    const auto requests = f.shop.requests();
    QCOMPARE(requests.size(), std::size_t(5));

    const ShopRequest& page = requests[0];
    QCOMPARE(page.method, std::string("GET"));
    QCOMPARE(page.queryFields(), (Fields{{"rid", std::to_string(f.clock.epochMilliseconds() - 5000)}}));
    QCOMPARE(headersNamed(page, {"User-Agent", "Referer"}),
             (Fields{{"User-Agent", DEFAULT_USER_AGENT}, {"Referer", "https://cart.jd.com/cart"}}));
    QCOMPARE(requests[3].queryFields(), (Fields{{"rid", std::to_string(f.clock.epochMilliseconds())}}));

    // libcurl writes the Host line first, with our value in its place.
    const ShopRequest& submit = requests[1];
    QCOMPARE(submit.method, std::string("POST"));
    QCOMPARE(submit.query, std::string());
    QCOMPARE(headersNamed(submit, {"Host", "User-Agent", "Referer"}),
             (Fields{{"Host", "trade.jd.com"},
                     {"User-Agent", DEFAULT_USER_AGENT},
                     {"Referer", "https://trade.jd.com/shopping/order/getOrderInfo.action"}}));
    QCOMPARE(submit.header("Content-Type"), std::optional<std::string>("application/x-www-form-urlencoded"));

    const ShopRequest& invoice = requests[2];
    QCOMPARE(invoice.method, std::string("POST"));
    QCOMPARE(headersNamed(invoice, {"User-Agent", "Referer"}),
             (Fields{{"User-Agent", DEFAULT_USER_AGENT},
                     {"Referer", "https://trade.jd.com/shopping/dynamic/invoice/saveInvoice.action"}}));

    for (const auto& request : requests)
        QVERIFY(request.header("Cookie").value_or("").find("thor=") != std::string::npos);
}

void TestSessionCheckout::passwordGoesOnlyIntoTheSubmission()
{
    ShopRoad f;
    f.fillCart();
    f.session().setPassword(std::string(PASSWORD));
    f.cart().requirePayPassword(PASSWORD);
    f.cart().requireInvoiceSwitch();
    f.cart().refuseSubmissions({"<html>风控拦截</html>"});
    f.cart().answerNext(FakeShopCart::CHECKOUT_PATH, reply(500, "text/html", "busy"));

    // The first attempt fails before sending; the next run goes through every kind of refusal.
    try {
        f.session().submitOrderWitchTry(3, 5);
        QFAIL("the submission without checkout values did not fail");
    } catch (const ShopError& error) {
        QVERIFY(std::string(error.what()).find(PASSWORD) == std::string::npos);
    }
    QVERIFY(f.session().submitOrderWitchTry(3, 5));
    QCOMPARE(f.cart().orders().size(), std::size_t(1));
    QCOMPARE(f.cart().orders()[0].payPassword, std::optional<std::string>(PASSWORD));

    for (const auto& request : f.shop.requests()) {
        const bool submission = request.path == FakeShopCart::SUBMIT_PATH;
        QVERIFY(!mentions(request, PASSWORD));
        if (!submission)
            QVERIFY(!mentions(request, PASSWORD_ENCODED) && !mentions(request, "payPassword"));
        else
            QCOMPARE(request.formValue("submitOrderParam.payPassword"),
                     std::optional<std::string>(PASSWORD_ENCODED));
    }

    QDirIterator files(f.dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(PASSWORD), qPrintable(file.fileName()));
    }
}

QTEST_GUILESS_MAIN(TestSessionCheckout)
#include "TestSessionCheckout.moc"
