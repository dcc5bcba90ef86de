#pragma once

#include <QCoro/QCoroTask>
#include <QtGlobal>

// What the overlay holds to keep its window out of screen captures.
class Glassveil
{
public:
    // Asks the current GlassveilPlatform to exclude the active window from
    // captures; completes when it has answered and fails as it fails.
    QCoro::Task<> block();
    // The display affinity of the active window, read back through the
    // current GlassveilPlatform; fails as it fails.
    QCoro::Task<qint64> displayAffinity();
};
