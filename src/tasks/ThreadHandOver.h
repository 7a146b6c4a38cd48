#pragma once

#include <QThread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// QThread::wait() and isFinished() learn that a worker has ended through a
// futex inside Qt, which ThreadSanitizer cannot see while Qt is not built for
// it: all the worker did would look unordered with what the waiting thread
// does next, such as destroying the session the worker used. These two calls
// tell the tool what Qt guarantees; in any other build they are nothing.
namespace ThreadHandOver {

// In the worker's constructor: its end, as late as Qt lets us see it (the
// `finished` signal, on the worker's own thread), is announced.
inline void announceEnd([[maybe_unused]] QThread* worker)
{
#if defined(__SANITIZE_THREAD__)
    QObject::connect(
        worker, &QThread::finished, worker, [worker] { __tsan_release(worker); }, Qt::DirectConnection);
#endif
}

// Once wait() has returned true, or isFinished() is true.
inline void joined([[maybe_unused]] QThread* worker)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(worker);
#endif
}

} // namespace ThreadHandOver
