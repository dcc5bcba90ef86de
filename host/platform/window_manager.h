#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <chrono>

#include "host/platform/first_frame_watcher.h"
#include "host/platform/window_events.h"
#include "host/platform/window_operations.h"

// The program's one top-level window and the operations on it. The window
// is created hidden by ensureInitialized; start-up prepares it (size,
// place, title, ...) before it is first shown, so it never appears at
// another size or place.
//
// The window-mode operations change the window's flags on the live native
// window: the window stays shown, keeps its content and its X11 window, so
// no second top-level window ever appears.
class WindowManager : public WindowEvents, public WindowOperations
{
    Q_OBJECT

public:
    static WindowManager &instance();

    // Creates the hidden top-level window.
    QCoro::Task<> ensureInitialized();

    QWidget *window() const { return _window.data(); }
    // Tells when the window has shown its first frame; null before
    // ensureInitialized.
    FirstFrameWatcher *firstFrame() const { return _firstFrame; }
    // Puts the page into the window, replacing any earlier one.
    void setContent(QWidget *content);

    QCoro::Task<> waitUntilReadyToShow();

    // WindowOperations. A colour with alpha below 255 makes the window's
    // background translucent (WA_TranslucentBackground; on X11 it shows only
    // with a compositor). Ignoring mouse events makes the window transparent
    // for input, so clicks land on the windows below; the page never gets
    // them, whatever `forward` says. A shadow the platform draws is switched
    // with Qt::NoDropShadowWindowHint (X11 has none of its own).
    QCoro::Task<> setAsFrameless() override;
    QCoro::Task<> setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible) override;
    QCoro::Task<> setHasShadow(bool hasShadow) override;
    QCoro::Task<> setBackgroundColor(QColor color) override;
    QCoro::Task<> setIgnoreMouseEvents(bool ignore, bool forward) override;
    QCoro::Task<> setAlwaysOnTop(bool onTop) override;
    QCoro::Task<> maximize() override;
    QCoro::Task<> unmaximize() override;
    QCoro::Task<> show() override;
    QCoro::Task<> focus() override;

    bool isFullScreen() const;
    void setFullScreen(bool on);
    bool isMaximized() const;
    bool isMinimized() const;
    void restore();
    QSize size() const;
    void setSize(QSize size);
    // Places the window in the middle of the visible area of the display
    // under the mouse pointer, or of the primary display when the pointer
    // is on none.
    void center();
    void setMinimumSize(QSize size);
    void setTitle(const QString &title);

    TitleBarStyle titleBarStyle() const { return _titleBarStyle; }
    bool windowButtonVisible() const { return _windowButtonVisible; }
    bool hasShadow() const;
    QColor backgroundColor() const;
    bool ignoresMouseEvents() const;
    bool isAlwaysOnTop() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    WindowManager() = default;

    // Sets or clears one window flag; on a window that already has its
    // native window, without re-creating or hiding it.
    void _setWindowFlag(Qt::WindowType flag, bool on);
    // Notes the window's place and size when it is first reshaped from
    // framed and neither maximised nor minimised; unmaximize() returns to it.
    void _keepNormalGeometry();
    // Puts the window back to its normal geometry while an unmaximise is
    // recent and the platform has put it elsewhere.
    void _restoreNormalGeometry();
    // How long after an unmaximise the platform's own late restore is
    // undone.
    static constexpr std::chrono::milliseconds lateRestoreWindow{2000};

    QPointer<QWidget> _window;
    FirstFrameWatcher *_firstFrame = nullptr;
    // Where the framed window was, and how large, before it was reshaped
    // (frameless, maximised, ...), and whether it has been since.
    QRect _normalGeometry;
    bool _reshaped = false;
    QDeadlineTimer _restoreNormalUntil{0};
    TitleBarStyle _titleBarStyle = TitleBarStyle::Normal;
    bool _windowButtonVisible = true;
};

extern WindowManager &windowManager;
