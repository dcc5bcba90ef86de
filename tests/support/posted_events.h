#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QTest>

#include <memory>

// Ends a check that an action had no effect without sleeping: posts a call
// behind everything the action posted and handles events until the call has
// run. Whatever the action put in the event queue has been handled by then
// (also deferred deletions); work it starts from a timer has not. False when
// the call did not run in time.
[[nodiscard]] inline bool postedEventsHandled(int timeoutMs = 5000)
{
    const auto reached = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [reached] { *reached = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([reached] { return *reached; }, timeoutMs);
}
