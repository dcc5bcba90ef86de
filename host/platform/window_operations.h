#pragma once

#include <QColor>
#include <QCoro/QCoroTask>

// The window operations the window modes are made of. WindowManager
// implements them on the program's top-level window; tests record them.
// Each operation is asynchronous: callers await one before the next.
class WindowOperations
{
public:
    enum class TitleBarStyle { Normal, Hidden };

    virtual ~WindowOperations() = default;

    virtual QCoro::Task<> setAsFrameless() = 0;
    virtual QCoro::Task<> setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible) = 0;
    virtual QCoro::Task<> setHasShadow(bool hasShadow) = 0;
    // Colour with alpha; alpha 0 makes the window fully transparent.
    virtual QCoro::Task<> setBackgroundColor(QColor color) = 0;
    // ignore: clicks pass through to the windows below. forward: whether
    // the page still receives the mouse events (never, in this program).
    virtual QCoro::Task<> setIgnoreMouseEvents(bool ignore, bool forward) = 0;
    virtual QCoro::Task<> setAlwaysOnTop(bool onTop) = 0;
    virtual QCoro::Task<> maximize() = 0;
    virtual QCoro::Task<> unmaximize() = 0;
    virtual QCoro::Task<> show() = 0;
    virtual QCoro::Task<> focus() = 0;
};
