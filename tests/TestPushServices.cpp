#include "support/ConnectProxy.h"
#include "support/FakeClock.h"
#include "support/FakePushService.h"
#include "ui/PushRequest.h"
#include "ui/PushSender.h"
#include "ui/PushTarget.h"

#include <QElapsedTimer>
#include <QtTest>

Q_DECLARE_METATYPE(PushTarget::Server)
Q_DECLARE_METATYPE(std::vector<double>)

namespace {

constexpr int WAIT_MS = 15000;
// A moment whose signatures are worked out apart from the program (Python's hmac).
constexpr qint64 NOW_MS = 1798000000000;
const QString SECRET = QStringLiteral("SEC0123456789abcdef");
const PushMessage MESSAGE{QStringLiteral("下单成功"),
                          QStringLiteral("商品SKU 100012043978，数量 2，已下单。请尽快付款。")};
// The message as the services that show one text get it, inside JSON.
const std::string ONE_TEXT = R"(下单成功\n商品SKU 100012043978，数量 2，已下单。请尽快付款。)";
const std::string JSON_TYPE = "application/json; charset=utf-8";

PushTarget targetOf(const QString& address, PushTarget::Server server = PushTarget::Server::Known,
                    const QString& chatId = {}, const QString& secret = {})
{
    PushTarget::Reading reading = PushTarget::read(address, server, chatId, secret);
    if (!reading.target)
        qFatal("not a push target: %s", qPrintable(reading.problem));
    return *reading.target;
}

ShopResponse jsonReply(int status, const std::string& body)
{
    ShopResponse reply = ShopResponse::json(body);
    reply.status = status;
    return reply;
}

// A sender on the fake services, and what it tells the window, as the window hears it.
struct Pusher
{
    explicit Pusher(FakePushService& service)
        : clock(QDateTime::fromMSecsSinceEpoch(NOW_MS)), sender(service.network(), &clock)
    {
        QObject::connect(
            &sender, &PushSender::recordSignal, &context, [this](const QString& line) { records << line; },
            Qt::QueuedConnection);
        QObject::connect(
            &sender, &PushSender::testAnswered, &context, [this](const QString& text) { answers << text; },
            Qt::QueuedConnection);
    }

    FakeClock clock;
    PushSender sender;
    QObject context;
    QStringList records;
    QStringList answers;
};

bool mentionsTarget(const QString& text, const PushTarget& target)
{
    for (const std::string& secret : target.secrets())
        if (text.contains(QString::fromStdString(secret)))
            return true;
    return false;
}

} // namespace

class TestPushServices : public QObject
{
    Q_OBJECT

private slots:
    void eachServiceGetsItsDocumentedRequest_data();
    void eachServiceGetsItsDocumentedRequest();
    void addressesThatAreNoTarget_data();
    void addressesThatAreNoTarget();
    void testPushSaysWhatTheServiceAnswered_data();
    void testPushSaysWhatTheServiceAnswered();
    void failedPushIsTriedAgainOverAMinute_data();
    void failedPushIsTriedAgainOverAMinute();
    void storedTargetReadsBack();
    void pushInFlightEndsWithTheSender();
    void pushTakesTheUsersProxy();
};

// The services as rows: each gets exactly the request its documentation gives.
void TestPushServices::eachServiceGetsItsDocumentedRequest_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<PushTarget::Server>("server");
    QTest::addColumn<QString>("chatId");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("service");
    QTest::addColumn<std::string>("host");
    QTest::addColumn<std::string>("path");
    QTest::addColumn<std::string>("query");
    QTest::addColumn<std::string>("contentType");
    QTest::addColumn<std::string>("body");
    QTest::addColumn<std::string>("reply");
    using S = PushTarget::Server;
    const std::string barkBody =
        R"({"title":"下单成功","body":"商品SKU 100012043978，数量 2，已下单。请尽快付款。","device_key":"BarkKey123"})";
    const std::string barkReply = R"({"code":200,"message":"success","timestamp":1798000000})";
    QTest::newRow("Bark") << QStringLiteral("https://api.day.app/BarkKey123/") << S::Known << QString()
                          << QString() << QStringLiteral("Bark") << std::string("api.day.app")
                          << std::string("/push") << std::string() << JSON_TYPE << barkBody << barkReply;
    QTest::newRow("Bark, the app's sample link")
        << QStringLiteral("https://api.day.app/BarkKey123/这里改成你自己的推送内容") << S::Known << QString()
        << QString() << QStringLiteral("Bark") << std::string("api.day.app") << std::string("/push")
        << std::string() << JSON_TYPE << barkBody << barkReply;
    QTest::newRow("Bark, without https://")
        << QStringLiteral("api.day.app/BarkKey123") << S::Known << QString() << QString()
        << QStringLiteral("Bark") << std::string("api.day.app") << std::string("/push") << std::string()
        << JSON_TYPE << barkBody << barkReply;
    QTest::newRow("Bark, a server of one's own")
        << QStringLiteral("https://bark.example.net:8443/BarkKey123") << S::Bark << QString() << QString()
        << QStringLiteral("Bark") << std::string(FakePushService::BARK_SERVER) << std::string("/push")
        << std::string() << JSON_TYPE << barkBody << barkReply;
    QTest::newRow("Server酱")
        << QStringLiteral("https://sctapi.ftqq.com/SCT123abc.send") << S::Known << QString() << QString()
        << QStringLiteral("Server酱") << std::string("sctapi.ftqq.com") << std::string("/SCT123abc.send")
        << std::string() << std::string("application/x-www-form-urlencoded; charset=utf-8")
        << std::string("title=%E4%B8%8B%E5%8D%95%E6%88%90%E5%8A%9F&desp=%E5%95%86%E5%93%81SKU+"
                       "100012043978%EF%BC%8C%E6%95%B0%E9%87%8F+2%EF%BC%8C%E5%B7%B2%E4%B8%8B%"
                       "E5%8D%95%E3%80%82%E8%AF%B7%E5%B0%BD%E5%BF%AB%E4%BB%98%E6%AC%BE%E3%80%82")
        << std::string(R"({"code":0,"message":"","data":{"pushid":"1","errno":0}})");
    const std::string plusBody =
        R"({"token":"PlusToken0","title":"下单成功","content":"商品SKU 100012043978，)"
        R"(数量 2，已下单。请尽快付款。","template":"txt"})";
    const std::string plusReply = R"({"code":200,"msg":"请求成功","data":"a1b2"})";
    QTest::newRow("PushPlus, token in the query")
        << QStringLiteral("https://www.pushplus.plus/send?token=PlusToken0") << S::Known << QString()
        << QString() << QStringLiteral("PushPlus") << std::string("www.pushplus.plus") << std::string("/send")
        << std::string() << JSON_TYPE << plusBody << plusReply;
    QTest::newRow("PushPlus, token in the path")
        << QStringLiteral("https://www.pushplus.plus/send/PlusToken0") << S::Known << QString() << QString()
        << QStringLiteral("PushPlus") << std::string("www.pushplus.plus") << std::string("/send")
        << std::string() << JSON_TYPE << plusBody << plusReply;
    const std::string robotText = R"({"msgtype":"text","text":{"content":")" + ONE_TEXT + R"("}})";
    const std::string robotReply = R"({"errcode":0,"errmsg":"ok"})";
    QTest::newRow("DingTalk") << QStringLiteral(
                                     "https://oapi.dingtalk.com/robot/send?access_token=DingToken0")
                              << S::Known << QString() << QString() << QStringLiteral("钉钉机器人")
                              << std::string("oapi.dingtalk.com") << std::string("/robot/send")
                              << std::string("access_token=DingToken0") << JSON_TYPE << robotText
                              << robotReply;
    QTest::newRow("DingTalk, signed")
        << QStringLiteral("https://oapi.dingtalk.com/robot/send?access_token=DingToken0") << S::Known
        << QString() << SECRET << QStringLiteral("钉钉机器人") << std::string("oapi.dingtalk.com")
        << std::string("/robot/send")
        << std::string("access_token=DingToken0&timestamp=1798000000000&sign="
                       "EjIev%2FB0IRoHAX4OyFjOBxhPKWQk7V4EOBCG%2B3EMuXg%3D")
        << JSON_TYPE << robotText << robotReply;
    QTest::newRow("WeCom") << QStringLiteral("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=WeComKey0")
                           << S::Known << QString() << QString() << QStringLiteral("企业微信机器人")
                           << std::string("qyapi.weixin.qq.com") << std::string("/cgi-bin/webhook/send")
                           << std::string("key=WeComKey0") << JSON_TYPE << robotText << robotReply;
    const std::string feishuText = R"("msg_type":"text","content":{"text":")" + ONE_TEXT + R"("}})";
    const std::string feishuReply = R"({"code":0,"msg":"success","data":{}})";
    QTest::newRow("Feishu") << QStringLiteral("https://open.feishu.cn/open-apis/bot/v2/hook/FeishuHook0")
                            << S::Known << QString() << QString() << QStringLiteral("飞书机器人")
                            << std::string("open.feishu.cn")
                            << std::string("/open-apis/bot/v2/hook/FeishuHook0") << std::string() << JSON_TYPE
                            << "{" + feishuText << feishuReply;
    QTest::newRow("Feishu, signed")
        << QStringLiteral("https://open.feishu.cn/open-apis/bot/v2/hook/FeishuHook0") << S::Known << QString()
        << SECRET << QStringLiteral("飞书机器人") << std::string("open.feishu.cn")
        << std::string("/open-apis/bot/v2/hook/FeishuHook0") << std::string() << JSON_TYPE
        << R"({"timestamp":"1798000000","sign":"negQY+dyvCax1+6I4zVB/UmI0zvPf8b+YMCj9Z0XQMY=",)" + feishuText
        << feishuReply;
    const std::string ntfyReply = R"({"id":"a1","time":1798000000,"event":"message","topic":"trovix-topic"})";
    QTest::newRow("ntfy")
        << QStringLiteral("https://ntfy.sh/trovix-topic") << S::Known << QString() << QString()
        << QStringLiteral("ntfy") << std::string("ntfy.sh") << std::string("/") << std::string() << JSON_TYPE
        << std::string(R"({"topic":"trovix-topic","title":"下单成功","message":"商品SKU 100012043978，)"
                       R"(数量 2，已下单。请尽快付款。"})")
        << ntfyReply;
    QTest::newRow("ntfy, a server of one's own")
        << QStringLiteral("https://ntfy.example.net/alerts") << S::Ntfy << QString() << QString()
        << QStringLiteral("ntfy") << std::string(FakePushService::NTFY_SERVER) << std::string("/")
        << std::string() << JSON_TYPE
        << std::string(
               R"({"topic":"alerts","title":"下单成功","message":"商品SKU 100012043978，数量 2，已下单。请尽快付款。"})")
        << ntfyReply;
    QTest::newRow("Telegram") << QStringLiteral("https://api.telegram.org/bot123456:ABCdef") << S::Known
                              << QStringLiteral("-1001234") << QString() << QStringLiteral("Telegram")
                              << std::string("api.telegram.org")
                              << std::string("/bot123456:ABCdef/sendMessage") << std::string() << JSON_TYPE
                              << R"({"chat_id":"-1001234","text":")" + ONE_TEXT + R"("})"
                              << std::string(R"({"ok":true,"result":{"message_id":7}})");
    QTest::newRow("any other address")
        << QStringLiteral("https://hooks.example.net/hook/abc?via=trovix") << S::Known << QString()
        << QString() << QStringLiteral("Webhook") << std::string(FakePushService::WEBHOOK_HOST)
        << std::string("/hook/abc") << std::string("via=trovix") << JSON_TYPE
        << std::string(R"({"title":"下单成功","body":"商品SKU 100012043978，数量 2，)"
                       R"(已下单。请尽快付款。"})")
        << std::string("ok");
}

void TestPushServices::eachServiceGetsItsDocumentedRequest()
{
    QFETCH(QString, address);
    QFETCH(PushTarget::Server, server);
    QFETCH(QString, chatId);
    QFETCH(QString, secret);
    QFETCH(QString, service);
    QFETCH(std::string, host);
    QFETCH(std::string, path);
    QFETCH(std::string, query);
    QFETCH(std::string, contentType);
    QFETCH(std::string, body);
    QFETCH(std::string, reply);
    FakePushService fake;
    fake.serve(host, path, ShopResponse::json(reply));
    Pusher pusher(fake);
    const PushTarget target = targetOf(address, server, chatId, secret);
    QCOMPARE(target.serviceName(), service);

    pusher.sender.send(target, MESSAGE);
    QTRY_COMPARE_WITH_TIMEOUT(pusher.records.size(), 1, WAIT_MS);
    const std::vector<ShopRequest> requests = fake.requests();
    QCOMPARE(requests.size(), std::size_t(1));
    const ShopRequest& request = requests.front();
    QCOMPARE(request.method, std::string("POST"));
    QCOMPARE(request.host, host);
    QCOMPARE(request.path, path);
    QCOMPARE(request.query, query);
    QCOMPARE(request.header("Content-Type"), std::optional<std::string>(contentType));
    QCOMPARE(request.body, body);
    QCOMPARE(pusher.records.front(),
             QStringLiteral("手机推送“下单成功”已送达：%1 已收到推送（HTTP 200）").arg(service));
    QVERIFY(!mentionsTarget(pusher.records.front(), target));
}

void TestPushServices::addressesThatAreNoTarget_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("chatId");
    QTest::addColumn<QString>("problem");
    const QString httpsOnly = QStringLiteral("推送地址必须以 https:// 开头：推送内容只经加密连接发送");
    QTest::newRow("empty") << QStringLiteral("  ") << QString() << QStringLiteral("请填写推送地址");
    QTest::newRow("http") << QStringLiteral("http://api.day.app/BarkKey123") << QString() << httpsOnly;
    QTest::newRow("another scheme") << QStringLiteral("ftp://hooks.example.net/x") << QString() << httpsOnly;
    QTest::newRow("no host") << QStringLiteral("https://") << QString()
                             << QStringLiteral("推送地址的格式不正确，请粘贴推送服务给出的完整地址");
    QTest::newRow("Bark without a key")
        << QStringLiteral("https://api.day.app/") << QString()
        << QStringLiteral("Bark 地址缺少设备 Key：请粘贴 Bark App 中显示的地址");
    QTest::newRow("Server酱 without a SendKey")
        << QStringLiteral("https://sctapi.ftqq.com/") << QString()
        << QStringLiteral("Server酱地址缺少 SendKey，例如 https://sctapi.ftqq.com/SendKey.send");
    QTest::newRow("PushPlus without a token")
        << QStringLiteral("https://www.pushplus.plus/send") << QString()
        << QStringLiteral("PushPlus 地址缺少 token，例如 https://www.pushplus.plus/send?token=你的token");
    QTest::newRow("DingTalk without its token")
        << QStringLiteral("https://oapi.dingtalk.com/robot/send") << QString()
        << QStringLiteral("钉钉机器人地址应为 https://oapi.dingtalk.com/robot/send?access_token=…");
    QTest::newRow("WeCom without its key")
        << QStringLiteral("https://qyapi.weixin.qq.com/cgi-bin/webhook/send") << QString()
        << QStringLiteral("企业微信机器人地址应为 https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=…");
    QTest::newRow("Feishu without its hook")
        << QStringLiteral("https://open.feishu.cn/open-apis/bot/v2/hook/") << QString()
        << QStringLiteral("飞书机器人地址应为 https://open.feishu.cn/open-apis/bot/v2/hook/…");
    QTest::newRow("ntfy without a topic")
        << QStringLiteral("https://ntfy.sh") << QString()
        << QStringLiteral("ntfy 地址缺少主题（topic），例如 https://ntfy.sh/你的主题");
    QTest::newRow("Telegram without a bot")
        << QStringLiteral("https://api.telegram.org/sendMessage") << QStringLiteral("42")
        << QStringLiteral("Telegram 地址应为 https://api.telegram.org/bot机器人令牌");
    QTest::newRow("Telegram without a chat")
        << QStringLiteral("https://api.telegram.org/bot123456:ABCdef") << QString()
        << QStringLiteral("Telegram 推送还需要填写 chat id（接收消息的聊天）");
}

void TestPushServices::addressesThatAreNoTarget()
{
    QFETCH(QString, address);
    QFETCH(QString, chatId);
    QFETCH(QString, problem);
    const PushTarget::Reading reading = PushTarget::read(address, PushTarget::Server::Known, chatId);
    QVERIFY(!reading.target);
    QCOMPARE(reading.problem, problem);
}

// The answer is the service's own word, short, with no part of the address in it.
void TestPushServices::testPushSaysWhatTheServiceAnswered_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("chatId");
    QTest::addColumn<std::string>("host");
    QTest::addColumn<std::string>("path");
    QTest::addColumn<ShopResponse>("reply");
    QTest::addColumn<QString>("answer");
    QTest::newRow("delivered") << QStringLiteral("https://api.day.app/BarkKey123") << QString()
                               << std::string("api.day.app") << std::string("/push")
                               << ShopResponse::json(R"({"code":200,"message":"success"})")
                               << QStringLiteral("Bark 已收到推送（HTTP 200）");
    QTest::newRow("Bark, an unknown device, its key echoed")
        << QStringLiteral("https://api.day.app/BarkKey123") << QString() << std::string("api.day.app")
        << std::string("/push")
        << jsonReply(400, R"({"code":400,"message":"failed to get device token: BarkKey123 not found"})")
        << QStringLiteral(
               "Bark 没有接受推送（HTTP 400，代码 400，failed to get device token: *** not found）");
    QTest::newRow("DingTalk, a wrong signature")
        << QStringLiteral("https://oapi.dingtalk.com/robot/send?access_token=DingToken0") << QString()
        << std::string("oapi.dingtalk.com") << std::string("/robot/send")
        << jsonReply(200, R"({"errcode":310000,"errmsg":"sign not match"})")
        << QStringLiteral("钉钉机器人 没有接受推送（HTTP 200，代码 310000，sign not match）");
    QTest::newRow("PushPlus, a wrong token")
        << QStringLiteral("https://www.pushplus.plus/send?token=PlusToken0") << QString()
        << std::string("www.pushplus.plus") << std::string("/send")
        << jsonReply(200, R"({"code":903,"msg":"无效的用户token","data":null})")
        << QStringLiteral("PushPlus 没有接受推送（HTTP 200，代码 903，无效的用户token）");
    QTest::newRow("Telegram, an unknown chat")
        << QStringLiteral("https://api.telegram.org/bot123456:ABCdef") << QStringLiteral("42")
        << std::string("api.telegram.org") << std::string("/bot123456:ABCdef/sendMessage")
        << jsonReply(400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})")
        << QStringLiteral("Telegram 没有接受推送（HTTP 400，代码 400，Bad Request: chat not found）");
    QTest::newRow("a webhook's page of error") << QStringLiteral("https://hooks.example.net/hook/abc")
                                               << QString() << std::string(FakePushService::WEBHOOK_HOST)
                                               << std::string("/hook/abc") <<
        [] {
            ShopResponse reply = ShopResponse::html("<html>" + std::string(3000, 'x') + "</html>");
            reply.status = 502;
            return reply;
        }() << QStringLiteral("Webhook 没有接受推送（HTTP 502）");
    QTest::newRow("a long message, cut short")
        << QStringLiteral("https://ntfy.sh/trovix-topic") << QString() << std::string("ntfy.sh")
        << std::string("/")
        << jsonReply(429, R"({"code":42901,"http":429,"error":")" + std::string(300, 'e') + R"("})")
        << QStringLiteral("ntfy 没有接受推送（HTTP 429，代码 42901，%1…）").arg(QString(100, u'e'));
}

void TestPushServices::testPushSaysWhatTheServiceAnswered()
{
    QFETCH(QString, address);
    QFETCH(QString, chatId);
    QFETCH(std::string, host);
    QFETCH(std::string, path);
    QFETCH(ShopResponse, reply);
    QFETCH(QString, answer);
    FakePushService fake;
    fake.serve(host, path, reply);
    Pusher pusher(fake);
    pusher.sender.test(targetOf(address, PushTarget::Server::Known, chatId), MESSAGE);
    QTRY_COMPARE_WITH_TIMEOUT(pusher.answers.size(), 1, WAIT_MS);
    QCOMPARE(pusher.answers.front(), answer);
    // A test push is answered once, not retried, and is no line of the record here.
    QCOMPARE(fake.requests().size(), std::size_t(1));
    QVERIFY(pusher.clock.sleeps().empty());
    QVERIFY(pusher.records.isEmpty());
}

void TestPushServices::failedPushIsTriedAgainOverAMinute_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<ShopResponse>("failure");
    QTest::addColumn<std::vector<double>>("waits");
    QTest::addColumn<QStringList>("records");
    const ShopResponse busy = jsonReply(503, R"({"code":503,"message":"busy"})");
    ShopResponse hangUp;
    hangUp.hangUp = true;
    const QString again = QStringLiteral("手机推送“下单成功”第 %1 次未送达，%2 秒后重试：%3");
    const QString refused = QStringLiteral("Bark 没有接受推送（HTTP 503，代码 503，busy）");
    const QString delivered = QStringLiteral("手机推送“下单成功”已送达：Bark 已收到推送（HTTP 200）");
    QTest::newRow("through at the third try")
        << 2 << busy << std::vector<double>{10, 20}
        << QStringList{again.arg(1).arg(10).arg(refused), again.arg(2).arg(20).arg(refused), delivered};
    QTest::newRow("a connection closed unanswered")
        << 1 << hangUp << std::vector<double>{10}
        << QStringList{again.arg(1).arg(10).arg(QStringLiteral(
                           "Bark 没有回复：服务器没有回复（Server returned nothing (no headers, no data)）")),
                       delivered};
    QTest::newRow("never through")
        << 9 << busy << std::vector<double>{10, 20, 30}
        << QStringList{again.arg(1).arg(10).arg(refused), again.arg(2).arg(20).arg(refused),
                       again.arg(3).arg(30).arg(refused),
                       QStringLiteral("手机推送“下单成功”未能送达，已尝试 4 次，不再重试：") + refused};
}

void TestPushServices::failedPushIsTriedAgainOverAMinute()
{
    QFETCH(int, failures);
    QFETCH(ShopResponse, failure);
    QFETCH(std::vector<double>, waits);
    QFETCH(QStringList, records);
    FakePushService fake;
    fake.serve("api.day.app", "/push", ShopResponse::json(R"({"code":200,"message":"success"})"));
    fake.failNext(failures, failure);
    Pusher pusher(fake);
    pusher.sender.send(targetOf(QStringLiteral("https://api.day.app/BarkKey123")), MESSAGE);
    QTRY_COMPARE_WITH_TIMEOUT(pusher.records.size(), records.size(), WAIT_MS);
    QCOMPARE(pusher.records, records);
    QCOMPARE(pusher.clock.sleeps(), waits);
    QTRY_VERIFY_WITH_TIMEOUT(!pusher.sender.busy(), WAIT_MS);
    QCOMPARE(fake.requests().size(), waits.size() + 1);
}

void TestPushServices::storedTargetReadsBack()
{
    for (const PushTarget& target :
         {targetOf(QStringLiteral("https://bark.example.net/BarkKey123"), PushTarget::Server::Bark),
          targetOf(QStringLiteral("https://api.telegram.org/bot123456:ABCdef"), PushTarget::Server::Known,
                   QStringLiteral("-1001234")),
          targetOf(QStringLiteral("https://oapi.dingtalk.com/robot/send?access_token=DingToken0"),
                   PushTarget::Server::Known, {}, SECRET)}) {
        QCOMPARE(PushTarget::fromStored(target.stored()), std::optional<PushTarget>(target));
    }
    QCOMPARE(PushTarget::fromStored(QStringLiteral("not json")), std::optional<PushTarget>());
}

// A push service that hangs holds up neither the caller nor the end of the program.
void TestPushServices::pushInFlightEndsWithTheSender()
{
    FakePushService fake;
    fake.serve("api.day.app", "/push", ShopResponse::json(R"({"code":200})"));
    fake.stall();
    auto pusher = std::make_unique<Pusher>(fake);
    QElapsedTimer sent;
    sent.start();
    pusher->sender.send(targetOf(QStringLiteral("https://api.day.app/BarkKey123")), MESSAGE);
    QVERIFY(sent.elapsed() < 100);
    QTRY_COMPARE_WITH_TIMEOUT(fake.requests().size(), std::size_t(1), WAIT_MS);
    QElapsedTimer ending;
    ending.start();
    pusher.reset();
    QVERIFY2(ending.elapsed() < 3000, qPrintable(QString::number(ending.elapsed())));
}

// The phone push leaves from where the rest of the program does.
void TestPushServices::pushTakesTheUsersProxy()
{
    ConnectProxy proxy;
    qputenv("https_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.port()));
    const auto unset = qScopeGuard([] { qunsetenv("https_proxy"); });
    FakePushService fake;
    fake.serve("api.day.app", "/push", ShopResponse::json(R"({"code":200,"message":"success"})"));
    Pusher pusher(fake);
    pusher.sender.send(targetOf(QStringLiteral("https://api.day.app/BarkKey123")), MESSAGE);
    QTRY_COMPARE_WITH_TIMEOUT(pusher.records.size(), 1, WAIT_MS);
    QCOMPARE(pusher.records.front(), QStringLiteral("手机推送“下单成功”已送达：Bark 已收到推送（HTTP 200）"));
    QCOMPARE(proxy.tunnels(), 1);
}

QTEST_GUILESS_MAIN(TestPushServices)
#include "TestPushServices.moc"
