// The service client's two tokens: loaded from the secure key store (and
// moved there from the preference store of older versions), saved,
// cleared, and refreshed by the service when it refuses the id token.
#include "app/models/api_service.h"

#include "app/models/app_settings.h"
#include "app/models/service_answer.h"
#include "host/network/http_session.h"
#include "host/platform/preference_store.h"
#include "host/platform/secure_store.h"
#include "utils/app_logger.h"
#include "utils/async.h"
#include "utils/log_notation.h"

#include <QNetworkRequest>
#include <QUrl>

#include <exception>

using json = nlohmann::ordered_json;
using serviceAnswer::decodeObject;

namespace {

const QString kIdToken = QStringLiteral("id_token");
const QString kRefreshToken = QStringLiteral("refresh_token");

QString fromStd(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QCoro::Task<> ApiService::ensureInitialized()
{
    // A load still running from an earlier call finishes first, so that
    // its answer cannot land after this one's.
    QCoro::Task<> earlier = _tokensLoaded();
    co_await std::move(earlier);
    _idToken.reset();
    _refreshToken.reset();
    auto load = std::make_shared<OneShot<bool>>();
    _tokenLoad = load;
    // Runs up to its gate or the key store's first answer, or to its end
    // when neither waits.
    launchDetached(_runTokenLoad(load), QStringLiteral("apiService.ensureInitialized"));
}

QCoro::Task<> ApiService::_runTokenLoad(std::shared_ptr<OneShot<bool>> load)
{
    try {
        if (_tokenLoadGate) {
            QCoro::Task<> opening = _tokenLoadGate();
            co_await std::move(opening);
        }
        auto loading = _loadTokens();
        co_await std::move(loading);
    } catch (const std::exception &error) {
        // An unreachable key store (no secret service, a locked keyring)
        // must not keep the program from starting: the user is treated as
        // signed out for this run, and tokens still waiting in the
        // preference store stay there for the next one.
        _idToken.reset();
        _refreshToken.reset();
        alog.e(QStringLiteral("ERROR: apiService.ensureInitialized: ") + QString::fromUtf8(error.what()));
    }
    load->value = true;
    if (_tokenLoad == load) {
        _tokenLoad.reset();
    }
    load->finish();
}

QCoro::Task<> ApiService::_tokensLoaded()
{
    if (std::shared_ptr<OneShot<bool>> load = _tokenLoad) {
        OneShot<bool>::Awaiter waiting{load};
        co_await waiting;
    }
}

QCoro::Task<> ApiService::_loadTokens()
{
    SecureStore &secure = SecureStore::instance();
    auto readId = secure.read(kIdToken);
    std::optional<QString> idToken = co_await std::move(readId);
    auto readRefresh = secure.read(kRefreshToken);
    std::optional<QString> refreshToken = co_await std::move(readRefresh);
    if (!idToken || !refreshToken) {
        // Older versions kept the tokens in the preference store: move them.
        PreferenceStore &prefs = PreferenceStore::instance();
        const std::optional<QString> prefsIdToken = prefs.readText(kIdToken);
        const std::optional<QString> prefsRefreshToken = prefs.readText(kRefreshToken);
        if (prefsIdToken && prefsRefreshToken) {
            auto writeId = secure.write(kIdToken, *prefsIdToken);
            co_await std::move(writeId);
            auto writeRefresh = secure.write(kRefreshToken, *prefsRefreshToken);
            co_await std::move(writeRefresh);
            prefs.remove(kIdToken);
            prefs.remove(kRefreshToken);
            idToken = prefsIdToken;
            refreshToken = prefsRefreshToken;
        }
    }
    if (idToken && refreshToken) {
        _idToken = idToken;
        _refreshToken = refreshToken;
    }
}

QCoro::Task<> ApiService::_saveTokens(QString idToken, QString refreshToken)
{
    QCoro::Task<> loaded = _tokensLoaded();
    co_await std::move(loaded);
    _idToken = idToken;
    _refreshToken = refreshToken;
    SecureStore &secure = SecureStore::instance();
    auto writeId = secure.write(kIdToken, idToken);
    co_await std::move(writeId);
    auto writeRefresh = secure.write(kRefreshToken, refreshToken);
    co_await std::move(writeRefresh);
}

QCoro::Task<> ApiService::clearTokens()
{
    QCoro::Task<> loaded = _tokensLoaded();
    co_await std::move(loaded);
    _idToken.reset();
    _refreshToken.reset();
    SecureStore &secure = SecureStore::instance();
    auto removeId = secure.remove(kIdToken);
    co_await std::move(removeId);
    auto removeRefresh = secure.remove(kRefreshToken);
    co_await std::move(removeRefresh);
}

QCoro::Task<bool> ApiService::_tryRefreshToken()
{
    alog.i(QStringLiteral("_tryRefreshToken()"));
    const quint64 signOuts = _signOuts;
    try {
        QNetworkRequest request = _serviceRequest(serviceUrl(QStringLiteral("/api/token/refresh")));
        request.setRawHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
        const QByteArray form = "refresh_token=" + QUrl::toPercentEncoding(_refreshToken.value_or(QString()));
        auto read = readHttpReply(HttpSession::instance().post(request, form), maxAnswerBytes);
        const HttpResponse response = co_await std::move(read);
        alog.i(QStringLiteral("_tryRefreshToken: response.statusCode = ") + QString::number(response.statusCode));
        if (response.statusCode != 200 || _signOuts != signOuts) {
            co_return false;
        }
        const json object = decodeObject(response.body);
        json shown = object;
        for (const char *key : {"idToken", "refreshToken"}) {
            if (shown.contains(key)) {
                shown[key] = redacted.toStdString();
            }
        }
        alog.i(QStringLiteral("  obj = ") + logExcerpt(logNotation(shown)));

        SecureStore &secure = SecureStore::instance();
        auto saveId = _savePref(secure, kIdToken, object, QStringLiteral("idToken"), _idToken);
        std::optional<QString> idToken = co_await std::move(saveId);
        if (_signOuts != signOuts) {
            co_return false;
        }
        _idToken = std::move(idToken);
        auto saveRefresh = _savePref(secure, kRefreshToken, object, QStringLiteral("refreshToken"), _refreshToken);
        std::optional<QString> refreshToken = co_await std::move(saveRefresh);
        if (_signOuts != signOuts) {
            co_return false;
        }
        _refreshToken = std::move(refreshToken);
        auto recordIdentity = appSettings.setUserInfo(_extractUserInfo(object));
        co_await std::move(recordIdentity);
        co_return true;
    } catch (const HttpTransportError &error) {
        if (error.handshakeFailed()) {
            alog.e(QStringLiteral("_tryRefreshToken had HandshakeException: ") + QString::fromUtf8(error.what()));
        } else {
            alog.e(QStringLiteral("_tryRefreshToken had an unexpected error: ") + QString::fromUtf8(error.what()));
        }
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("_tryRefreshToken had an unexpected error: ") + QString::fromUtf8(error.what()));
    }
    // The tokens keep whatever values they reached; the caller repeats once.
    co_return true;
}

QCoro::Task<std::optional<QString>> ApiService::_savePref(SecureStore &store, QString key, json object,
                                                          QString objectKey, std::optional<QString> current)
{
    const auto found = object.find(objectKey.toStdString());
    if (found == object.end() || found->is_null()) {
        co_return current;
    }
    const QString value = found->is_string() ? fromStd(found->get_ref<const std::string &>()) : logNotation(*found);
    if (current && value == *current) {
        co_return current;
    }
    auto write = store.write(key, value);
    co_await std::move(write);
    co_return value;
}
