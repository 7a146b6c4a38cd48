#pragma once

#include "net/FormFields.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request to the shop, as a plain value.
struct HttpRequest
{
    std::string method = "GET";
    std::string host;
    std::string path = "/"; // with its leading slash, already safe as a path
    FormFields query;
    HeaderList headers; // sent in this order, after the client's own
    std::optional<std::string> body;
    bool followRedirects = true;
    int timeoutSeconds = 0; // 0: the client's bound on every request (HttpClient)
    // What the request is for, in the caller's words, for the caller to word
    // a failure with; the transport never reads it.
    std::string purpose;
    // The request changes something at the shop (an order, a cart line): it is
    // sent again only when it provably never reached the shop. When it may have
    // arrived and no whole reply came, the outcome is unknown (TransferError::Kind::OutcomeUnknown).
    bool sendOnce = false;
    // The moment counts (an order on its way): on a connection kept open, the
    // reply is waited for awake, for up to HttpClient::URGENT_AWAKE, rather
    // than asleep, since a sleeping thread runs again a tenth of a millisecond
    // or more after the reply lands.
    bool urgent = false;

    std::string url() const;
    // The path with its query, as the request line carries it.
    std::string target() const;
};

// The reply to one request, as a plain value.
struct HttpReply
{
    long status = 0;
    // Where the final reply came from, after redirects: a shop that sends a
    // request to its login page says so only here.
    std::string url;
    HeaderList headers; // of the final reply, after redirects
    std::string contentType;
    std::string body;

    // The charset that Content-Type declares, lower case; empty when none.
    std::string charset() const;
    // The body decoded to UTF-8 by the declared charset (UTF-8 when none).
    std::string text() const;
};
