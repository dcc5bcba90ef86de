#include "app/models/notice_queue.h"

NoticeQueue::NoticeQueue(std::chrono::milliseconds duration, QObject *parent) : QObject(parent), _duration(duration)
{
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &NoticeQueue::_showNext);
}

void NoticeQueue::setDuration(std::chrono::milliseconds duration)
{
    _duration = duration;
    if (_timer.isActive()) {
        _timer.start(_duration);
    }
}

void NoticeQueue::show(const QString &text)
{
    _waiting.enqueue(text);
    if (!_current) {
        _showNext();
    }
}

void NoticeQueue::_showNext()
{
    if (_waiting.isEmpty()) {
        _current.reset();
    } else {
        _current = _waiting.dequeue();
        // Each notice gets its full time on screen; the next follows at once.
        _timer.start(_duration);
    }
    Q_EMIT changed();
}
