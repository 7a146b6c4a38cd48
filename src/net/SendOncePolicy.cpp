#include "net/SendOncePolicy.h"

SendOncePolicy::Verdict SendOncePolicy::decide(const Facts& facts)
{
    if (facts.aborted || facts.replyTooLarge)
        return facts.mustGoOnce && facts.written && !facts.replyTooLarge ? Verdict::OutcomeUnknown
                                                                         : Verdict::Failure;
    if (facts.mustGoOnce) {
        if (!facts.written || (facts.neverArrived && !facts.replyBegan))
            return facts.written && facts.resends < MAX_RESENDS ? Verdict::SendAgain : Verdict::Failure;
        return Verdict::OutcomeUnknown;
    }
    if (facts.onKeptConnection && !facts.replyBegan && facts.resends < MAX_RESENDS)
        return Verdict::SendAgain;
    return Verdict::Failure;
}
