#pragma once

#include "CredentialStore.h"
#include "Session.h"
#include "SettingsFile.h"

#include <QWidget>
#include <nlohmann/json.hpp>

#include <memory>

class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

// Outside facts the window depends on. The program leaves every one at its
// default; tests put their own in place.
struct TrovixEnvironment
{
    SessionEnvironment session;
    CredentialStore* credentials = nullptr; // null: the platform's store via QtKeychain
};

// The program's one window: the purchase form, the QR image and the status line.
class TrovixUI : public QWidget
{
    Q_OBJECT

public:
    explicit TrovixUI(TrovixEnvironment environment = {});

    void initUI();
    void loadData();
    // Writes config.json and the credential store entry. Throws ShopError when
    // the file cannot be written; `config` keeps its values.
    void saveData();

    void valuechange();
    void stockValuechange();
    void textChanged(const QString& text);

    Session session;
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

private:
    QString storedPassword();
    void noteCredentialStore();
    void addStatusLine(const QString& text);

    std::unique_ptr<CredentialStore> ownCredentials_;
    CredentialStore* credentials_;
    SettingsFile settingsFile_;
    bool credentialNoticeShown_ = false;
};
