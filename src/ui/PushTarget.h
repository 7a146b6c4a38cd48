#pragma once

#include <QString>

#include <optional>
#include <string>
#include <vector>

// Where the phone push goes: one address as the user's push service gives it,
// read into the service and the parts its requests need. The address holds
// the service's key, so a target lives in the credential store only and none
// of its parts is ever shown (secrets()).
class PushTarget
{
public:
    enum class Service
    {
        Bark,
        ServerChan,
        PushPlus,
        DingTalk,
        WeCom,
        Feishu,
        Ntfy,
        Telegram,
        Webhook, // any other HTTPS address: a JSON POST with a title and a body
    };

    // How an address on a host the program does not know is read: Bark and
    // ntfy run on servers of the user's own as well as on their public ones.
    enum class Server
    {
        Known, // by its host: a public service, else a plain webhook
        Bark,
        Ntfy,
    };

    struct Reading;

    // `chatId`: Telegram's, needed there. `secret`: the signing secret of a
    // DingTalk or Feishu robot whose security setting is "加签"; empty: none.
    static Reading read(const QString& address, Server server = Server::Known, const QString& chatId = {},
                        const QString& secret = {});

    // The form kept in the credential store; fromStored reads it back.
    QString stored() const;
    static std::optional<PushTarget> fromStored(const QString& text);

    Service service() const { return service_; }
    // The service's name as the user knows it, for texts: never a part of the address.
    QString serviceName() const;

    QString address() const { return address_; }
    Server server() const { return server_; }
    QString chatId() const { return chatId_; }
    QString secret() const { return secret_; }

    // Host (with ":port" when not 443) and the parts the service's request is made of.
    const std::string& host() const { return host_; }
    // The key in the service's own words: Bark's device key, the SendKey,
    // PushPlus's token, the robots' access token or hook, ntfy's topic,
    // Telegram's bot token; for a webhook, its path with the query.
    const std::string& key() const { return key_; }

    // Every text of this target that no status, record or answer may quote.
    std::vector<std::string> secrets() const;
    // `text` with every secret of this target masked.
    QString withoutSecrets(const QString& text) const;

    bool operator==(const PushTarget&) const = default;

private:
    static Reading readKnown(PushTarget target, const QString& path, const QString& query);

    Service service_ = Service::Webhook;
    Server server_ = Server::Known;
    QString address_;
    QString chatId_;
    QString secret_;
    std::string host_;
    std::string key_;
};

// The target, or the Chinese text that says what is wrong with the address.
struct PushTarget::Reading
{
    std::optional<PushTarget> target;
    QString problem;
};
