#pragma once

#include "shop/Clock.h"
#include "ui/CredentialStore.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

// The platform's store behind an unlock prompt that the user answers only
// once the test's clock has moved `delaySeconds` past the window's first
// read: until then the window's calls are held, in order, and then reach the
// real store as they were made. The blocking calls go through at once.
class SlowCredentialStore final : public CredentialStore
{
public:
    SlowCredentialStore(CredentialStore& real, const Clock& clock, double delaySeconds)
        : real_(real), clock_(clock), delayMs_(static_cast<qint64>(delaySeconds * 1000))
    {
        QObject::connect(&poll_, &QTimer::timeout, &guard_, [this] { releaseIfDue(); });
    }

    std::optional<QString> read() override { return real_.read(); }
    void write(const QString& password) override { real_.write(password); }
    void remove() override { real_.remove(); }
    bool remembers() const override { return real_.remembers(); }

    void readLater(QObject* context, ReadAnswer answered) override
    {
        if (!due_.isValid()) {
            due_ = clock_.now().addMSecs(delayMs_);
            poll_.start(5);
        }
        hold([this, context, answered] { real_.readLater(context, answered); });
    }
    void writeLater(const QString& password, QObject* context, WriteAnswer answered) override
    {
        hold([this, password, context, answered] { real_.writeLater(password, context, answered); });
    }
    void removeLater(QObject* context, WriteAnswer answered) override
    {
        hold([this, context, answered] { real_.removeLater(context, answered); });
    }

    bool answered() const { return released_; }
    // How often it has looked at the clock for the prompt's answer: a test
    // that moved the clock waits for the next look instead of a fixed time.
    int looks() const { return looks_; }

private:
    void hold(std::function<void()> call)
    {
        if (released_)
            call();
        else
            held_.push_back(std::move(call));
    }

    void releaseIfDue()
    {
        ++looks_;
        if (clock_.now() < due_)
            return;
        poll_.stop();
        released_ = true;
        while (!held_.empty()) {
            const auto call = std::move(held_.front());
            held_.pop_front();
            call();
        }
    }

    CredentialStore& real_;
    const Clock& clock_;
    qint64 delayMs_;
    QDateTime due_;
    bool released_ = false;
    int looks_ = 0;
    std::deque<std::function<void()>> held_;
    QObject guard_;
    QTimer poll_;
};
