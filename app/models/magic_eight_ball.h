#pragma once

#include "app/models/notice_queue.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class ApiService;

// The "Consult Magic 8 Ball" action without its screen: the one-shot
// prediction request to the service, and the notices (a NoticeQueue) that
// show the predictions one after the other, each for noticeMilliseconds.
// The page that owns it decides whether an answer is still wanted and draws
// the current notice.
class MagicEightBall : public QObject
{
    Q_OBJECT

public:
    // How long a prediction stays on screen.
    static constexpr int noticeMilliseconds = 2000;

    // The times this object keeps to; tests shorten them.
    struct Durations
    {
        std::chrono::milliseconds notice{noticeMilliseconds};
    };

    static const QString sessionExpiredText;
    static const QString networkErrorText;

    // What a consultation came to: the prediction, or the text of the
    // error to show instead.
    struct Answer
    {
        std::optional<QString> prediction;
        QString error;
    };

    explicit MagicEightBall(ApiService &api, QObject *parent = nullptr);

    // Asks the service for a prediction and logs the request and its
    // outcome. Touches nothing of this object once the request is out, so
    // its owner may be gone when it ends.
    QCoro::Task<Answer> consult();

    // Queues a notice: shown at once when none is, else after those before.
    void showNotice(const QString &text) { _notices.show(text); }
    // The notice shown now, if any, and how many wait behind it.
    const std::optional<QString> &currentNotice() const { return _notices.current(); }
    int waitingNotices() const { return _notices.waiting(); }

    const Durations &durations() const { return _durations; }
    // The notice on screen now is timed anew with the new duration.
    void setDurations(const Durations &durations);

Q_SIGNALS:
    // The current notice changed: another one, or none.
    void noticeChanged();

private:
    static QCoro::Task<Answer> _consult(ApiService *api);

    ApiService &_api;
    Durations _durations;
    NoticeQueue _notices{_durations.notice};
};
