// The phone push: its button and dialog, where its target is kept, and what is pushed.
#include "ui/TrovixUI.h"

#include "ui/KeychainCredentialStore.h"
#include "ui/PushDialog.h"
#include "ui/PushSender.h"

#include <QGridLayout>
#include <QPushButton>

namespace {

const QString NOT_KEPT = QStringLiteral("无法使用系统的密码存储，推送地址只保留到程序关闭，不会被记住");
const QString PRACTICE_MARK = QStringLiteral("练习");
const QString TEST_TITLE = QStringLiteral("Trovix 测试推送");
const QString TEST_BODY = QStringLiteral("推送设置正确：下单成功、订单结果不明、京东登录失效或下单中止时，"
                                         "Trovix 会在这里提醒你。");

} // namespace

void TrovixUI::PushSenderDeleter::operator()(PushSender* sender) const
{
    delete sender;
}

void TrovixUI::takePushEnvironment(const TrovixEnvironment& environment)
{
    if (!environment.pushCredentials)
        ownPushCredentials_ = std::make_unique<KeychainCredentialStore>(KeychainCredentialStore::DEFAULT_WAIT,
                                                                        KeychainCredentialStore::PUSH_KEY);
    pushCredentials_ = environment.pushCredentials ? environment.pushCredentials : ownPushCredentials_.get();
    pushNetwork_ = environment.pushNetwork;
    pushClock_ = environment.pushClock;
}

void TrovixUI::addPushButton(QGridLayout* grid)
{
    pushButton = new QPushButton(QStringLiteral("手机推送"));
    pushButton->setObjectName(QStringLiteral("pushButton"));
    pushButton->setAccessibleDescription(
        QStringLiteral("设置推送到手机的地址：下单成功、订单结果不明、登录失效或下单中止时推送提醒"));
    connect(pushButton, &QPushButton::clicked, this, &TrovixUI::openPushDialog);
    grid->addWidget(pushButton, 8, 3, 1, 2, Qt::AlignLeft);
}

// Asked without waiting, as the password is: a locked keyring may answer
// minutes later, and what the user chose meanwhile stands.
void TrovixUI::askPushStore()
{
    pushCredentials_->readLater(this, [this](const std::optional<QString>& stored) {
        pushStoreAnswered_ = true;
        if (stored && !pushTargetChosen_)
            pushTarget_ = PushTarget::fromStored(*stored);
    });
}

void TrovixUI::openPushDialog()
{
    if (pushDialog_) {
        pushDialog_->raise();
        pushDialog_->activateWindow();
        return;
    }
    pushDialog_ = new PushDialog(pushTarget_, this);
    pushDialog_->setAttribute(Qt::WA_DeleteOnClose);
    connect(pushDialog_, &PushDialog::testRequested, this, [this](const PushTarget& target) {
        const QString title = practice_ ? PRACTICE_MARK + QStringLiteral("：") + TEST_TITLE : TEST_TITLE;
        pushSender().test(target, {title, TEST_BODY});
    });
    connect(pushDialog_, &PushDialog::targetChosen, this, &TrovixUI::choosePushTarget);
    pushDialog_->open();
}

void TrovixUI::choosePushTarget(const std::optional<PushTarget>& target)
{
    pushTarget_ = target;
    pushTargetChosen_ = true;
    if (target) {
        // Practice keeps it in memory by design: nothing to tell.
        pushCredentials_->writeLater(target->stored(), this, [this] {
            if (!practice_ && !pushCredentials_->remembers())
                addRecordLine(NOT_KEPT);
        });
        addRecordLine(QStringLiteral("提醒将推送到手机（%1）").arg(target->serviceName()));
    } else {
        pushCredentials_->removeLater(this, [] {});
        addRecordLine(QStringLiteral("已停止推送到手机"));
    }
}

void TrovixUI::push(const QString& title, const QString& body)
{
    if (!pushTarget_)
        return;
    // Practice buys nothing: its pushes never read as a real order's.
    const QString marked =
        practice_ && !title.contains(PRACTICE_MARK) ? PRACTICE_MARK + QStringLiteral("：") + title : title;
    pushSender().send(*pushTarget_, {withoutSecrets(marked), withoutSecrets(body)});
}

bool TrovixUI::pushing() const
{
    return pushSender_ && pushSender_->busy();
}

PushSender& TrovixUI::pushSender()
{
    if (!pushSender_) {
        pushSender_.reset(new PushSender(pushNetwork_, pushClock_));
        connect(pushSender_.get(), &PushSender::recordSignal, this, &TrovixUI::addRecordLine,
                Qt::QueuedConnection);
        connect(
            pushSender_.get(), &PushSender::testAnswered, this,
            [this](const QString& text) {
                if (pushDialog_)
                    pushDialog_->showAnswer(text);
                addRecordLine(QStringLiteral("测试推送：") + text);
            },
            Qt::QueuedConnection);
    }
    return *pushSender_;
}

PushDialog* TrovixUI::pushDialog() const
{
    return pushDialog_.data();
}
