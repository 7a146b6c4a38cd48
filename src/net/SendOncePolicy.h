#pragma once

// Whether a request that got no whole reply goes again, fails, or leaves its
// outcome unknown. Both ways of sending a request (through libcurl, and on a
// connection kept open) say what they saw, and this decides, so that a
// request that changes something at the shop (`sendOnce`) is never sent
// twice: it goes again only when it provably never reached the shop.
class SendOncePolicy
{
public:
    // What the transport saw of the failed request.
    struct Facts
    {
        bool mustGoOnce = false;
        bool written = false;      // some of its bytes left: it may have arrived
        bool neverArrived = false; // the kernel shows that none of them reached the shop
        bool replyBegan = false;   // a byte of a reply came
        bool replyTooLarge = false;
        bool aborted = false; // the client was told to stop
        // On a connection kept open, which the shop may have closed while it
        // was idle: like libcurl with a connection it reused, a request that
        // had no byte of a reply goes again on a new one.
        bool onKeptConnection = false;
        int resends = 0; // how often the request was sent again already
    };

    enum class Verdict
    {
        SendAgain,
        OutcomeUnknown,
        Failure,
    };

    static Verdict decide(const Facts& facts);

    // A request that provably never arrived goes again at most this often.
    static constexpr int MAX_RESENDS = 2;
};
