#include "net/HttpClient.h"
#include "net/TransferError.h"
#include "net/TrustStore.h"
#include "practice/CertificateAuthority.h"
#include "practice/FakeShop.h"

#include <curl/curl.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const char* SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt";

QByteArray contentOf(const std::string& path)
{
    // A file that cannot be opened reads as empty bytes, without an error.
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // QVERIFY returns from this helper only: the failure is recorded, but the calling test goes
    // on. Truncate matters to fileIsReadOnceForTheProcess, which replaces a file's whole content
    // under the same path.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The request through the program's client: empty when it succeeded, else the failure's text.
QString failureOf(const FakeShop& shop, const std::string& caFile, const std::string& host)
{
    NetworkOptions network = shop.network();
    network.caFile = caFile;
    HttpClient client(network);
    HttpRequest request;
    request.host = host;
    request.path = "/ping";
    try {
        client.perform(request);
        return {};
    } catch (const TransferError& e) {
        return QString::fromUtf8(e.what());
    }
}

size_t discard(char*, size_t size, size_t count, void*)
{
    // libcurl takes any count other than the full one as a write error and would fail the
    // transfer. Without a callback it would print the body to standard output.
    return size * count;
}

// The same request through libcurl alone, reading the CA file itself as it
// does by default: the reference the shared store must agree with.
CURLcode libcurlAlone(const FakeShop& shop, const std::string& caFile, const std::string& host)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    // libcurl keeps a pointer to this list and does not copy it, so the list must live until
    // curl_easy_perform has returned.
    std::unique_ptr<curl_slist, HttpClient::SlistDeleter> connectTo(
        curl_slist_append(nullptr, shop.network().connectTo.front().c_str()));
    const std::string url = "https://" + host + "/ping";
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connectTo.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);
    // With no file given the option stays unset, which leaves libcurl on its default CA store.
    if (!caFile.empty())
        curl_easy_setopt(handle.get(), CURLOPT_CAINFO, caFile.c_str());
    return curl_easy_perform(handle.get());
}

} // namespace

class TestTrustStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void trustsAsLibcurlDoes_data();
    void trustsAsLibcurlDoes();
    void fileIsReadOnceForTheProcess();
    void connectionsOnManyThreadsShareTheStore();

private:
    // Deleted with its content when the test object goes, so the files written into it last
    // through all the tests.
    QTemporaryDir dir_;
    std::string bundle_;
    std::string shopCertificate_;
};

void TestTrustStore::initTestCase()
{
    // As on a user's machine: the system's store, with the fake shop's CA added to it.
    bundle_ = dir_.filePath(QStringLiteral("bundle.pem")).toStdString();
    writeFile(QString::fromStdString(bundle_),
              contentOf(SYSTEM_STORE) + contentOf(CertificateAuthority::shop().caFile()));
    shopCertificate_ = dir_.filePath(QStringLiteral("shop.pem")).toStdString();
    CertificateAuthority::shop().writeShopCertificate(shopCertificate_);
}

void TestTrustStore::trustsAsLibcurlDoes_data()
{
    QTest::addColumn<QByteArray>("caFile"); // "bundle": the system's store with the shop's CA added
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("failure"); // part of the failure's text; empty: trusted

    const QByteArray ca = QByteArray::fromStdString(CertificateAuthority::shop().caFile());
    const QByteArray api("api.m.jd.com");
    const QByteArray certificate("certificate");
    QTest::newRow("the shop's CA") << ca << api << QByteArray();
    QTest::newRow("the system's store with the shop's CA")
        << QByteArray("bundle") << QByteArray("trade.jd.com") << QByteArray();
    // The file holds the leaf but not its issuer. It passes only if a certificate found in the
    // store may end the chain without being a root.
    QTest::newRow("the shop's own certificate, as a partial chain")
        << QByteArray::fromStdString(shopCertificate_) << api << QByteArray();
    QTest::newRow("a CA that signed nothing of the shop's")
        << QByteArray::fromStdString(CertificateAuthority::unrelated().caFile()) << api << certificate;
    // The CA is the right one here, so the chain verifies and only the host name check can refuse.
    QTest::newRow("a name outside the certificate") << ca << QByteArray("shop.example") << certificate;
    QTest::newRow("the system's roots alone") << QByteArray() << api << certificate;
    // This fails while the store is loaded, before any certificate is judged, hence a different
    // fragment to look for than in the rows above.
    QTest::newRow("a CA file that is not there")
        << dir_.filePath(QStringLiteral("none.pem")).toUtf8() << api << QByteArray("CA cert");
}

void TestTrustStore::trustsAsLibcurlDoes()
{
    QFETCH(QByteArray, caFile);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, failure);
    const std::string file = caFile == "bundle" ? bundle_ : caFile.toStdString();
    FakeShop shop;
    shop.route("GET", host.toStdString(), "/ping",
               [](const ShopRequest&) { return ShopResponse::text("pong"); });

    const QString outcome = failureOf(shop, file, host.toStdString());

    QVERIFY2(failure.isEmpty() ? outcome.isEmpty()
                               : outcome.contains(QString::fromUtf8(failure), Qt::CaseInsensitive),
             qPrintable(outcome));
    const CURLcode reference = libcurlAlone(shop, file, host.toStdString());
    QCOMPARE(outcome.isEmpty(), reference == CURLE_OK);
    // The same failure as libcurl's, worded in Chinese with libcurl's text in brackets.
    const QString libcurlText = QString::fromUtf8(curl_easy_strerror(reference));
    if (!outcome.isEmpty())
        QVERIFY2(outcome == libcurlText || outcome.endsWith(u'（' + libcurlText + u'）'),
                 qPrintable(outcome));
}

void TestTrustStore::fileIsReadOnceForTheProcess()
{
    // A file name no other test uses: since a path is read once per process, one loaded earlier
    // would make the first request prove nothing.
    const QString path = dir_.filePath(QStringLiteral("read-once.pem"));
    writeFile(path, contentOf(CertificateAuthority::shop().caFile()));
    FakeShop shop;
    shop.route("GET", "api.m.jd.com", "/ping", [](const ShopRequest&) { return ShopResponse::text("pong"); });
    QCOMPARE(failureOf(shop, path.toStdString(), "api.m.jd.com"), QString());

    // A CA that signed nothing of the shop's now, yet a new client on a new connection still trusts the
    // shop: nothing reads the file again.
    writeFile(path, contentOf(CertificateAuthority::unrelated().caFile()));
    FakeShop another;
    another.route("GET", "api.m.jd.com", "/ping",
                  [](const ShopRequest&) { return ShopResponse::text("pong"); });
    QCOMPARE(failureOf(another, path.toStdString(), "api.m.jd.com"), QString());
    // Compares addresses: the same path must give the very same object, not an equal copy.
    QCOMPARE(&TrustStore::forFile(path.toStdString()), &TrustStore::forFile(path.toStdString()));
}

void TestTrustStore::connectionsOnManyThreadsShareTheStore()
{
    FakeShop shop;
    shop.route("GET", "api.m.jd.com", "/ping", [](const ShopRequest&) { return ShopResponse::text("pong"); });
    // The threads only count, and the checks wait for the main thread, because a failing QCOMPARE
    // merely returns from the function it stands in.
    std::atomic<int> trusted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // A client of its own: a handle and a connection of its own, opened at the same time as the
            // others.
            if (failureOf(shop, bundle_, "api.m.jd.com").isEmpty())
                ++trusted;
        });
    // The lambdas hold references to shop and trusted, so every thread must end before these leave
    // scope.
    for (auto& thread : threads)
        thread.join();
    QCOMPARE(trusted.load(), 4);
    // Four clients must show up as four connections; a reused one would lower the count and the
    // test would no longer cover simultaneous handshakes.
    QCOMPARE(shop.connectionCount(), 4);
}

QTEST_GUILESS_MAIN(TestTrustStore)
#include "TestTrustStore.moc"
