#pragma once

#include "host/platform/window_operations.h"

#include <QCoro/QCoroTimer>
#include <QStringList>

#include <chrono>
#include <functional>

// Window operations that only write down what was asked of them, in the
// order asked. Each one ends after a turn of the event loop, as the real
// window manager's do, so operations of two overlapping callers interleave.
// onOperation, when set, runs as each operation is asked for, as a platform
// that reports focus changes while it reshapes the window.
class RecordingWindowOperations final : public WindowOperations
{
public:
    QStringList operations;
    std::function<void(const QString &operation)> onOperation;

    QCoro::Task<> setAsFrameless() override { return _record(QStringLiteral("setAsFrameless")); }
    QCoro::Task<> setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible) override
    {
        return _record(QStringLiteral("setTitleBarStyle(%1, %2)")
                           .arg(style == TitleBarStyle::Normal ? QStringLiteral("normal") : QStringLiteral("hidden"),
                                _flag(windowButtonVisible)));
    }
    QCoro::Task<> setHasShadow(bool hasShadow) override
    {
        return _record(QStringLiteral("setHasShadow(%1)").arg(_flag(hasShadow)));
    }
    QCoro::Task<> setBackgroundColor(QColor color) override
    {
        return _record(QStringLiteral("setBackgroundColor(%1, %2, %3, %4)")
                           .arg(color.alpha())
                           .arg(color.red())
                           .arg(color.green())
                           .arg(color.blue()));
    }
    QCoro::Task<> setIgnoreMouseEvents(bool ignore, bool forward) override
    {
        return _record(QStringLiteral("setIgnoreMouseEvents(%1, %2)").arg(_flag(ignore), _flag(forward)));
    }
    QCoro::Task<> setAlwaysOnTop(bool onTop) override
    {
        return _record(QStringLiteral("setAlwaysOnTop(%1)").arg(_flag(onTop)));
    }
    QCoro::Task<> maximize() override { return _record(QStringLiteral("maximize")); }
    QCoro::Task<> unmaximize() override { return _record(QStringLiteral("unmaximize")); }
    QCoro::Task<> show() override { return _record(QStringLiteral("show")); }
    QCoro::Task<> focus() override { return _record(QStringLiteral("focus")); }

private:
    static QString _flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

    QCoro::Task<> _record(QString operation)
    {
        operations.append(operation);
        if (onOperation) {
            onOperation(operation);
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
};
