#include "ui/TrovixUI.h"

#include "shop/Clock.h"
#include "shop/ProgramDirectory.h"
#include "tasks/TimeFormat.h"
#include "ui/FieldCheck.h"
#include "ui/KeychainCredentialStore.h"
#include "ui/RunRecord.h"
#include "ui/SleepInhibitor.h"
#include "ui/StartTimeEdit.h"
#include "ui/StatusLine.h"
#include "ui/TrovixApp.h"

#include <QDateTimeEdit>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSlider>
#include <QSpacerItem>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

const QString PRACTICE_BANNER =
    QStringLiteral("练习模式：订单下在程序自带的练习商店，不会真正购买任何商品，也不会用到你的京东账号");
const QString NOT_REMEMBERED = QStringLiteral("无法使用系统的密码存储，支付密码只保留到程序关闭，不会被记住");
const QString SLEEP_BLOCKED = QStringLiteral("已阻止系统休眠，直到下单结束");
const QString SKU_EXAMPLE = QStringLiteral("商品页地址中的数字，例如 100012043978");
const QString SKU_HINT = SKU_EXAMPLE + QStringLiteral("（item.jd.com/100012043978.html）");
const QString AREA_EXAMPLE = QStringLiteral("以下划线相连的数字，例如 1_72_2799_0");
const QString AREA_HINT =
    QStringLiteral("收货地区的编号：省、市、区县、乡镇的编号以下划线相连，例如 1_72_2799_0。"
                   "读法：在浏览器中打开京东商品页，选好配送地址，按 F12 打开开发者工具，"
                   "在“网络”中找到地址含 area= 的库存请求，area= 后面的值就是（%5F 即下划线）");
const QString QR_PLACE_HINT = QStringLiteral("扫码登录时，二维码显示在这里");
// The shop's QR image is this many pixels square; its place is kept from the start.
constexpr int QR_SIDE = 147;

// A missing key and a value that is not a string both give an empty text, so a numeric skuId
// leaves its field blank instead of throwing.
QString stringMember(const nlohmann::ordered_json& record, const char* key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string())
        return {};
    return QString::fromStdString(found->get<std::string>());
}

// The access keys of the captions without a Latin letter.
constexpr char NUM_KEY = 'N';
constexpr char STOCK_KEY = 'V';
constexpr char PASSWORD_KEY = 'P';
constexpr char BUY_TIME_KEY = 'T';

// A caption that names its field. A Latin letter after "&" is its access key:
// Alt and the letter move the focus to the field.
QLabel* caption(const QString& text, QWidget* field)
{
    auto* label = new QLabel(text);
    label->setBuddy(field);
    return label;
}

// A caption of Chinese words keeps them as they are, with no "(&K)" added: its
// access key is a shortcut of the window's own, and the field's description
// names it for a screen reader.
QLabel* caption(const QString& text, QWidget* field, char key, QWidget* window)
{
    auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_A + (key - 'A'))), window);
    QObject::connect(shortcut, &QShortcut::activated, field,
                     [field] { field->setFocus(Qt::ShortcutFocusReason); });
    field->setAccessibleDescription(field->accessibleDescription() +
                                    QStringLiteral("（Alt+%1）").arg(QLatin1Char(key)));
    return caption(text, field);
}

// What a screen reader says for a field: its name, then what goes in it.
void describe(QWidget* field, const QString& name, const QString& description)
{
    field->setAccessibleName(name);
    field->setAccessibleDescription(description);
}

} // namespace

TrovixUI::TrovixUI(TrovixEnvironment environment)
    : QWidget(nullptr), session(std::move(environment.session)),
      ownCredentials_(environment.credentials ? nullptr : std::make_unique<KeychainCredentialStore>()),
      credentials_(environment.credentials ? environment.credentials : ownCredentials_.get()),
      settingsFile_(session.programDir()), notificationBus_(std::move(environment.notificationBus)),
      title_(std::move(environment.title)), practice_(environment.practice)
{
    sleepInhibitor_ = new SleepInhibitor(environment.systemBus, notificationBus_, this);
    connect(sleepInhibitor_, &SleepInhibitor::taken, this, [this] { addStatusLine(SLEEP_BLOCKED); });
    connectWorkers();
    timeLeft_ = new QTimer(this);
    connect(timeLeft_, &QTimer::timeout, this, &TrovixUI::showTimeLeft);
    runRecord =
        new RunRecord(environment.recordFile ? *environment.recordFile : RunRecord::defaultFile(), this);
    takePushEnvironment(environment);
    initUI();
    connect(endButton, &QPushButton::clicked, this, &TrovixUI::onClick);
    connect(startButton, &QPushButton::clicked, this, &TrovixUI::onClick);
    loadData();
    askPushStore();
}

void TrovixUI::initUI()
{
    auto* grid = new QGridLayout;
    grid->setSpacing(10);

    skuEdit = new QLineEdit;
    grid->addWidget(caption(QStringLiteral("商品&SKU"), skuEdit), 1, 0);
    grid->addWidget(skuEdit, 1, 1);
    describe(skuEdit, QStringLiteral("商品SKU"),
             QStringLiteral("京东商品编号，即商品页地址中的数字，例如 100012043978"));
    skuEdit->setPlaceholderText(SKU_EXAMPLE);
    skuEdit->setToolTip(SKU_HINT);
    skuCheck_ = new FieldCheck(skuEdit, FieldCheck::Kind::Sku);
    areaEdit = new QLineEdit;
    grid->addWidget(caption(QStringLiteral("地区&ID"), areaEdit), 2, 0);
    grid->addWidget(areaEdit, 2, 1);
    describe(areaEdit, QStringLiteral("地区ID"),
             QStringLiteral("收货地区的编号，省、市、区、街道的编号以下划线相连，例如 1_72_2799_0"));
    areaEdit->setPlaceholderText(AREA_EXAMPLE);
    areaEdit->setToolTip(AREA_HINT);
    areaCheck_ = new FieldCheck(areaEdit, FieldCheck::Kind::Area);

    numSlider = new QSlider(Qt::Horizontal);
    numSlider->setTickPosition(QSlider::TicksBelow);
    numSlider->setRange(1, 9);
    numSlider->setTickInterval(1); // a tick for each value, not a lone one at the start
    describe(numSlider, QStringLiteral("商品购买数量"), QStringLiteral("下单购买的件数，1 到 9 件"));
    numLabel = caption(fillFormat(NUM_LABEL_FORMAT, 1), numSlider, NUM_KEY, this);
    connect(numSlider, &QSlider::valueChanged, this, &TrovixUI::valuechange);
    grid->addWidget(numLabel, 1, 3);
    grid->addWidget(numSlider, 1, 4);

    stockSlider = new QSlider(Qt::Horizontal);
    stockSlider->setTickPosition(QSlider::TicksBelow);
    stockSlider->setRange(1, 9);
    stockSlider->setTickInterval(1);
    describe(stockSlider, QStringLiteral("库存查询间隔"),
             QStringLiteral("两次库存查询之间等待的秒数，1 到 9 秒"));
    stockLabel = caption(fillFormat(STOCK_LABEL_FORMAT, 3), stockSlider, STOCK_KEY, this);
    connect(stockSlider, &QSlider::valueChanged, this, &TrovixUI::stockValuechange);
    grid->addWidget(stockLabel, 2, 3);
    grid->addWidget(stockSlider, 2, 4);

    passwordEdit = new QLineEdit;
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(QStringLiteral("使用虚拟资产时填写"));
    describe(passwordEdit, QStringLiteral("支付密码"),
             QStringLiteral("使用京豆、余额等虚拟资产支付订单时填写"));
    connect(passwordEdit, &QLineEdit::textChanged, this, &TrovixUI::textChanged);
    grid->addWidget(caption(QStringLiteral("支付密码"), passwordEdit, PASSWORD_KEY, this), 3, 0);
    grid->addWidget(passwordEdit, 3, 1);

    buyTimeEdit = new StartTimeEdit(session.clock().now());
    describe(buyTimeEdit, QStringLiteral("定时开始执行时间"),
             QStringLiteral("到这个时间才开始查询库存并下单，格式为 年-月-日 时:分:秒"));
    grid->addWidget(caption(QStringLiteral("定时开始执行时间"), buyTimeEdit, BUY_TIME_KEY, this), 3, 3);
    grid->addWidget(buyTimeEdit, 3, 4);

    qrLabel = new QLabel;
    describe(qrLabel, QStringLiteral("登录二维码"), QStringLiteral("用京东App扫描这个二维码登录"));
    grid->addWidget(qrLabel, 4, 0, 1, 2);
    qrLabel->hide();
    addQrPlace(grid);

    endButton = new QPushButton(QStringLiteral("结束"));
    startButton = new QPushButton(QStringLiteral("开始"));
    endButton->setAccessibleDescription(QStringLiteral("停止正在进行的登录或下单"));
    startButton->setAccessibleDescription(
        QStringLiteral("未登录时先扫码登录，然后等待到开始时间，有货即下单"));
    grid->addWidget(endButton, 5, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(startButton, 5, 3, 1, 2, Qt::AlignLeft);
    endButton->setEnabled(false);

    infoLabel = new QLabel;
    infoLabel->setAccessibleName(QStringLiteral("状态"));
    statusLine_ = new StatusLine(infoLabel);
    setStatus(QStringLiteral("当前登录状态是: %1")
                  .arg(session.isLogin ? QStringLiteral("已登录") : QStringLiteral("未登录")));
    // The whole width: a text wraps as late as the window allows.
    grid->addWidget(infoLabel, 6, 0, 2, 5);
    // Placed before the window shows: the size it takes then is the one the
    // whole layout asks for, wrapped lines included.
    addRunRecordView(grid);
    addPushButton(grid);
    if (practice_)
        addPracticeBanner(grid);
    // A taller window keeps the form at the top: the room it gains goes below.
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 10, 0, 1, 5);
    grid->setRowStretch(10, 1);

    setLayout(grid);
    // Row by row, as the form reads; the status line last, to read or copy a
    // long text. Set once the layout has made the fields the window's own.
    const QList<QWidget*> order{skuEdit,     numSlider, areaEdit,    stockSlider, passwordEdit,
                                buyTimeEdit, endButton, startButton, infoLabel};
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    setWindowTitle(title_);
    keepButtonsAtTheirSize();
    show();
}

// The code's place is kept from the start, a hint in it until a code shows:
// the buttons below never move under the pointer, and the window keeps its size.
void TrovixUI::addQrPlace(QGridLayout* grid)
{
    QSizePolicy keepPlace = qrLabel->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    qrLabel->setSizePolicy(keepPlace);
    qrLabel->setMinimumSize(QR_SIDE, QR_SIDE);
    qrLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    qrHint_ = new QLabel(QR_PLACE_HINT);
    qrHint_->setObjectName(QStringLiteral("qrPlaceHint"));
    qrHint_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    qrHint_->setWordWrap(true);
    qrHint_->setEnabled(false); // drawn as a hint, not as a text to act on
    grid->addWidget(qrHint_, 4, 0, 1, 2);
}

// As wide as the form first made them: a wider window widens the fields, not
// the buttons.
void TrovixUI::keepButtonsAtTheirSize()
{
    adjustSize(); // lays the form out at the size the window will show at
    layout()->activate();
    for (QPushButton* button : {endButton, startButton})
        button->setMaximumWidth(std::max(button->width(), button->sizeHint().width()));
}

// Enter in a field starts, as in a dialog: the fields pass on the Enter they do not use.
void TrovixUI::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const QWidget* focused = focusWidget();
    const QList<const QWidget*> fields{skuEdit,      areaEdit,    numSlider,  stockSlider,
                                       passwordEdit, buyTimeEdit, startButton};
    const bool inField =
        focused && std::any_of(fields.begin(), fields.end(), [focused](const QWidget* field) {
            return field == focused || field->isAncestorOf(focused);
        });
    if (enter && inField && startButton->isEnabled()) {
        startButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TrovixUI::loadData()
{
    // Taken here so that it shows once, however often the folder was chosen.
    if (const QString moved = ProgramDirectory::takeNotice(); !moved.isEmpty())
        addStatusLine(moved);
    config = settingsFile_.load();
    if (!settingsFile_.problem().isEmpty())
        addStatusLine(settingsFile_.problem());

    skuEdit->setText(stringMember(config, "skuId"));
    areaEdit->setText(stringMember(config, "areaId"));
    fillPassword(stringMember(config, "password"));
    askCredentialStore();
    numSlider->setValue(config["count"].get<int>());
    stockSlider->setValue(config["stockInterval"].get<int>());

    numLabel->setText(fillFormat(NUM_LABEL_FORMAT, config["count"].get<int>()));
    stockLabel->setText(fillFormat(STOCK_LABEL_FORMAT, config["stockInterval"].get<int>()));
}

void TrovixUI::fillPassword(const QString& password)
{
    fillingPassword_ = true;
    passwordEdit->setText(password);
    fillingPassword_ = false;
}

// The store's entry wins over a password found in an old config.json, which
// leaves the file at the next write. A locked keyring answers once its unlock
// prompt has been dealt with, which may take minutes: the field fills then,
// unless the user has typed in it meanwhile.
void TrovixUI::askCredentialStore()
{
    credentials_->readLater(this, [this](const std::optional<QString>& stored) {
        credentialsAnswered_ = true;
        if (stored && !passwordTyped_)
            fillPassword(*stored);
        noteCredentialStore();
        // A Start before the answer kept the store's entry as it was.
        if (const std::optional<QString> held = std::exchange(storeOnceAnswered_, std::nullopt);
            held && !stored && !passwordTyped_)
            storePassword(*held);
    });
}

void TrovixUI::saveData()
{
    settingsFile_.save(config);
    const QString password = stringMember(config, "password");
    // The field may be empty only because the store has not answered yet:
    // an entry it holds is not to be removed unread, nor replaced by an old
    // config.json's password.
    if (!credentialsAnswered_ && !passwordTyped_) {
        storeOnceAnswered_ = password;
        return;
    }
    storePassword(password);
}

void TrovixUI::storePassword(const QString& password)
{
    const auto noted = [this] { noteCredentialStore(); };
    if (password.isEmpty())
        credentials_->removeLater(this, noted);
    else
        credentials_->writeLater(password, this, noted);
}

void TrovixUI::valuechange()
{
    const int value = numSlider->value();
    config["count"] = value;
    numLabel->setText(fillFormat(NUM_LABEL_FORMAT, value));
}

void TrovixUI::stockValuechange()
{
    const int value = stockSlider->value();
    config["stockInterval"] = value;
    stockLabel->setText(fillFormat(STOCK_LABEL_FORMAT, value));
}

void TrovixUI::textChanged(const QString& text)
{
    if (!fillingPassword_)
        passwordTyped_ = true;
    config["password"] = text.toStdString();
    session.setPassword(text.toStdString());
}

// A practice window keeps the password in memory by design: nothing to tell.
void TrovixUI::noteCredentialStore()
{
    if (practice_ || credentials_->remembers() || credentialNoticeShown_)
        return;
    credentialNoticeShown_ = true;
    addStatusLine(NOT_REMEMBERED);
}

// Practice looks like the real window on purpose; the banner is what tells
// the two apart at a glance.
void TrovixUI::addPracticeBanner(QGridLayout* grid)
{
    auto* banner = new QLabel(PRACTICE_BANNER);
    banner->setObjectName(QStringLiteral("practiceBanner"));
    banner->setWordWrap(true);
    banner->setStyleSheet(QStringLiteral("QLabel { background: #fff3c4; color: #5c4400; padding: 6px; "
                                         "border: 1px solid #e0b400; font-weight: bold; }"));
    banner->setAccessibleName(PRACTICE_BANNER);
    grid->addWidget(banner, 0, 0, 1, 5);
}

// The status line shows the latest text only; a user back after hours
// scrolls here. Collapsed at first: the window looks as it always has.
void TrovixUI::addRunRecordView(QGridLayout* grid)
{
    auto* toggle = new QToolButton;
    toggle->setObjectName(QStringLiteral("runRecordToggle"));
    toggle->setText(QStringLiteral("运行记录"));
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    recordView = new QPlainTextEdit;
    recordView->setObjectName(QStringLiteral("runRecord"));
    recordView->setReadOnly(true);
    recordView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    recordView->setAccessibleName(QStringLiteral("运行记录"));
    recordView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    recordView->setMinimumHeight(160);
    recordView->hide();
    connect(toggle, &QToolButton::toggled, this, [this, toggle](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        recordView->setVisible(open);
        // Open, the record takes the room a taller window gains; closed, the room below does.
        auto* grid = static_cast<QGridLayout*>(layout());
        grid->setRowStretch(9, open ? 1 : 0);
        grid->setRowStretch(10, open ? 0 : 1);
        fitHeightToLayout();
        // Opened to see what happened last.
        if (open)
            recordView->verticalScrollBar()->setValue(recordView->verticalScrollBar()->maximum());
    });
    runRecord->attachView(recordView);
    grid->addWidget(toggle, 8, 0, 1, 2);
    grid->addWidget(recordView, 9, 0, 1, 5);
}

// The record opens below the form and closes again: the window keeps the
// user's width and takes the height its layout asks for at that width, which
// a minimum size alone does not give to wrapped text.
void TrovixUI::fitHeightToLayout()
{
    layout()->activate();
    resize(width(), layout()->totalHeightForWidth(width()));
}

QString TrovixUI::statusText() const
{
    return statusLine_->text();
}

// Every text the window lets out of its memory passes here: the status line
// (whose text the tooltip, a screen reader and Ctrl+C are given), the run
// record and its log file, and the desktop notifications. A failure's text may
// carry what a shop echoed; the password and the login's cookies go no further.
QString TrovixUI::withoutSecrets(const QString& text) const
{
    return QString::fromStdString(session.withoutSecrets(text.toStdString()));
}

void TrovixUI::setStatus(const QString& text)
{
    const QString shown = withoutSecrets(text);
    statusLine_->setText(shown);
    record(shown);
}

void TrovixUI::addRecordLine(const QString& text)
{
    record(withoutSecrets(text));
}

void TrovixUI::record(const QString& shown)
{
    runRecord->add(TimeFormat::format(session.clock().now(), "%Y-%m-%d %H:%M:%S"), shown);
}

// The login state stays on the first line; notices about the settings follow it.
void TrovixUI::addStatusLine(const QString& text)
{
    setStatus(statusText() + QLatin1Char('\n') + text);
}
