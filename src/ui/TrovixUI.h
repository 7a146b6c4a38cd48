#pragma once

#include "shop/Session.h"
#include "tasks/LoginOutcome.h"
#include "tasks/PurchaseStep.h"
#include "ui/CredentialStore.h"
#include "ui/DesktopNotifier.h"
#include "ui/PushTarget.h"
#include "ui/SettingsFile.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

class BuyerThread;
class Clock;
class FieldCheck;
class PushDialog;
class PushSender;
class QDateTimeEdit;
class QKeyEvent;
class QPlainTextEdit;
class RunRecord;
class StatusLine;
class TicketThread;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;
class SleepInhibitor;
struct TaskParam;

// Outside facts the window depends on. The program leaves every one at its
// default; tests put their own in place.
struct TrovixEnvironment
{
    SessionEnvironment session;
    CredentialStore* credentials = nullptr;         // null: the platform's store via QtKeychain
    std::optional<QDBusConnection> notificationBus; // none: the session bus (also the desktop portal's)
    std::optional<QDBusConnection> systemBus;       // none: the system bus, where systemd-logind is
    QString title = QStringLiteral("Trovix");
    // The practice program: its orders go to the practice shop and buy nothing,
    // and the window and its notifications say so.
    bool practice = false;
    // The run record's log file; none: RunRecord::defaultFile(); empty: no file.
    std::optional<QString> recordFile;
    // The phone push: where its target is kept (null: the platform's store,
    // entry "push-address"), how its requests reach the push services, and
    // the clock its retries wait on (null: the system's).
    CredentialStore* pushCredentials = nullptr;
    NetworkOptions pushNetwork;
    Clock* pushClock = nullptr;
};

// The program's one window: the purchase form, the QR image and the status line.
class TrovixUI : public QWidget
{
    Q_OBJECT

public:
    explicit TrovixUI(TrovixEnvironment environment = {});
    // Stops both workers and waits for them: an order attempt or a request in
    // flight is cut short, so this takes about a second at most.
    ~TrovixUI() override;

    void initUI();
    void loadData();
    // Writes config.json and the credential store entry. Throws ShopError when
    // the file cannot be written; `config` keeps its values.
    void saveData();

    // Fixed names, spelling included: tests and notes know them so. Do not correct them.
    void valuechange();
    void stockValuechange();
    void textChanged(const QString& text);

    // Start and End.
    void onClick(bool checked);
    void startTask();
    void qrLogin();
    void ticketSignal(const QString& text, LoginOutcome outcome);
    void infoSignal(const QString& text);
    void handleStopBrn(); // a fixed name, "Brn" included
    void disableStartBtn();
    void resumeSatrtBtn(); // a fixed name, "Satrt" included

    // The status line's whole text; the label may show it cut to fit.
    QString statusText() const;
    // Whether the credential store has answered the window's read.
    bool credentialStoreAnswered() const { return credentialsAnswered_; }

    // The moments the user has to act on, told by a desktop notification as
    // well as by the status line: the order waits to be paid; the login waits
    // for a new QR code; the shop has let the login expire and wants a new scan.
    void announceOrder(const TaskParam& task);
    void announceOrderUncertain(const TaskParam& task);
    void announceQrExpiry();
    void announceLoginExpired();
    // A purchase's last text: one that ended it on a failure is pushed to the phone.
    void announcePurchaseEnded(const QString& text, PurchaseStep step);

    // The phone push (TrovixUIPush.cpp). Each announcement above that the user
    // has to act on goes to the phone too, once the target is known.
    void openPushDialog();
    // The dialog while it is open.
    PushDialog* pushDialog() const;
    const std::optional<PushTarget>& pushTarget() const { return pushTarget_; }
    bool pushStoreAnswered() const { return pushStoreAnswered_; }
    // Whether pushes are still waiting or on their way.
    bool pushing() const;

    // A purchase's watch found the login expired before the order needed it:
    // says so (status line, desktop notification) and shows a new QR code at
    // once, while the purchase keeps its start time and goes on polling; a
    // scan renews the login in the session that purchase orders with. Every
    // announcement of that moment, the phone's too, belongs here.
    void loginExpiredWhileWaiting();
    void announceLoginLapsed();
    void announceLoginGone(const QString& text);

    // Shows the window in front of the others, as when a second copy of the
    // program was started on the same files.
    void bringToFront();

    Session session;
    TicketThread* ticketThread = nullptr;
    BuyerThread* buyerThread = nullptr; // the latest purchase; earlier ones may still be finishing
    nlohmann::ordered_json config;

    QLineEdit* skuEdit = nullptr;
    QLineEdit* areaEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QSlider* numSlider = nullptr;
    QLabel* numLabel = nullptr;
    QSlider* stockSlider = nullptr;
    QLabel* stockLabel = nullptr;
    QDateTimeEdit* buyTimeEdit = nullptr;
    QLabel* qrLabel = nullptr;
    QPushButton* endButton = nullptr;
    QPushButton* startButton = nullptr;
    QLabel* infoLabel = nullptr;
    // Below the status line: every status text of the session with its date and time.
    QPlainTextEdit* recordView = nullptr;
    RunRecord* runRecord = nullptr;
    // Beside the run record's switch: opens the phone push's settings.
    QPushButton* pushButton = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Asks first while a login or purchase is under way, and lets an order
    // attempt in flight end (within a bound) before the window goes.
    void closeEvent(QCloseEvent* event) override;

private:
    void connectWorkers();
    void connectLoginRun();
    // A new login worker in place of a stopped one that has not ended yet.
    void replaceLoginRun();
    void startPurchase();
    int ordersBeforeStart() const;
    // Trims the SKU and area in their fields; throws ShopError naming an empty one.
    void checkForm();
    void connectPurchaseWorker(BuyerThread* worker);
    // Every worker the window made that has not been deleted yet, oldest first.
    QList<BuyerThread*> purchaseWorkers() const;
    QList<TicketThread*> loginWorkers() const;
    // Holds the sleep lock while the purchase on screen runs, is not stopped
    // and has no order outcome yet; lets it go otherwise.
    void setSleepLock();
    // The QR login that renews the login of a purchase under way, and its end
    // with the login worker's text.
    void renewLogin();
    void endLoginRenewal(const QString& text, LoginOutcome outcome);
    void fillPassword(const QString& password);
    void askCredentialStore();
    void storePassword(const QString& password);
    void noteCredentialStore();
    // Whether the purchase's texts say that the store has not answered and the password is empty.
    bool passwordStillUnread() const;
    void addPracticeBanner(QGridLayout* grid);
    void addQrPlace(QGridLayout* grid);
    void keepButtonsAtTheirSize();
    // Writes what the form shows (not the password) to the settings file, at
    // every Start: a Start that goes no further keeps what the user typed.
    void saveForm();
    // The fields a running purchase took its copy of, read-only while it runs.
    void setFormReadOnly(bool readOnly);
    // End: the status line and the record say at once what was stopped.
    void sayStopped();
    // A refused order attempt and what follows it, on the status line under
    // the purchase's text; the record has the attempt's own line already.
    void showAttempt(const QString& text);
    void addRunRecordView(QGridLayout* grid);
    void fitHeightToLayout();
    void showQrCode(bool shown);
    void setStatus(const QString& text);
    void addStatusLine(const QString& text);
    // A line for the record alone, not the status line.
    void addRecordLine(const QString& text);
    // The text with the session's secrets masked, as every text that leaves
    // the window is.
    QString withoutSecrets(const QString& text) const;
    void record(const QString& shown);
    // Shows a desktop notification, its texts without the session's secrets.
    void notify(DesktopNotifier::Notice notice);
    DesktopNotifier& notifier();
    bool workUnderWay() const;
    bool orderInFlight() const;
    bool ask(const QString& text, const QString& go, QMessageBox::ButtonRole goRole, const QString& keep);
    bool confirmClose();
    // A start time far ahead is asked about: a slip of a year's or a month's
    // digit would wait for it. False: the user wants another.
    bool confirmStartTime();
    // While the purchase waits for its start time: the time left, in the title (and so the task bar).
    void showTimeLeft();
    void closeAfterOrderOutcome();
    void checkOrderOutcomeBeforeClose();
    void takePushEnvironment(const TrovixEnvironment& environment);
    void addPushButton(QGridLayout* grid);
    void askPushStore();
    void choosePushTarget(const std::optional<PushTarget>& target);
    // Sends the text to the phone, without the session's secrets, if a target is set.
    void push(const QString& title, const QString& body);
    PushSender& pushSender();

    std::unique_ptr<CredentialStore> ownCredentials_;
    CredentialStore* credentials_;
    SettingsFile settingsFile_;
    StatusLine* statusLine_ = nullptr;
    FieldCheck* skuCheck_ = nullptr;
    FieldCheck* areaCheck_ = nullptr;
    QLabel* qrHint_ = nullptr;
    // The latest purchase text as shown, notices included: an attempt's line goes under it.
    QString purchaseShown_;
    // After End: which of the stopped purchase's texts may still be shown. Its
    // order outcome always is; its cancel text only when End could not say
    // the purchase was stopped, as while an order attempt was in flight.
    enum class Stopped
    {
        No,
        Said,
        AwaitingAttempt,
    };
    Stopped stopped_ = Stopped::No;
    bool loginStopped_ = false; // End stopped the login run now connected
    // Counts the login worker's runs: a text queued by a run that a newer one
    // replaced is dropped.
    int loginRun_ = 0;
    QMetaObject::Connection loginTexts_;
    bool credentialNoticeShown_ = false;
    bool credentialsAnswered_ = false;
    bool fillingPassword_ = false;
    bool passwordTyped_ = false;               // by the user, since the window opened
    std::optional<QString> storeOnceAnswered_; // a Start's password, held until the store has answered
    bool startingPurchase_ = false;
    // Taken at the latest Start click, for the purchase it starts, also after a QR login.
    int ordersAtStart_ = 0;
    bool loginExpiryAnnounced_ = false; // for the latest purchase
    bool renewingLogin_ = false;        // the login run shows its code for the purchase under way
    QString unsavedNotice_;             // why this run's settings and login could not be saved
    std::optional<QDBusConnection> notificationBus_;
    DesktopNotifier* notifier_ = nullptr;      // made at the first notification
    SleepInhibitor* sleepInhibitor_ = nullptr; // set by setSleepLock() alone
    // The workers the window made, the latest last; a deleted one leaves a
    // null until the next one is made.
    QList<QPointer<TicketThread>> logins_;
    QList<QPointer<BuyerThread>> purchases_;
    // The purchase on screen was started and its end is not handled yet.
    bool purchaseRunning_ = false;
    // An order outcome, of any purchase, came in since the one on screen started.
    bool orderOutcomeReached_ = false;
    QString title_;
    bool practice_ = false;
    enum class Closing
    {
        No,
        WaitingForOrder,
        Approved,
    };
    Closing closing_ = Closing::No;
    QTimer* closeWait_ = nullptr;
    QTimer* timeLeft_ = nullptr;
    QDateTime startAt_;           // of the latest purchase, as the form gave it
    bool countingDown_ = false;   // that purchase runs, and may still wait for it
    bool startedByClick_ = false; // while the Start click runs, not after a QR login it began
    bool outcomeHandled_ = false;
    QElapsedTimer closeWaitStarted_;
    std::unique_ptr<CredentialStore> ownPushCredentials_;
    CredentialStore* pushCredentials_ = nullptr;
    NetworkOptions pushNetwork_;
    Clock* pushClock_ = nullptr;
    std::optional<PushTarget> pushTarget_;
    bool pushStoreAnswered_ = false;
    bool pushTargetChosen_ = false; // by the user in this run, which the store's answer does not undo
    QPointer<PushDialog> pushDialog_;
    struct PushSenderDeleter
    {
        void operator()(PushSender* sender) const;
    };
    // Last: gone first, its push in flight cut short, before anything it reports to.
    std::unique_ptr<PushSender, PushSenderDeleter> pushSender_;
};
