#include "support/ForkedChild.h"

#include <QDeadlineTimer>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

ForkedChild::ForkedChild(bool asNobody, const std::function<void()>& asRoot,
                         const std::function<int(const Ends&)>& part)
{
    int ready[2], letGo[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (::pipe2(letGo, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        ::close(letGo[1]);
        if (asRoot)
            asRoot();
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(CANNOT_SWITCH);
        ::_exit(part(Ends{ready[1], letGo[0]}));
    }
    ::close(ready[1]);
    ::close(letGo[0]);
    readyFd_ = ready[0];
    letGoFd_ = letGo[1];
}

ForkedChild::~ForkedChild()
{
    letGo();
    if (readyFd_ >= 0)
        ::close(readyFd_);
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ForkedChild::waitReady(int timeoutMs)
{
    if (readyFd_ < 0)
        return false;
    pollfd ready{readyFd_, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, timeoutMs) == 1 && ::read(readyFd_, &byte, 1) == 1;
}

void ForkedChild::letGo()
{
    if (letGoFd_ >= 0)
        ::close(letGoFd_);
    letGoFd_ = -1;
}

std::optional<int> ForkedChild::finish(int timeoutMs)
{
    if (pid_ <= 0)
        return std::nullopt;
    QDeadlineTimer deadline(timeoutMs);
    while (!reaped_) {
        const pid_t ended = ::waitpid(pid_, &status_, WNOHANG);
        if (ended == pid_)
            reaped_ = true;
        else if (ended < 0 || deadline.hasExpired())
            return std::nullopt;
        else
            QTest::qWait(5);
    }
    if (!WIFEXITED(status_))
        return std::nullopt;
    return WEXITSTATUS(status_);
}
