#pragma once

#include <functional>
#include <optional>

#include <sys/types.h>
#include <unistd.h>

// A child forked from the test, which may become another user (nobody: uid and
// gid 65534) before it does its part. It is a fork of a process with threads, so
// it runs plain system calls only; it says it is ready once through a pipe, is
// let go by its parent closing another, and answers through its exit status.
class ForkedChild
{
public:
    static constexpr uid_t NOBODY = 65534;
    // The child could not become nobody (only root can switch users).
    static constexpr int CANNOT_SWITCH = 125;

    static bool canSwitchUser() { return ::geteuid() == 0; }

    // The child's ends: write one byte to `ready`; `letGo` reads end-of-file
    // once the parent lets the child go.
    struct Ends
    {
        int ready;
        int letGo;
    };

    // `asRoot` (may be empty) runs before the switch, `part` after it; what
    // `part` returns is the child's exit status.
    ForkedChild(bool asNobody, const std::function<void()>& asRoot,
                const std::function<int(const Ends&)>& part);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Until the child says it is ready; false when it ended first.
    bool waitReady(int timeoutMs);
    void letGo();
    // Until the child ends, running this process's events meanwhile (the child
    // may be talking to this process). Its exit status; none when it did not end
    // in time or was killed.
    std::optional<int> finish(int timeoutMs);

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int readyFd_ = -1;
    int letGoFd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};
