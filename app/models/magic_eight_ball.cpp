#include "app/models/magic_eight_ball.h"

#include "app/models/api_service.h"
#include "app/models/environment.h"
#include "utils/app_logger.h"

#include <exception>

const QString MagicEightBall::sessionExpiredText = QStringLiteral("Session expired. Please sign in again.");
const QString MagicEightBall::networkErrorText = QStringLiteral("Network error. Please check your connection.");

MagicEightBall::MagicEightBall(ApiService &api, QObject *parent) : QObject(parent), _api(api)
{
    setObjectName(QStringLiteral("magicEightBall"));
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &MagicEightBall::_showNext);
}

QCoro::Task<MagicEightBall::Answer> MagicEightBall::consult()
{
    return _consult(&_api);
}

QCoro::Task<MagicEightBall::Answer> MagicEightBall::_consult(ApiService *api)
{
    try {
        alog.i(QStringLiteral("Making API call to ") + environment.varnuHost() + QStringLiteral("..."));
        auto call = api->callPredict();
        const std::optional<QString> result = co_await std::move(call);
        alog.i(QStringLiteral("_callPredict: ") + result.value_or(QStringLiteral("null")));
        if (!result) {
            co_return Answer{std::nullopt, sessionExpiredText};
        }
        co_return Answer{result, QString()};
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("Error calling API: ") + QString::fromUtf8(error.what()));
    }
    co_return Answer{std::nullopt, networkErrorText};
}

void MagicEightBall::setDurations(const Durations &durations)
{
    _durations = durations;
    if (_timer.isActive()) {
        _timer.start(_durations.notice);
    }
}

void MagicEightBall::showNotice(const QString &text)
{
    _waiting.enqueue(text);
    if (!_current) {
        _showNext();
    }
}

void MagicEightBall::_showNext()
{
    if (_waiting.isEmpty()) {
        _current.reset();
    } else {
        _current = _waiting.dequeue();
        // Each notice gets its full time on screen; the next follows at once.
        _timer.start(_durations.notice);
    }
    Q_EMIT noticeChanged();
}
