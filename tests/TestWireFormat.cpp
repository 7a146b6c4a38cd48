#include "net/FormFields.h"
#include "shop/ShopError.h"
#include "shop/WireFormat.h"
#include "support/FakeClock.h"

#include <QRegularExpression>
#include <QtTest>

class TestWireFormat : public QObject
{
    Q_OBJECT

private slots:
    void parseJsonUnwraps_data();
    void parseJsonUnwraps();
    void parseJsonFails_data();
    void parseJsonFails();
    void parseFailureNamesPlaceNotContent_data();
    void parseFailureNamesPlaceNotContent();
    void replyIsDescribedNotQuoted_data();
    void replyIsDescribedNotQuoted();
    void sizeText_data();
    void sizeText();
    void callbackNameHasSevenDigits();
    void timestampIsWholeMilliseconds();
    void formEncodingKeepsOrderAndRepeatsLists();
    void formEncodingEscapes_data();
    void formEncodingEscapes();
    void pathSegmentCannotEscapeThePath_data();
    void pathSegmentCannotEscapeThePath();
    void truthiness_data();
    void truthiness();
};

void TestWireFormat::parseJsonUnwraps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("jsonp") << "jQuery1234567({\"code\":200,\"ticket\":\"t\"});"
                           << "{\"code\":200,\"ticket\":\"t\"}";
    // Cutting at the first closing brace would leave {"a":{"b":{"c":1} with two objects still
    // open, so the last one has to be used.
    QTest::newRow("nested keeps outermost") << "cb({\"a\":{\"b\":{\"c\":1}}})"
                                            << "{\"a\":{\"b\":{\"c\":1}}}";
    QTest::newRow("plain object") << "{\"x\":[1,2]}"
                                  << "{\"x\":[1,2]}";
    // The brace inside the string is not the end of the object. From the first "{" to the last "}"
    // the stretch is {"k":"}"}, and the comment marks on both sides fall away.
    QTest::newRow("text on both sides") << "/**/ cb( {\"k\":\"}\"} ) // done"
                                        << "{\"k\":\"}\"}";
}

void TestWireFormat::parseJsonUnwraps()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const auto value = WireFormat::parseJson(text.toStdString());
    // Both sides go through parse and dump, so spacing and key order cannot make equal values
    // differ.
    QCOMPARE(QString::fromStdString(value.dump()),
             QString::fromStdString(nlohmann::json::parse(expected.toStdString()).dump()));
}

void TestWireFormat::parseJsonFails_data()
{
    QTest::addColumn<QString>("text");
    // The array is valid JSON, but without a brace there is no object to unwrap.
    QTest::newRow("no brace") << "jQuery1([1,2])";
    QTest::newRow("no closing brace") << "cb({\"a\":1)";
    // Both braces exist, but the last "}" is at index 0 and the first "{" at 7, so a length
    // computed from them would be negative.
    QTest::newRow("closing before opening") << "} text {";
    // The braces are found and the JSON parser itself refuses the content; its exception must
    // still arrive as a ShopError of kind Parse.
    QTest::newRow("invalid inside") << "cb({\"a\":})";
    QTest::newRow("empty") << "";
}

void TestWireFormat::parseJsonFails()
{
    QFETCH(QString, text);
    try {
        WireFormat::parseJson(text.toStdString());
        QFAIL("parseJson accepted a text without a JSON object");
    } catch (const ShopError& e) {
        QCOMPARE(e.kind(), ShopError::Kind::Parse);
    }
}

// nlohmann's own message quotes what it read ("last read: '…'"): a cookie
// value the shop echoed would reach the status line and the log.
void TestWireFormat::parseFailureNamesPlaceNotContent_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("jsonp");
    QTest::addColumn<QString>("expected");
    const QString bad = QStringLiteral("回复不是有效的 JSON: [json.exception.parse_error.101] ");
    QTest::newRow("bad literal")
        << R"({"thor":SECRET-COOKIE-VALUE})" << false
        << bad + QStringLiteral("在第 9 字节：syntax error while parsing value - invalid literal");
    QTest::newRow("trailing comma")
        << R"({"thor":"SECRET-COOKIE-VALUE",})" << false
        << bad + QStringLiteral("在第 31 字节：syntax error while parsing object key - unexpected '}'; "
                                "expected string literal");
    QTest::newRow("a quote in what was read")
        << R"({"a":tr'; expected '}' SECRET-COOKIE-VALUE})" << false
        << bad + QStringLiteral("在第 8 字节：syntax error while parsing value - invalid literal");
    QTest::newRow("control character in a string")
        << QStringLiteral("{\"thor\":\"SECRET-COOKIE-VALUE\t\"}") << false
        << bad + QStringLiteral("在第 29 字节：syntax error while parsing value - invalid string: control "
                                "character U+0009 (HT) "
                                "must be escaped to \\u0009 or \\t");
    QTest::newRow("cut short")
        << R"({"thor":"SECRET-COOKIE-VALUE)" << false
        << bad + QStringLiteral("在第 29 字节：syntax error while parsing value - invalid string: missing "
                                "closing quote");
    QTest::newRow("number too large")
        << R"({"thor":1e99999,"v":"SECRET-COOKIE-VALUE"})" << false
        << QStringLiteral("回复不是有效的 JSON: [json.exception.out_of_range.406] "
                          "number overflow");
    QTest::newRow("inside JSONP, counted from the reply's start")
        << R"(jQuery1234567({"thor":SECRET-COOKIE-VALUE}))" << true
        << bad + QStringLiteral("在第 23 字节：syntax error while parsing value - invalid literal");
    QTest::newRow("empty")
        << "" << false
        << bad + QStringLiteral("在第 1 字节：syntax error while parsing value - unexpected end of input; "
                                "expected '[', '{', or a literal");
}

void TestWireFormat::parseFailureNamesPlaceNotContent()
{
    QFETCH(QString, text);
    QFETCH(bool, jsonp);
    QFETCH(QString, expected);
    QString message;
    try {
        if (jsonp)
            WireFormat::parseJson(text.toStdString());
        else
            WireFormat::parsePlainJson(text.toStdString());
        QFAIL("the text was accepted");
    } catch (const ShopError& e) {
        QCOMPARE(e.kind(), ShopError::Kind::Parse);
        message = QString::fromUtf8(e.what());
    }
    QVERIFY2(message == expected, qPrintable(message));
    QVERIFY(!message.contains(QStringLiteral("SECRET")));
}

void TestWireFormat::replyIsDescribedNotQuoted_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    const QString html = QStringLiteral("text/html; charset=utf-8");
    const QString json = QStringLiteral("application/json");
    QTest::newRow("busy page") << 200 << html << QByteArray("<html>") + QByteArray(200 * 1024 - 6, 'x')
                               << QStringLiteral("网页（HTTP 200，约 200 KB）");
    QTest::newRow("page served as JSON")
        << 502 << json << QByteArray("\xEF\xBB\xBF\n  <!DOCTYPE html><p>忙</p>")
        << QStringLiteral("网页（HTTP 502，31 字节）");
    QTest::newRow("HTML by its type")
        << 200 << html << QByteArray("系统繁忙") << QStringLiteral("网页（HTTP 200，12 字节）");
    QTest::newRow("empty") << 204 << json << QByteArray() << QStringLiteral("空回复（HTTP 204）");
    QTest::newRow("white space") << 200 << json << QByteArray("\r\n\t ")
                                 << QStringLiteral("空白回复（HTTP 200，4 字节）");
    QTest::newRow("plain text") << 429 << json << QByteArray("Too Many Requests")
                                << QStringLiteral("一段文字（HTTP 429，17 字节）");
    QTest::newRow("JSONP") << 200 << json << QByteArray(R"(jQuery1({"a":)")
                           << QStringLiteral("JSON 回复（HTTP 200，13 字节）");
    QTest::newRow("JSON scalar") << 200 << json << QByteArray("null")
                                 << QStringLiteral("JSON 回复（HTTP 200，4 字节）");
    QTest::newRow("a brace far into text")
        << 200 << json << QByteArray("busy (") + QByteArray(100, ' ') + "{}"
        << QStringLiteral("一段文字（HTTP 200，108 字节）");
}

void TestWireFormat::replyIsDescribedNotQuoted()
{
    QFETCH(int, status);
    QFETCH(QString, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    HttpReply reply;
    reply.status = status;
    reply.contentType = contentType.toStdString();
    reply.body = body.toStdString();
    QCOMPARE(QString::fromStdString(WireFormat::describeReply(reply)), expected);
}

void TestWireFormat::sizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0") << qint64(0) << QStringLiteral("0 字节");
    QTest::newRow("1023") << qint64(1023) << QStringLiteral("1023 字节");
    QTest::newRow("1 KB") << qint64(1024) << QStringLiteral("约 1 KB");
    QTest::newRow("1.5 KB rounds up") << qint64(1536) << QStringLiteral("约 2 KB");
    QTest::newRow("just under 1 MB") << qint64(1024 * 1024 - 1) << QStringLiteral("约 1024 KB");
    QTest::newRow("15 MB") << qint64(15 * 1024 * 1024) << QStringLiteral("约 15.0 MB");
}

void TestWireFormat::sizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(WireFormat::sizeText(std::size_t(bytes))), expected);
}

void TestWireFormat::callbackNameHasSevenDigits()
{
    // The first digit is never 0, so the number lies between 1000000 and 9999999.
    const QRegularExpression pattern(QStringLiteral("^jQuery[1-9][0-9]{6}$"));
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString name = QString::fromStdString(WireFormat::callbackName());
        QVERIFY2(pattern.match(name).hasMatch(), qPrintable(name));
        seen.insert(name);
    }
    // Chance repeats are allowed for: 2000 draws from 9000000 numbers give about 0.2 repeated
    // pairs on average, while the check tolerates up to 99 repeats.
    QVERIFY2(seen.size() > 1900, "callback names are not drawn anew");
}

void TestWireFormat::timestampIsWholeMilliseconds()
{
    FakeClock clock(QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1781234567891)));
    QCOMPARE(QString::fromStdString(WireFormat::timestamp(clock)), QStringLiteral("1781234567891"));
    const QString real = QString::fromStdString(WireFormat::timestamp(Clock::system()));
    // Thirteen digits mean milliseconds: the present time in seconds has ten, and a fraction or an
    // exponent would not match.
    QVERIFY2(QRegularExpression(QStringLiteral("^[1-9][0-9]{12}$")).match(real).hasMatch(), qPrintable(real));
}

void TestWireFormat::formEncodingKeepsOrderAndRepeatsLists()
{
    // z stays ahead of a, so fields are not sorted. An absent optional and an empty list leave no
    // trace, whereas an empty string is still sent, as "a=".
    FormFields fields;
    fields.add("z", std::string("1"))
        .add("absent", std::optional<std::string>())
        .addList("list", {"a", "b"})
        .addList("empty", {})
        .add("n", 3LL)
        .add("a", std::string());
    QCOMPARE(QString::fromStdString(fields.encode()), QStringLiteral("z=1&list=a&list=b&n=3&a="));
}

void TestWireFormat::formEncodingEscapes_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("space is plus") << "a b"
                                   << "a+b";
    QTest::newRow("json") << "{\"originid\":\"1\"}"
                          << "%7B%22originid%22%3A%221%22%7D";
    // A literal plus must become %2B, since a bare plus stands for a space in a form.
    QTest::newRow("reserved") << "a&b=c+d/e?"
                              << "a%26b%3Dc%2Bd%2Fe%3F";
    // Escaping works on UTF-8 bytes: each of the two characters takes three bytes and so gives
    // three escapes.
    QTest::newRow("utf-8") << QStringLiteral("个人") << "%E4%B8%AA%E4%BA%BA";
    QTest::newRow("unreserved kept") << "A-z_0.9~"
                                     << "A-z_0.9~";
}

void TestWireFormat::formEncodingEscapes()
{
    QFETCH(QString, value);
    QFETCH(QString, encoded);
    QCOMPARE(QString::fromStdString(FormFields::encodeComponent(value.toStdString())), encoded);
}

void TestWireFormat::pathSegmentCannotEscapeThePath_data()
{
    QTest::addColumn<QString>("sku");
    QTest::addColumn<QString>("segment");
    QTest::newRow("digits unchanged") << "100012043978"
                                      << "100012043978";
    // Dots are unreserved and stay; the escaped slash is what keeps the whole value a single
    // segment.
    QTest::newRow("slash and dots") << "../admin"
                                    << "..%2Fadmin";
    QTest::newRow("query") << "1?x=2#f"
                           << "1%3Fx%3D2%23f";
    // Carriage return and line feed become %0D%0A, so the value cannot end the request line and
    // begin a header.
    QTest::newRow("header injection") << "1\r\nX-Evil: 1"
                                      << "1%0D%0AX-Evil%3A%201";
    // In a path a space is %20, unlike the plus of form encoding.
    QTest::newRow("space") << "1 2"
                           << "1%202";
}

void TestWireFormat::pathSegmentCannotEscapeThePath()
{
    QFETCH(QString, sku);
    QFETCH(QString, segment);
    QCOMPARE(QString::fromStdString(WireFormat::pathSegment(sku.toStdString())), segment);
}

void TestWireFormat::truthiness_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("truthy");
    QTest::newRow("false") << "false" << false;
    QTest::newRow("null") << "null" << false;
    QTest::newRow("zero") << "0" << false;
    QTest::newRow("zero float") << "0.0" << false;
    QTest::newRow("empty string") << "\"\"" << false;
    QTest::newRow("empty array") << "[]" << false;
    QTest::newRow("empty object") << "{}" << false;
    QTest::newRow("true") << "true" << true;
    QTest::newRow("one") << "1" << true;
    // A string counts by its length, not by what it spells, so "0" and "false" are true.
    QTest::newRow("string 0") << "\"0\"" << true;
    QTest::newRow("string false") << "\"false\"" << true;
    // Containers count by size alone: one element is enough, even if that element is itself false.
    QTest::newRow("array") << "[0]" << true;
    QTest::newRow("object") << "{\"a\":null}" << true;
}

void TestWireFormat::truthiness()
{
    QFETCH(QString, json);
    QFETCH(bool, truthy);
    QCOMPARE(WireFormat::isTruthy(nlohmann::json::parse(json.toStdString())), truthy);
}

QTEST_GUILESS_MAIN(TestWireFormat)
#include "TestWireFormat.moc"
