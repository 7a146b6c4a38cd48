// The checkout page: charset decoding, libxml2's HTML parser and the four
// XPaths of Session::readCheckoutPage, then the form fields that carry what
// it read into the order submission.
#include "FuzzInput.h"
#include "shop/Session.h"
#include "shop/ShopError.h"

#include <QTemporaryDir>

#include <cstdlib>

namespace {

// One session for the whole run, as the program has: each read replaces the
// values of the last. Its directory holds no cookie file, so it makes no request.
Session& session()
{
    static const QTemporaryDir dir;
    static Session* session = new Session(SessionEnvironment{dir.path(), {}, nullptr});
    return *session;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Session& s = session();
    try {
        s.readCheckoutPage(FuzzInput::reply(data, size));
    } catch (const ShopError&) {
        return 0;
    }
    if (!s.eid || !s.fp || !s.risk_control || !s.track_id)
        std::abort(); // a read that returns has set all four
    FormFields form;
    form.addList("riskControl", *s.risk_control)
        .addList("submitOrderParam.trackId", *s.track_id)
        .addList("submitOrderParam.eid", *s.eid)
        .addList("submitOrderParam.fp", *s.fp)
        .encode();
    return 0;
}
