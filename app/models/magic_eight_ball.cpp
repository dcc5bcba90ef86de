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
    connect(&_notices, &NoticeQueue::changed, this, &MagicEightBall::noticeChanged);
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
    _notices.setDuration(_durations.notice);
}
