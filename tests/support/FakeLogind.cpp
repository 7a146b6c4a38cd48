#include "support/FakeLogind.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.login1");
const QString PATH = QStringLiteral("/org/freedesktop/login1");
const QString CONNECTION = QStringLiteral("trovix-fake-logind");

} // namespace

FakeLogind::FakeLogind(Mode mode)
    : mode_(mode), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, CONNECTION))
{
    registered_ = bus_.registerObject(PATH, this, QDBusConnection::ExportScriptableSlots) &&
                  bus_.registerService(SERVICE);
}

FakeLogind::~FakeLogind()
{
    bus_.unregisterService(SERVICE);
    bus_.unregisterObject(PATH);
    for (const int fd : readEnds_)
        ::close(fd);
}

int FakeLogind::heldLocks() const
{
    int held = 0;
    for (const int fd : readEnds_) {
        pollfd end{fd, POLLIN, 0};
        // Nothing is ever written: the read end only wakes when the last writer is gone.
        if (::poll(&end, 1, 0) == 0)
            ++held;
    }
    return held;
}

QDBusUnixFileDescriptor FakeLogind::Inhibit(const QString& what, const QString& who, const QString& why,
                                            const QString& mode)
{
    requests_.append({what, who, why, mode});
    if (mode_ == Mode::Refusing) {
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Permission denied"));
        return {};
    }
    if (mode_ == Mode::Silent) {
        setDelayedReply(true); // and the reply never comes
        return {};
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        sendErrorReply(QDBusError::Failed, QStringLiteral("pipe"));
        return {};
    }
    readEnds_.append(ends[0]);
    // The reply carries a copy; ours closes here, so only the caller's keeps the lock.
    QDBusUnixFileDescriptor writeEnd(ends[1]);
    ::close(ends[1]);
    return writeEnd;
}
