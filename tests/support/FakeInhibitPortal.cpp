#include "support/FakeInhibitPortal.h"

#include <algorithm>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString CONNECTION = QStringLiteral("trovix-fake-portal");

} // namespace

FakeInhibitPortal::FakeInhibitPortal()
    : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, CONNECTION))
{
    registered_ = bus_.registerObject(PATH, this, QDBusConnection::ExportScriptableSlots) &&
                  bus_.registerService(SERVICE);
}

FakeInhibitPortal::~FakeInhibitPortal()
{
    bus_.unregisterService(SERVICE);
    bus_.unregisterObject(PATH);
    for (std::size_t i = 0; i < granted_.size(); ++i)
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop/request/trovix/%1").arg(i));
}

int FakeInhibitPortal::held() const
{
    return static_cast<int>(std::count_if(granted_.begin(), granted_.end(),
                                          [](const auto& request) { return !request->isClosed(); }));
}

QDBusObjectPath FakeInhibitPortal::Inhibit(const QString& window, uint flags, const QVariantMap& options)
{
    requests_.append({window, flags, options});
    const QString path =
        QStringLiteral("/org/freedesktop/portal/desktop/request/trovix/%1").arg(granted_.size());
    granted_.push_back(std::make_unique<FakePortalRequest>());
    bus_.registerObject(path, granted_.back().get(), QDBusConnection::ExportScriptableSlots);
    return QDBusObjectPath(path);
}
