#include "host/platform/window_manager.h"

#include "host/platform/display_service.h"

#include <QCoro/QCoroTimer>
#include <QEvent>
#include <QVBoxLayout>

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

void WindowManager::setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible)
{
    _titleBarStyle = style;
    _windowButtonVisible = windowButtonVisible;
    _window->setWindowFlag(Qt::FramelessWindowHint, style == TitleBarStyle::Hidden);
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

void WindowManager::maximize()
{
    _window->setWindowState(_window->windowState() | Qt::WindowMaximized);
}

void WindowManager::unmaximize()
{
    _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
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

void WindowManager::setBackgroundColor(QColor color)
{
    const bool translucent = color.alpha() < 255;
    _window->setAttribute(Qt::WA_TranslucentBackground, translucent);
    _window->setAutoFillBackground(!translucent);
    QPalette palette = _window->palette();
    palette.setColor(QPalette::Window, color);
    _window->setPalette(palette);
}

void WindowManager::setTitle(const QString &title)
{
    _window->setWindowTitle(title);
}

void WindowManager::show()
{
    if (isMinimized()) {
        restore();
    }
    _window->show();
    _window->raise();
    _window->activateWindow();
}

void WindowManager::focus()
{
    _window->activateWindow();
    _window->setFocus(Qt::ActiveWindowFocusReason);
}

bool WindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window) {
        if (event->type() == QEvent::WindowActivate) {
            Q_EMIT focused();
        } else if (event->type() == QEvent::WindowDeactivate) {
            Q_EMIT blurred();
        }
    }
    return QObject::eventFilter(watched, event);
}
