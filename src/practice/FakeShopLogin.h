#pragma once

#include "practice/FakeShop.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The shop's QR-code login, played on a FakeShop:
//
//   GET qr.m.jd.com/show        a PNG QR code; sets the scan token "wlfstk_smdl"
//   GET qr.m.jd.com/check       JSONP scan status for the token; code 200 brings a ticket
//   GET passport.jd.com/uc/qrCodeTicketValidation
//                               {"returnCode":0} for a ticket it handed out, once; sets
//                               the login cookies for the whole shop domain (.jd.com)
//   GET order.jd.com/center/list.action
//                               the order list with a login cookie, else a redirect
//                               to the login page
//
// The scan is scripted: each poll with a token of a shown code takes the next
// answer of the script; once the script is used up the code stays unscanned.
// A poll without such a token is told the code has expired.
class FakeShopLogin
{
public:
    // Scan codes of the /check reply.
    static constexpr int CONFIRMED = 200;
    static constexpr int NOT_SCANNED = 201;
    static constexpr int AWAITING_CONFIRMATION = 202;
    static constexpr int EXPIRED = 203;

    // Cookies a successful validation sets, all for ".jd.com".
    static const std::vector<std::string>& loginCookieNames();

    struct Poll
    {
        int status = 200; // HTTP status; the body is the shop's error page when not 200
        int code = NOT_SCANNED;
        bool blankTicket = false; // code 200 with "ticket":""
        bool hangUp = false;      // the connection drops without an answer (libcurl tries once more
                                  // on a reused connection: script two in a row for a failure)
        std::optional<ShopResponse> raw = std::nullopt; // any answer in place of the scan status

        static Poll notScanned() { return {}; }
        static Poll confirmed() { return {200, CONFIRMED}; }
        static Poll withCode(int code) { return {200, code}; }
        static Poll httpStatus(int status) { return {status, NOT_SCANNED}; }
        static Poll confirmedWithBlankTicket() { return {200, CONFIRMED, true}; }
        static Poll droppedConnection() { return {200, NOT_SCANNED, false, true}; }
        static Poll reply(ShopResponse response)
        {
            return {200, NOT_SCANNED, false, false, std::move(response)};
        }
    };

    explicit FakeShopLogin(FakeShop& shop);

    // The answers of the next polls, in order.
    void setPolls(std::vector<Poll> polls);
    // The same answers for every code shown: the polls for each new code start the script anew.
    void setPollsForEachCode(std::vector<Poll> polls);
    // The user confirms on the phone after `polls` polls that saw nothing yet.
    void confirmAfter(int polls);
    // The shop refuses every ticket from now on, as its risk control may.
    void refuseTickets();

    // Run on the shop's side while a request is under way, before it is answered:
    // a test acts "during" a request. `poll` counts from 1.
    void onPoll(std::function<void(int poll)> hook);
    // Before each QR image is answered; `image` counts from 1.
    void onShow(std::function<void(int image)> hook);
    void onValidation(std::function<void()> hook);

    // What the shop has handed out so far, in order.
    std::vector<std::string> tokens() const;  // "wlfstk_smdl" of each image
    std::vector<std::string> tickets() const; // of each confirmed poll
    std::vector<std::string> logins() const;  // "thor" of each accepted validation
    int pollCount() const;
    int validationCount() const;

private:
    ShopResponse show(const ShopRequest& request);
    ShopResponse check(const ShopRequest& request);
    ShopResponse validate(const ShopRequest& request);
    ShopResponse orderList(const ShopRequest& request) const;

    mutable std::mutex mutex_;
    std::vector<Poll> script_;
    std::size_t nextPoll_ = 0;
    bool scriptForEachCode_ = false;
    std::string scriptedToken_; // the code whose polls the script answers, when for each code
    bool refusing_ = false;
    std::function<void(int)> onPoll_;
    std::function<void(int)> onShow_;
    std::function<void()> onValidation_;
    std::vector<std::string> tokens_;
    std::vector<std::string> tickets_;
    std::set<std::string> unusedTickets_;
    std::vector<std::string> logins_;
    int polls_ = 0;
    int validations_ = 0;
};
