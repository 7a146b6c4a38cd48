#pragma once

#include "net/HttpMessage.h"
#include "ui/PushMessage.h"
#include "ui/PushTarget.h"

#include <QString>

#include <cstdint>

// The one request each push service documents for a message, and how its
// answer reads. Every service is sent a POST of UTF-8; the README lists them.
class PushRequest
{
public:
    // What a service made of a push, in Chinese, without any part of the address.
    struct Answer
    {
        bool delivered = false;
        QString text;
    };

    // `epochMilliseconds`: now, for the robots' signatures.
    static HttpRequest make(const PushTarget& target, const PushMessage& message,
                            std::int64_t epochMilliseconds);
    static Answer read(const PushTarget& target, const HttpReply& reply);

    // A robot's signature, as DingTalk and Feishu document it: base64 of
    // HMAC-SHA256 over timestamp + "\n" + secret, keyed with the secret
    // (DingTalk) or with that text itself over nothing (Feishu).
    static std::string dingTalkSign(std::int64_t timestamp, const std::string& secret);
    static std::string feishuSign(std::int64_t timestamp, const std::string& secret);

    // The longest part of a service's own message that an answer quotes.
    static constexpr int MESSAGE_CHARACTERS = 100;
};
