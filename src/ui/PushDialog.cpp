#include "ui/PushDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString HELP = QStringLiteral(
    "粘贴推送服务给你的地址：Bark（api.day.app/…）、Server酱（sctapi.ftqq.com/….send）、PushPlus、"
    "钉钉／企业微信／飞书群机器人、ntfy、Telegram（api.telegram.org/bot…），或任何 https 地址（按 JSON "
    "接收标题和内容）。"
    "下单成功、订单结果不明、登录失效和下单中止时会推送到这里。地址只保存在系统的密码存储中"
    "（练习模式只保留到程序关闭）。");

void describe(QWidget* field, const QString& name, const QString& description)
{
    field->setAccessibleName(name);
    field->setAccessibleDescription(description);
}

} // namespace

PushDialog::PushDialog(const std::optional<PushTarget>& current, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("手机推送"));
    auto* help = new QLabel(HELP);
    help->setWordWrap(true);

    serverBox = new QComboBox;
    serverBox->addItem(QStringLiteral("按地址识别"), static_cast<int>(PushTarget::Server::Known));
    serverBox->addItem(QStringLiteral("自建的 Bark 服务器"), static_cast<int>(PushTarget::Server::Bark));
    serverBox->addItem(QStringLiteral("自建的 ntfy 服务器"), static_cast<int>(PushTarget::Server::Ntfy));
    describe(serverBox, QStringLiteral("推送服务"),
             QStringLiteral("公共推送服务按地址识别；自己架设的 Bark 或 ntfy 服务器在这里选择"));
    addressEdit = new QLineEdit;
    addressEdit->setPlaceholderText(QStringLiteral("https://…"));
    describe(addressEdit, QStringLiteral("推送地址"),
             QStringLiteral("推送服务给出的完整地址，含密钥，只支持 https"));
    chatIdEdit = new QLineEdit;
    chatIdEdit->setPlaceholderText(QStringLiteral("仅 Telegram 需要"));
    describe(chatIdEdit, QStringLiteral("Telegram chat id"), QStringLiteral("接收 Telegram 消息的聊天编号"));
    secretEdit = new QLineEdit;
    secretEdit->setEchoMode(QLineEdit::Password);
    secretEdit->setPlaceholderText(QStringLiteral("钉钉、飞书机器人开启“加签”时填写"));
    describe(secretEdit, QStringLiteral("签名密钥"),
             QStringLiteral("钉钉或飞书群机器人安全设置中“加签”的密钥"));
    if (current) {
        serverBox->setCurrentIndex(serverBox->findData(static_cast<int>(current->server())));
        addressEdit->setText(current->address());
        chatIdEdit->setText(current->chatId());
        secretEdit->setText(current->secret());
    }

    answer_ = new QLabel;
    answer_->setWordWrap(true);
    answer_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    answer_->setAccessibleName(QStringLiteral("推送结果"));

    testButton = new QPushButton(QStringLiteral("测试推送"));
    testButton->setAccessibleDescription(QStringLiteral("发送一条测试消息，并显示推送服务的回复"));
    saveButton = new QPushButton(QStringLiteral("保存"));
    saveButton->setAccessibleDescription(QStringLiteral("保存推送地址，之后的提醒都推送到这里"));
    clearButton = new QPushButton(QStringLiteral("不再推送"));
    clearButton->setAccessibleDescription(QStringLiteral("删除保存的推送地址"));
    closeButton = new QPushButton(QStringLiteral("关闭"));
    closeButton->setAccessibleDescription(QStringLiteral("关闭窗口，不保存改动"));
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(testButton, QDialogButtonBox::ActionRole);
    buttons->addButton(clearButton, QDialogButtonBox::DestructiveRole);
    buttons->addButton(saveButton, QDialogButtonBox::AcceptRole);
    buttons->addButton(closeButton, QDialogButtonBox::RejectRole);
    saveButton->setDefault(true);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("推送服务"), serverBox);
    form->addRow(QStringLiteral("推送地址"), addressEdit);
    form->addRow(QStringLiteral("chat id"), chatIdEdit);
    form->addRow(QStringLiteral("签名密钥"), secretEdit);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(help);
    layout->addLayout(form);
    layout->addWidget(answer_);
    layout->addWidget(buttons);

    connect(testButton, &QPushButton::clicked, this, &PushDialog::test);
    connect(saveButton, &QPushButton::clicked, this, &PushDialog::save);
    connect(clearButton, &QPushButton::clicked, this, &PushDialog::clear);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    resize(560, sizeHint().height());
}

std::optional<PushTarget> PushDialog::readFields()
{
    const auto server = static_cast<PushTarget::Server>(serverBox->currentData().toInt());
    PushTarget::Reading reading =
        PushTarget::read(addressEdit->text(), server, chatIdEdit->text(), secretEdit->text());
    if (!reading.target)
        showAnswer(reading.problem);
    return reading.target;
}

void PushDialog::showAnswer(const QString& text)
{
    answer_->setText(text);
}

QString PushDialog::answerText() const
{
    return answer_->text();
}

void PushDialog::test()
{
    if (const auto target = readFields()) {
        showAnswer(QStringLiteral("正在发送测试消息…"));
        emit testRequested(*target);
    }
}

void PushDialog::save()
{
    if (const auto target = readFields()) {
        emit targetChosen(target);
        accept();
    }
}

void PushDialog::clear()
{
    emit targetChosen(std::nullopt);
    accept();
}
