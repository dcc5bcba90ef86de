// Sign-in through the browser and the loopback listener, the user's
// identity it ends with, and sign-out.
#include "app/models/api_service.h"

#include "app/models/app_settings.h"
#include "app/models/environment.h"
#include "app/models/service_answer.h"
#include "host/network/loopback_listener.h"
#include "host/platform/browser_launcher.h"
#include "host/platform/window_operations.h"
#include "utils/app_logger.h"
#include "utils/async.h"
#include "utils/dialog_service.h"
#include "utils/log_notation.h"

#include <QUrl>

#include <exception>
#include <stdexcept>

using json = nlohmann::ordered_json;
using serviceAnswer::decodeObject;

QString ApiService::signInUrl(quint16 port)
{
    return QStringLiteral("https://") + Environment::instance().varnuHost() + QStringLiteral("?mode=signin&port=") +
        QString::number(port);
}

QCoro::Task<> ApiService::startSignIn()
{
    alog.i(QStringLiteral("apiSession:startSignIn()"));
    // Closed when this operation ends, however it ends.
    LoopbackListener listener;
    listener.listen();
    alog.i(QStringLiteral("Listening on http://localhost:") + QString::number(listener.port()));

    const QString url = signInUrl(listener.port());
    alog.i(QStringLiteral("Opening the page ") + url + QStringLiteral(" for sign-in..."));
    if (!BrowserLauncher::instance().openUrl(QUrl(url))) {
        throw std::runtime_error(QStringLiteral("Could not launch %1").arg(url).toStdString());
    }

    std::unique_ptr<LoopbackExchange> exchange;
    QString idToken;
    QString refreshToken;
    for (;;) {
        auto next = listener.nextRequest();
        exchange = co_await std::move(next);
        const LoopbackRequest &request = exchange->request();
        alog.i(QStringLiteral("Ephemeral server got a request: ") + QString::fromStdString(request.description()));
        // An empty value counts as missing: it is no token.
        const std::optional<std::string> token = request.queryValue("token");
        const std::optional<std::string> refresh = request.queryValue("refresh");
        const bool hasToken = token && !token->empty();
        const bool hasRefresh = refresh && !refresh->empty();
        alog.i(QStringLiteral("Ephemeral server received idToken: ") + (hasToken ? redacted : QStringLiteral("null")));
        alog.i(QStringLiteral("Ephemeral server received refreshToken: ") +
               (hasRefresh ? redacted : QStringLiteral("null")));
        if (hasToken && hasRefresh) {
            idToken = QString::fromStdString(*token);
            refreshToken = QString::fromStdString(*refresh);
            break;
        }
        alog.e(QStringLiteral("We did not receive both tokens"));
        exchange->respond(400, "text/plain; charset=utf-8", "Invalid response");
        exchange.reset();
        alog.i(QStringLiteral("Wrote response to browser, but not closing ephemeral server so we can try again"));
    }

    auto save = _saveTokens(idToken, refreshToken);
    co_await std::move(save);
    alog.i(QStringLiteral("Saved the tokens locally"));

    exchange->respond(200, "text/html; charset=utf-8",
                      "<html><body style=\"display: flex; align-items: center; justify-content: center\">"
                      "<h2>Login successful. You can close this tab.</h2></body></html>");
    exchange.reset();
    alog.i(QStringLiteral("Wrote the response to the browser"));

    if (_window) {
        auto show = _window->show();
        co_await std::move(show);
        auto focus = _window->focus();
        co_await std::move(focus);
    }
    alog.i(QStringLiteral("Brought our app back to the front"));

    listener.close();
    alog.i(QStringLiteral("Closed the ephemeral server"));

    alog.i(QStringLiteral("About to callGetUserInfo()"));
    auto userInfo = _callGetUserInfo();
    co_await std::move(userInfo);
    alog.i(QStringLiteral("Done with callGetUserInfo()"));
}

QCoro::Task<> ApiService::_callGetUserInfo()
{
    alog.i(QStringLiteral("callGetUserInfo()"));
    const quint64 signOuts = _signOuts;
    const QString url = serviceUrl(QStringLiteral("/api/token/userinfo"));
    auto call = _callServiceWithRetry([this, url] { return _performGetRequest(url); });
    const std::optional<HttpResponse> response = co_await std::move(call);
    if (!response) {
        alog.i(QStringLiteral("  response is null; exiting getUserInfo()"));
        co_return;
    }
    if (_signOuts != signOuts) {
        alog.i(QStringLiteral("  signed out meanwhile; the identity is dropped"));
        co_return;
    }
    alog.i(QStringLiteral("  response.body = ") + logExcerpt(response->body));
    const std::optional<UserInfo> info = _extractUserInfo(decodeObject(response->body));
    // The avatar download and the preference writes go on after this call.
    launchDetached(appSettings.setUserInfo(info), QStringLiteral("setUserInfo"));
}

std::optional<UserInfo> ApiService::_extractUserInfo(const json &object)
{
    return serviceAnswer::extractUserInfo(object);
}

QCoro::Task<> ApiService::signOut()
{
    ++_signOuts;
    try {
        auto clearing = clearTokens();
        co_await std::move(clearing);
    } catch (const std::exception &error) {
        // The tokens are gone from memory; the key store may still hold them.
        const QString text = QString::fromUtf8(error.what());
        alog.e(QStringLiteral("ERROR: signOut: ") + text);
        dialogService.error(QStringLiteral("Could not remove the sign-in from the key store: ") + text);
    }
    auto clearing = appSettings.clearUserInfo();
    co_await std::move(clearing);
}
