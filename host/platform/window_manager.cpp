#include "host/platform/window_manager.h"

#include "host/platform/display_service.h"

#include <QCoro/QCoroTimer>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>

WindowManager &WindowManager::instance()
{
    static WindowManager *const manager = new WindowManager();
    return *manager;
}

WindowManager &windowManager = WindowManager::instance();

QCoro::Task<> WindowManager::ensureInitialized()
{
    if (!_window) {
        auto *window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("mainWindow"));
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        window->installEventFilter(this);
        _window = window;
        _firstFrame = new FirstFrameWatcher(window);
    }
    co_return;
}

void WindowManager::setContent(QWidget *content)
{
    QLayout *layout = _window->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            old->deleteLater();
        }
        delete item;
    }
    layout->addWidget(content);
}

QCoro::Task<> WindowManager::waitUntilReadyToShow()
{
    // One turn of the event loop, so that what was queued for the hidden
    // window is done before it is shaped. The native window is created by
    // the first show, after every start option is in place.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

void WindowManager::_keepNormalGeometry()
{
    // Only the framed window in its normal state, the first time it is
    // reshaped: that is the one to come back to. Taking the frame away may
    // already move or resize the client area, and putting it back on a
    // maximised window may drop the maximised state and leave the window at
    // the screen's size, so it is kept before any flag changes and not
    // again until the window has been put back.
    if (!_reshaped && _window->windowState() == Qt::WindowNoState &&
        !_window->windowFlags().testFlag(Qt::FramelessWindowHint) && _window->testAttribute(Qt::WA_WState_Created)) {
        _normalGeometry = _window->geometry();
        _reshaped = true;
    }
}

void WindowManager::_setWindowFlag(Qt::WindowType flag, bool on)
{
    Qt::WindowFlags flags = _window->windowFlags();
    if (flags.testFlag(flag) == on) {
        return;
    }
    _keepNormalGeometry();
    flags.setFlag(flag, on);
    QWindow *handle = _window->windowHandle();
    if (handle && _window->testAttribute(Qt::WA_WState_Created)) {
        // QWidget::setWindowFlags would hide the window and may re-create
        // its native window; the platform window takes new flags as it is.
        _window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        _window->setWindowFlags(flags);
    }
}

QCoro::Task<> WindowManager::setAsFrameless()
{
    _setWindowFlag(Qt::FramelessWindowHint, true);
    co_return;
}

QCoro::Task<> WindowManager::setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible)
{
    // The window buttons' visibility is a macOS notion; it is kept for
    // those who ask but changes nothing here.
    _titleBarStyle = style;
    _windowButtonVisible = windowButtonVisible;
    _setWindowFlag(Qt::FramelessWindowHint, style == TitleBarStyle::Hidden);
    co_return;
}

QCoro::Task<> WindowManager::setHasShadow(bool hasShadow)
{
    _setWindowFlag(Qt::NoDropShadowWindowHint, !hasShadow);
    co_return;
}

bool WindowManager::hasShadow() const
{
    return !_window->windowFlags().testFlag(Qt::NoDropShadowWindowHint);
}

QCoro::Task<> WindowManager::setBackgroundColor(QColor color)
{
    // A translucent background needs a native window with an alpha
    // channel, chosen when the native window is made: start-up asks for a
    // transparent background before the first show, so it has one.
    if (color.alpha() < 255) {
        _window->setAttribute(Qt::WA_TranslucentBackground, true);
    }
    _window->setAutoFillBackground(true);
    QPalette palette = _window->palette();
    palette.setColor(QPalette::Window, color);
    _window->setPalette(palette);
    _window->update();
    co_return;
}

QColor WindowManager::backgroundColor() const
{
    return _window->palette().color(QPalette::Window);
}

QCoro::Task<> WindowManager::setIgnoreMouseEvents(bool ignore, bool /*forward*/)
{
    _setWindowFlag(Qt::WindowTransparentForInput, ignore);
    co_return;
}

bool WindowManager::ignoresMouseEvents() const
{
    return _window->windowFlags().testFlag(Qt::WindowTransparentForInput);
}

QCoro::Task<> WindowManager::setAlwaysOnTop(bool onTop)
{
    const bool wasOnTop = isAlwaysOnTop();
    _setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (wasOnTop && !onTop && _window->isVisible()) {
        // Leaving the top layer, the window manager may file the window
        // under windows that were raised meanwhile; it was above all of
        // them and stays so until the user picks another window.
        _window->raise();
    }
    co_return;
}

bool WindowManager::isAlwaysOnTop() const
{
    return _window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

bool WindowManager::isFullScreen() const
{
    return _window->windowState().testFlag(Qt::WindowFullScreen);
}

void WindowManager::setFullScreen(bool on)
{
    _window->setWindowState(on ? (_window->windowState() | Qt::WindowFullScreen)
                               : (_window->windowState() & ~Qt::WindowFullScreen));
}

bool WindowManager::isMaximized() const
{
    return _window->windowState().testFlag(Qt::WindowMaximized);
}

QCoro::Task<> WindowManager::maximize()
{
    _keepNormalGeometry();
    _window->setWindowState(_window->windowState() | Qt::WindowMaximized);
    co_return;
}

QCoro::Task<> WindowManager::unmaximize()
{
    // Frame and flag changes made while the window covered the screen can
    // drop the maximised state and leave the window at the screen's size,
    // or make the platform restore to that (Windows under Wine does both,
    // the second when the X window manager answers a little later). The
    // window goes back to where and how large it was before it was
    // reshaped: at once where the platform has already dropped the state
    // (nothing else would move it), and should the platform's own restore
    // put it elsewhere. Where the window is still maximised, its restore is
    // left to the platform first: a size asked for while the window manager
    // still holds it maximised can be lost to the restore.
    const bool alreadyDropped = !_window->windowState().testFlag(Qt::WindowMaximized);
    _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
    if (_reshaped) {
        _reshaped = false;
        _restoreNormalUntil.setRemainingTime(lateRestoreWindow);
        if (alreadyDropped) {
            _restoreNormalGeometry();
        }
    }
    co_return;
}

void WindowManager::_restoreNormalGeometry()
{
    if (_restoreNormalUntil.hasExpired() || _window->windowState() != Qt::WindowNoState) {
        return;
    }
    if (_window->geometry() != _normalGeometry) {
        _window->setGeometry(_normalGeometry);
    }
}

bool WindowManager::isMinimized() const
{
    return _window->windowState().testFlag(Qt::WindowMinimized);
}

void WindowManager::restore()
{
    _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
}

QSize WindowManager::size() const
{
    return _window->size();
}

void WindowManager::setSize(QSize size)
{
    _window->resize(size);
}

void WindowManager::center()
{
    const DisplayService &displays = DisplayService::instance();
    const QPoint pointer = displays.cursorPosition();
    DisplayInfo target = displays.primaryDisplay();
    for (const DisplayInfo &display : displays.displays()) {
        if (display.geometry.contains(pointer)) {
            target = display;
            break;
        }
    }
    const QRect area = target.visibleArea();
    const QSize current = size();
    _window->move(area.x() + (area.width() - current.width()) / 2, area.y() + (area.height() - current.height()) / 2);
}

void WindowManager::setMinimumSize(QSize size)
{
    _window->setMinimumSize(size);
}

void WindowManager::setTitle(const QString &title)
{
    _window->setWindowTitle(title);
}

QCoro::Task<> WindowManager::show()
{
    if (isMinimized()) {
        restore();
    }
    _window->show();
    _window->raise();
    _window->activateWindow();
    co_return;
}

QCoro::Task<> WindowManager::focus()
{
    _window->raise();
    _window->activateWindow();
    _window->setFocus(Qt::ActiveWindowFocusReason);
    co_return;
}

bool WindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window) {
        if ((event->type() == QEvent::Resize || event->type() == QEvent::Move) && !_restoreNormalUntil.hasExpired()) {
            // After the event has been handled: the geometry it reports is
            // the widget's by then.
            QTimer::singleShot(0, this, &WindowManager::_restoreNormalGeometry);
        }
        if (event->type() == QEvent::WindowActivate) {
            Q_EMIT focused();
        } else if (event->type() == QEvent::WindowDeactivate) {
            Q_EMIT blurred();
        }
    }
    return QObject::eventFilter(watched, event);
}
