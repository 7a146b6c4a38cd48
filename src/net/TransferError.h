#pragma once

#include <stdexcept>
#include <string>

// Why a request got no whole reply, as the transport saw it. It says what
// failed and whether the request may have taken effect; the words the user
// reads are the protocol's to choose. `what()` is libcurl's own description
// where libcurl has one.
class TransferError : public std::runtime_error
{
public:
    enum class Kind
    {
        Failed,
        TimedOut, // a bound on the request passed: its connect, a wait for data, the whole
        // The request must not go twice and may have reached the peer, but no
        // whole reply came: whether it took effect is not known.
        OutcomeUnknown,
    };

    enum class Cause
    {
        Curl,          // libcurl's failure, described by what()
        ReplyTooLarge, // the body passed HttpClient::MAX_BODY
        Aborted,       // the client was stopped while the request was under way
        ClientStopped, // the client was stopped before it
        NoHandle,      // libcurl could not make a handle
    };

    TransferError(Kind kind, Cause cause, const std::string& curlText = std::string())
        : std::runtime_error(curlText), kind_(kind), cause_(cause)
    {
    }

    Kind kind() const { return kind_; }
    Cause cause() const { return cause_; }
    // The same failure once a request that must go once had its answer.
    TransferError withOutcomeUnknown() const { return TransferError(Kind::OutcomeUnknown, cause_, what()); }

private:
    Kind kind_;
    Cause cause_;
};
