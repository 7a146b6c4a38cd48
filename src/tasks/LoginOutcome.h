#pragma once

// How a run of the login worker ended, told with its text: the window acts on
// this, and shows the text.
enum class LoginOutcome
{
    Succeeded, // the session is logged in and its cookie file written
    Failed,    // the scan, the ticket or the shop failed; the text says which
    QrExpired, // the code was never confirmed in its lifetime
    Cancelled, // End stopped the run before a poll
};
