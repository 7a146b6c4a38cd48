#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <vector>

class FakePortalRequest;

// The desktop portal's Inhibit (org.freedesktop.portal.Inhibit), as a sandboxed
// program meets it: each call returns a request object, and the inhibition lasts
// until the program calls Close on it. Owns org.freedesktop.portal.Desktop on
// the tests' private session bus through a connection of its own.
class FakeInhibitPortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")

public:
    struct Request
    {
        QString window;
        uint flags = 0;
        QVariantMap options;
    };

    FakeInhibitPortal();
    ~FakeInhibitPortal() override;

    bool isRegistered() const { return registered_; }
    QList<Request> requests() const { return requests_; }
    // Inhibitions granted and not closed yet.
    int held() const;

public slots:
    Q_SCRIPTABLE QDBusObjectPath Inhibit(const QString& window, uint flags, const QVariantMap& options);

private:
    QDBusConnection bus_;
    bool registered_ = false;
    QList<Request> requests_;
    std::vector<std::unique_ptr<FakePortalRequest>> granted_;
};

// One granted inhibition: org.freedesktop.portal.Request at its own path.
class FakePortalRequest : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")

public:
    bool isClosed() const { return closed_; }

public slots:
    Q_SCRIPTABLE void Close() { closed_ = true; }

private:
    bool closed_ = false;
};
