#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// What a thread of this process is doing, as the kernel tells it: for a test
// that must see a worker held back, which no signal of the worker's says.

// The kernel's id of the calling thread.
inline pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether the thread is asleep waiting on a lock (a futex wait), as a thread
// is that waits for a mutex another one holds.
inline bool isWaitingOnALock(pid_t thread)
{
    QFile state(QStringLiteral("/proc/self/task/%1/syscall").arg(thread));
    if (!state.open(QIODevice::ReadOnly))
        return false;
    return state.readAll().startsWith(QByteArray::number(SYS_futex) + ' ');
}
