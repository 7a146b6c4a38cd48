#include "net/CookieJar.h"
#include "shop/SecretScrubber.h"
#include "support/ShopRoad.h"

#include <QtTest>

// The session's secrets in every form a text may carry them in: the password
// as typed and as the order form sends it, and the jar's cookie values.
namespace {

// A session with `password` and a cookie of each value in its jar.
struct Secrets : ShopRoad
{
    Secrets(const QString& password, const QStringList& cookies)
        : ShopRoad({.parts = ShopRoad::NoPart, .loggedIn = false})
    {
        if (!password.isEmpty())
            session().setPassword(password.toStdString());
        std::vector<std::string> lines;
        for (qsizetype i = 0; i < cookies.size(); ++i)
            lines.push_back(".jd.com\tTRUE\t/\tFALSE\t0\tc" + std::to_string(i) + "\t" +
                            cookies[i].toStdString());
        session().sess->jar().addLines(lines);
    }
};

// Compares without printing the text that was masked: a failure must not show
// the secret it let through. The expected text holds none.
bool sameAs(const QString& actual, const QString& expected, QByteArray& why)
{
    if (actual == expected)
        return true;
    why = "expected \"" + expected.toUtf8() + "\", got another text of " +
          QByteArray::number(actual.toUtf8().size()) + " bytes";
    return false;
}

} // namespace

class TestSecretScrubber : public QObject
{
    Q_OBJECT

private slots:
    void masksEveryFormOfTheSecrets_data();
    void masksEveryFormOfTheSecrets();
    void refusalReasonIsMaskedBeforeItIsCut();
    void scrubberWithoutSecretsKeepsTheText();
};

void TestSecretScrubber::masksEveryFormOfTheSecrets_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("cookies");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");

    const QString plain = QStringLiteral("pay-secret-4711");
    const QString digits = QStringLiteral("135790");
    const QString spaced = QStringLiteral("my pass@1");
    const QString chinese = QStringLiteral("钥匙é7x");
    const QString thor = QStringLiteral("FAKE-THOR-LOGIN");

    QTest::newRow("as typed") << plain << QStringList() << QStringLiteral("支付密码 pay-secret-4711 错误")
                              << QStringLiteral("支付密码 *** 错误");
    QTest::newRow("as sent, u3 before each character")
        << plain << QStringList() << QStringLiteral("参数 u3pu3au3yu3-u3su3eu3cu3ru3eu3tu3-u34u37u31u31 无效")
        << QStringLiteral("参数 *** 无效");
    QTest::newRow("digits only, as typed")
        << digits << QStringList() << QStringLiteral("密码135790错误") << QStringLiteral("密码***错误");
    QTest::newRow("digits only, as sent")
        << digits << QStringList() << QStringLiteral("payPassword=u31u33u35u37u39u30&x=1")
        << QStringLiteral("payPassword=***&x=1");
    QTest::newRow("digits only, shorter than a cookie value kept")
        << QStringLiteral("2468") << QStringList() << QStringLiteral("密码 2468")
        << QStringLiteral("密码 ***");
    QTest::newRow("digits only, also a short cookie's value")
        << QStringLiteral("2468") << QStringList{QStringLiteral("2468")} << QStringLiteral("v=2468")
        << QStringLiteral("v=***");
    QTest::newRow("space and @, as the order form encodes it")
        << spaced << QStringList()
        << QStringLiteral("submitOrderParam.payPassword=u3mu3yu3+u3pu3au3su3su3%40u31&submitOrderParam.x=1")
        << QStringLiteral("submitOrderParam.payPassword=***&submitOrderParam.x=1");
    QTest::newRow("space and @, percent-encoded, lower-case hex")
        << spaced << QStringList() << QStringLiteral("pw=my%20pass%401;") << QStringLiteral("pw=***;");
    QTest::newRow("space and @, form-encoded")
        << spaced << QStringList() << QStringLiteral("pw=my+pass%401") << QStringLiteral("pw=***");
    QTest::newRow("space and @, JSON-escaped")
        << spaced << QStringList() << QStringLiteral(R"({"msg":"my\u0020pass\u00401"})")
        << QStringLiteral(R"({"msg":"***"})");
    QTest::newRow("space and @, HTML decimal and hex references")
        << spaced << QStringList() << QStringLiteral("<p>my&#32;pass&#x40;1</p><p>&#109;y pass&#X0040;1</p>")
        << QStringLiteral("<p>***</p><p>***</p>");
    QTest::newRow("quotes and backslash, JSON-escaped")
        << QStringLiteral(R"(pa"ss\wo/rd)") << QStringList() << QStringLiteral(R"({"msg":"pa\"ss\\wo\/rd"})")
        << QStringLiteral(R"({"msg":"***"})");
    QTest::newRow("markup characters, HTML named references")
        << QStringLiteral(R"(a<b&c>"d'e)") << QStringList()
        << QStringLiteral("<td>a&lt;b&amp;c&GT;&quot;d&apos;e</td>") << QStringLiteral("<td>***</td>");
    QTest::newRow("non-ASCII, as typed")
        << chinese << QStringList() << QStringLiteral("错误：钥匙é7x。") << QStringLiteral("错误：***。");
    QTest::newRow("non-ASCII, as sent")
        << chinese << QStringList() << QStringLiteral("u3钥u3匙u3éu37u3x") << QStringLiteral("***");
    QTest::newRow("non-ASCII, as sent and URL-encoded")
        << chinese << QStringList() << QStringLiteral("payPassword=u3%E9%92%A5u3%E5%8C%99u3%C3%A9u37u3x")
        << QStringLiteral("payPassword=***");
    QTest::newRow("non-ASCII, JSON-escaped")
        << chinese << QStringList() << QStringLiteral(R"("\u94a5\u5319\u00E97x")")
        << QStringLiteral(R"("***")");
    QTest::newRow("non-ASCII, JavaScript escape()")
        << chinese << QStringList() << QStringLiteral("%u94A5%u5319%E97x") << QStringLiteral("***");
    QTest::newRow("non-ASCII, HTML references")
        << chinese << QStringList() << QStringLiteral("&#38053;&#x5319;&#233;7x") << QStringLiteral("***");
    QTest::newRow("beyond the first plane, JSON surrogates")
        << QStringLiteral("k😀9z") << QStringList() << QStringLiteral(R"(k\ud83d\uDE009z k😀9z k&#128512;9z)")
        << QStringLiteral("*** *** ***");
    QTest::newRow("forms mixed within one occurrence")
        << plain << QStringList() << QStringLiteral("pay%2Dsecret&#45;47\\u00311") << QStringLiteral("***");

    QTest::newRow("cookie value") << QString() << QStringList{thor}
                                  << QStringLiteral("thor=FAKE-THOR-LOGIN 无效")
                                  << QStringLiteral("thor=*** 无效");
    QTest::newRow("cookie value, URL-encoded")
        << QString() << QStringList{QStringLiteral("tok/en=12")} << QStringLiteral("t=tok%2Fen%3D12&")
        << QStringLiteral("t=***&");
    QTest::newRow("cookie value kept encoded, echoed decoded")
        << QString() << QStringList{QStringLiteral("a%2Bb%3D%3Dcd")}
        << QStringLiteral("[a+b==cd] [a%2Bb%3D%3Dcd]") << QStringLiteral("[***] [***]");
    QTest::newRow("cookie value, JSON-escaped")
        << QString() << QStringList{QStringLiteral("tok/en-12345")} << QStringLiteral(R"("tok\/en-12345")")
        << QStringLiteral(R"("***")");
    QTest::newRow("every cookie of the jar")
        << QString() << QStringList{thor, QStringLiteral("wlfstk-77AB")}
        << QStringLiteral("a FAKE-THOR-LOGIN b wlfstk-77AB c") << QStringLiteral("a *** b *** c");
    QTest::newRow("six-character cookie value") << QString() << QStringList{QStringLiteral("abc123")}
                                                << QStringLiteral("v=abc123") << QStringLiteral("v=***");
    QTest::newRow("short cookie value kept") << QString() << QStringList{QStringLiteral("zh_CN")}
                                             << QStringLiteral("lang=zh_CN") << QStringLiteral("lang=zh_CN");

    QTest::newRow("none of them in the text")
        << plain << QStringList{thor} << QStringLiteral("100012043978 满足下单条件，开始执行")
        << QStringLiteral("100012043978 满足下单条件，开始执行");
    QTest::newRow("no secrets at all")
        << QString() << QStringList() << QStringLiteral("京东回复：很遗憾没有抢到")
        << QStringLiteral("京东回复：很遗憾没有抢到");
    QTest::newRow("near misses and broken escapes")
        << plain << QStringList{thor}
        << QStringLiteral("pay-secret-471 u3pu3a FAKE-THOR 50% &# &#x; \\u00 %u %4 \\")
        << QStringLiteral("pay-secret-471 u3pu3a FAKE-THOR 50% &# &#x; \\u00 %u %4 \\");

    QTest::newRow("overlapping occurrences") << QStringLiteral("abab") << QStringList()
                                             << QStringLiteral("x ababab y") << QStringLiteral("x *** y");
    QTest::newRow("occurrences one after the other")
        << plain << QStringList() << QStringLiteral("pay-secret-4711pay-secret-4711.")
        << QStringLiteral("***.");
    QTest::newRow("password inside a cookie value")
        << QStringLiteral("4711") << QStringList{QStringLiteral("tok4711en")}
        << QStringLiteral("tok4711en 4711 to4711") << QStringLiteral("*** *** to***");
    QTest::newRow("cookie value overlapping the password")
        << QStringLiteral("secret-99") << QStringList{QStringLiteral("99-token")}
        << QStringLiteral("=secret-99-token=") << QStringLiteral("=***=");
}

void TestSecretScrubber::masksEveryFormOfTheSecrets()
{
    QFETCH(QString, password);
    QFETCH(QStringList, cookies);
    QFETCH(QString, text);
    QFETCH(QString, masked);
    Secrets secrets(password, cookies);
    QByteArray why;
    const QString actual = QString::fromStdString(secrets.session().withoutSecrets(text.toStdString()));
    QVERIFY2(sameAs(actual, masked, why), why.constData());
}

// The record's 200 characters are taken once the secrets are out: a password
// across the cut leaves nothing of itself.
void TestSecretScrubber::refusalReasonIsMaskedBeforeItIsCut()
{
    Secrets secrets(QStringLiteral("pay-secret-4711"), {QStringLiteral("FAKE-THOR-LOGIN")});
    const std::string filler(190, 'x');
    const auto reason = [&secrets](const std::string& message) {
        return QString::fromStdString(
            secrets.session().refusalReason({{"success", false}, {"message", message}}));
    };
    const QString acrossTheCut = reason(filler + "pay-secret-4711\nFAKE-THOR-LOGIN");
    const QString asReferences = reason("密码 pay&#45;secret&#45;4711 错误");
    QByteArray why;
    QVERIFY2(sameAs(acrossTheCut,
                    QStringLiteral("京东回复：") + QString::fromStdString(filler) + QStringLiteral("*** *…"),
                    why),
             why.constData());
    QVERIFY2(sameAs(asReferences, QStringLiteral("京东回复：密码 *** 错误"), why), why.constData());
}

void TestSecretScrubber::scrubberWithoutSecretsKeepsTheText()
{
    SecretScrubber scrubber;
    scrubber.addPassword({}, {});
    scrubber.addCookieValue("short");
    const std::string text = "京东回复：很遗憾没有抢到 &amp; %40 \\u0040";
    QCOMPARE(scrubber.scrub(text), text);
}

QTEST_MAIN(TestSecretScrubber)
#include "TestSecretScrubber.moc"
