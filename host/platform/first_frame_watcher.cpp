#include "host/platform/first_frame_watcher.h"

#include <QEvent>
#include <QTimer>

FirstFrameWatcher::FirstFrameWatcher(QWidget *widget) : QObject(widget), _widget(widget)
{
    widget->installEventFilter(this);
}

bool FirstFrameWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (_shown) {
        return false;
    }
    // Shown with its window: the native window exists now, and its first
    // expose paints the widgets in the same pass.
    if (watched == _widget && event->type() == QEvent::Show && !_native) {
        if (QWindow *native = _widget->window()->windowHandle()) {
            _native = native;
            native->installEventFilter(this);
        }
    } else if (watched == _native && event->type() == QEvent::Expose) {
        _native->removeEventFilter(this);
        _widget->removeEventFilter(this);
        _native.clear();
        _shown = true;
        // After the expose has been handled, its paint included.
        QTimer::singleShot(0, this, &FirstFrameWatcher::shown);
    }
    return false;
}
