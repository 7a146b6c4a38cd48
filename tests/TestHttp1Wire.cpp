// The kept-open reader's own cases, each read whole and a byte at a time.
#include "net/Http1Wire.h"

#include <QTest>

#include <curl/curl.h>

#include <cstring>
#include <string>

namespace {

Http1Wire::Result read(const std::string& reply, std::size_t piece, std::size_t maxBody = 1024)
{
    std::size_t at = 0;
    const Http1Wire::ByteSource source = [&](char* buffer, std::size_t room, CurlConnection::WaitEnd& end) {
        if (at == reply.size()) {
            end = CurlConnection::WaitEnd::Closed;
            return std::size_t(0);
        }
        const std::size_t count = std::min({piece, room, reply.size() - at});
        std::memcpy(buffer, reply.data() + at, count);
        at += count;
        end = CurlConnection::WaitEnd::Data;
        return count;
    };
    return Http1Wire::readReply(source, maxBody, "www.shop.test");
}

} // namespace

class TestHttp1Wire : public QObject
{
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
};

void TestHttp1Wire::reads_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status"); // 0: the read fails
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code"); // libcurl's error when it fails

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray te = "Transfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("status with reason") << ok + "Content-Length: 2\r\n\r\nok" << 200 << QByteArray("ok") << 0;
    QTest::newRow("status without reason")
        << QByteArray("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n") << 404 << QByteArray() << 0;
    QTest::newRow("status of four digits")
        << QByteArray("HTTP/1.1 2000 OK\r\n\r\n") << 0 << QByteArray() << int(CURLE_WEIRD_SERVER_REPLY);
    QTest::newRow("HTTP/2 status line")
        << QByteArray("HTTP/2 200\r\n\r\n") << 0 << QByteArray() << int(CURLE_WEIRD_SERVER_REPLY);
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0\r\n") << 0 << QByteArray()
                              << int(CURLE_UNSUPPORTED_PROTOCOL);
    QTest::newRow("length with blanks and more")
        << ok + "Content-Length:  3, 3\r\n\r\nabc" << 200 << QByteArray("abc") << 0;
    QTest::newRow("length negative") << ok + "Content-Length: -1\r\n\r\n"
                                     << 0 << QByteArray() << int(CURLE_WEIRD_SERVER_REPLY);
    QTest::newRow("chunk size in capitals") << ok + te + "A\r\n0123456789\r\n0\r\n\r\n"
                                            << 200 << QByteArray("0123456789") << 0;
    QTest::newRow("chunk size with extension") << ok + te + "3;x=y\r\nabc\r\n0\r\n\r\n"
                                               << 200 << QByteArray("abc") << 0;
    QTest::newRow("chunk size of 17 digits") << ok + te + "00000000000000003\r\nabc\r\n0\r\n\r\n"
                                             << 0 << QByteArray() << int(CURLE_RECV_ERROR);
    QTest::newRow("chunk size over a curl_off_t") << ok + te + "8000000000000000\r\n"
                                                  << 0 << QByteArray() << int(CURLE_RECV_ERROR);
    QTest::newRow("folded header") << ok + "A: 1\r\n\t2\r\nContent-Length: 1\r\n\r\nx" << 200
                                   << QByteArray("x") << 0;
    QTest::newRow("folded first header")
        << ok + " A: 1\r\nContent-Length: 1\r\n\r\nx" << 200 << QByteArray("x") << 0;
    QTest::newRow("interim replies") << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\n\r\n" + ok +
                                            "Content-Length: 1\r\n\r\nx"
                                     << 200 << QByteArray("x") << 0;
    QTest::newRow("204 has no body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\nextra") << 204
                                     << QByteArray() << 0;
    QTest::newRow("304 has no body") << QByteArray("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n")
                                     << 304 << QByteArray() << 0;
    QTest::newRow("close-delimited") << QByteArray("HTTP/1.1 200 OK\r\n\r\nall of it") << 200
                                     << QByteArray("all of it") << 0;
    QTest::newRow("body at the limit")
        << ok + "Content-Length: 1024\r\n\r\n" + QByteArray(1024, 'b') << 200 << QByteArray(1024, 'b') << 0;
    QTest::newRow("body over the limit") << ok + "Content-Length: 1025\r\n\r\n" + QByteArray(1025, 'b') << 0
                                         << QByteArray() << int(CURLE_WRITE_ERROR);
    QTest::newRow("header line at the cap") << ok + "X: " + QByteArray(100 * 1024 - 5, 'h') + "\r\n\r\n"
                                            << 0 << QByteArray() << int(CURLE_OUT_OF_MEMORY);
    QTest::newRow("headers over 300 KiB") << ok + [] {
        QByteArray lines;
        for (int i = 0; i < 320; ++i)
            lines += "X: " + QByteArray(1019, 'h') + "\r\n";
        return lines;
    }() + "\r\n" << 0 << QByteArray() << int(CURLE_RECV_ERROR);
    QTest::newRow("trailers without end") << ok + te + "0\r\n" + [] {
        QByteArray lines;
        for (int i = 0; i < 4000; ++i)
            lines += "X-T: " + QByteArray(95, 't') + "\r\n";
        return lines;
    }() << 0 << QByteArray() << int(CURLE_RECV_ERROR);
    QTest::newRow("trailer too long") << ok + te + "0\r\nX: " + QByteArray(4100, 't') + "\r\n\r\n"
                                      << 0 << QByteArray() << int(CURLE_RECV_ERROR);
}

void TestHttp1Wire::reads()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, code);

    for (const std::size_t piece : {std::size_t(1), std::size_t(1) << 20}) {
        const Http1Wire::Result result = read(reply.toStdString(), piece);
        if (status == 0) {
            QVERIFY(result.outcome != Http1Wire::Result::Outcome::Reply);
            QCOMPARE(QString::fromStdString(result.failure),
                     QString::fromUtf8(curl_easy_strerror(static_cast<CURLcode>(code))));
        } else {
            QCOMPARE(result.outcome, Http1Wire::Result::Outcome::Reply);
            QCOMPARE(result.reply.status, status);
            QCOMPARE(QByteArray::fromStdString(result.reply.body), body);
        }
    }
}

QTEST_GUILESS_MAIN(TestHttp1Wire)
#include "TestHttp1Wire.moc"
