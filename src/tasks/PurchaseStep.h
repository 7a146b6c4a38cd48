#pragma once

// What a purchase worker's text tells, beside the text itself: the window
// decides on this whether the purchase is over and what the user is told.
enum class PurchaseStep
{
    Progress,            // a step on the way; the purchase goes on
    LoginExpired,        // the shop asked for a new login at the cart or the order; polling goes on
    Cancelled,           // End stopped the purchase at the top of a pass
    OrderPlaced,         // the shop took the order
    OrderOutcomeUnknown, // a submission whose reply never came: the order may be placed
    EndedWithoutOrder,   // an order since Start, placed or maybe, stands for this purchase's
    NotStarted,          // the item page or the start time failed before the first pass
};
