#pragma once

#include <QString>

// What one push says: the notification's title and its text.
struct PushMessage
{
    QString title;
    QString body;
};
