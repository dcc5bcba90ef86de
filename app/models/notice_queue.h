#pragma once

#include <QObject>
#include <QQueue>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

// Short texts shown one after the other, each for the same time: the one
// on screen now and those waiting behind it. It holds no widget; whoever
// draws the current notice follows changed().
class NoticeQueue : public QObject
{
    Q_OBJECT

public:
    explicit NoticeQueue(std::chrono::milliseconds duration, QObject *parent = nullptr);

    // Queues a notice: shown at once when none is, else after those before.
    void show(const QString &text);
    // The notice shown now, if any, and how many wait behind it.
    const std::optional<QString> &current() const { return _current; }
    int waiting() const { return int(_waiting.size()); }

    std::chrono::milliseconds duration() const { return _duration; }
    // The notice on screen now is timed anew with the new duration.
    void setDuration(std::chrono::milliseconds duration);

Q_SIGNALS:
    // The current notice changed: another one, or none.
    void changed();

private:
    void _showNext();

    std::optional<QString> _current;
    QQueue<QString> _waiting;
    std::chrono::milliseconds _duration;
    QTimer _timer;
};
