#include "net/CookieJar.h"

#include <QtTest>

namespace {

std::string line(const std::string& name, const std::string& value, const std::string& domain = ".jd.com")
{
    return domain + "\tTRUE\t/\tFALSE\t0\t" + name + "\t" + value;
}

} // namespace

class TestCookieJar : public QObject
{
    Q_OBJECT

private slots:
    void changesKeepEachCookieOnceInItsPlace();
};

// A request's changes remove, replace and add; later ones find every cookie
// where it is, after a removal moved the others up.
void TestCookieJar::changesKeepEachCookieOnceInItsPlace()
{
    CookieJar jar;
    jar.addLines({line("a", "1"), line("b", "1"), line("c", "1"), line("a", "1", "api.m.jd.com")});
    std::uint64_t version = 0;
    const std::vector<std::string> before = jar.lines(version);

    const std::vector<std::string> after = {line("a", "2"), line("c", "1"), line("a", "1", "api.m.jd.com"),
                                            line("d", "1")};
    QCOMPARE(jar.applyChanges(before, after, version).has_value(), true);
    QCOMPARE(jar.lines(), after);

    jar.addLines({line("c", "2"), line("d", "2")});
    QCOMPARE(jar.lines(), std::vector<std::string>({line("a", "2"), line("c", "2"),
                                                    line("a", "1", "api.m.jd.com"), line("d", "2")}));
    QCOMPARE(jar.value("c"), std::optional<std::string>("2"));

    jar.clear();
    jar.addLines({line("c", "3")});
    QCOMPARE(jar.lines(), std::vector<std::string>({line("c", "3")}));
}

QTEST_GUILESS_MAIN(TestCookieJar)
#include "TestCookieJar.moc"
