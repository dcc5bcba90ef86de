#pragma once

#include "app/models/chat_message.h"
#include "app/models/user_info.h"
#include "host/network/http_response.h"
#include "utils/one_shot.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkRequest;
class SecureStore;
class WindowOperations;

// A service call made while the session holds no tokens: the user has to
// sign in again before any call can succeed.
class MissingTokensError : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

// A multipart/form-data POST as a caller builds it: text fields first, then
// file parts, each in the order given, plus request headers of its own.
struct MultipartRequest
{
    struct FilePart
    {
        QString field;
        QString fileName;
        QString mediaType;
        QByteArray bytes;
    };

    QString url;
    QList<QPair<QString, QString>> fields;
    QList<FilePart> files;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// The request's body as multipart/form-data with the given boundary. The
// size is worked out first, so each file's bytes are copied once, straight
// into the body.
QByteArray encodeMultipartFormData(const MultipartRequest &request, const QByteArray &boundary);

// The program's only client of its service host: the two tokens and their
// storage (api_service_tokens.cpp), the request primitives
// (api_service_http.cpp), the retry-after-refresh wrapper and the service
// calls (api_service_calls.cpp), and sign-in and sign-out
// (api_service_sign_in.cpp). All operations run on the UI thread's event
// loop.
class ApiService
{
public:
    using Attempt = std::function<QCoro::Task<HttpResponse>()>;

    static ApiService &instance();

    ApiService(const ApiService &) = delete;
    ApiService &operator=(const ApiService &) = delete;

    // Starts loading the tokens (moving tokens left in the preference store
    // by older versions into the secure key store) and returns without
    // waiting for the key store: nothing on the first screen needs them, so
    // the window is not held back by the store's answer. Everything that
    // reads or changes the tokens waits for the load first.
    QCoro::Task<> ensureInitialized();
    // What the token load waits for before it asks the key store; start-up
    // holds it until the window's first frame, since the key store's
    // session (D-Bus and a key exchange on Linux) would delay that frame.
    // None: the load asks at once.
    void setTokenLoadGate(std::function<QCoro::Task<>()> gate) { _tokenLoadGate = std::move(gate); }

    // Service calls. Each fails with "User tokens are missing from the
    // session." without tokens, with a "Failed to perform ..." error on a
    // transport failure, or with a decoding or type error for an unreadable
    // answer; otherwise it yields the field it reads, or none.
    QCoro::Task<std::optional<QString>> callGenerate(std::optional<QList<ChatMessagePtr>> messages, bool useSearchTool);
    QCoro::Task<std::optional<QString>> callNameChat(std::optional<QList<ChatMessagePtr>> messages);
    QCoro::Task<std::optional<QString>> callAnalyzeImage(QString prompt, QByteArray pngBytes);
    QCoro::Task<std::optional<QString>> callPredict();

    // Browser sign-in: opens the service's sign-in page with the port of a
    // listener on 127.0.0.1, waits for the browser to bring both tokens
    // back, stores them, answers the browser, brings the window to the
    // front, closes the listener and fetches the user's identity.
    QCoro::Task<> startSignIn();
    // The window that sign-in brings to the front.
    void useWindow(WindowOperations *window) { _window = window; }
    // The sign-in page for a listener port: "https://" + host +
    // "?mode=signin&port=" + port.
    static QString signInUrl(quint16 port);

    // Forgets both tokens at once, then deletes them from the store.
    QCoro::Task<> clearTokens();
    // Signs the user out: clears the tokens, then the identity. Calls that
    // began earlier store neither tokens nor identity when their answers
    // arrive. A key store that cannot delete the tokens is reported in an
    // error dialog; the identity is cleared all the same.
    QCoro::Task<> signOut();

    bool hasTokens() const { return _idToken && _refreshToken; }

    // "https://" + the service host + path; the host is read afresh.
    static QString serviceUrl(const QString &path);

    // The marker that stands for a token value in log lines.
    static const QString redacted;

    // The most any answer of the service may hold; a larger one fails the
    // request (see readHttpReply).
    static constexpr qint64 maxAnswerBytes = 8 * 1024 * 1024;

private:
    friend class ApiServiceTestAccess;

    ApiService() = default;

    QCoro::Task<> _loadTokens();
    // Runs _loadTokens for ensureInitialized and reports its end to the
    // waiters of load; an unreachable key store leaves the user signed out.
    QCoro::Task<> _runTokenLoad(std::shared_ptr<OneShot<bool>> load);
    // Waits until the tokens' load, if one runs, has finished.
    QCoro::Task<> _tokensLoaded();
    // Sets both tokens, then stores them.
    QCoro::Task<> _saveTokens(QString idToken, QString refreshToken);
    // Fetches the user's identity and stores it.
    QCoro::Task<> _callGetUserInfo();

    // A request to an address of the service, its redirects held to the
    // service's origin; an unusable address throws HttpTransportError.
    static QNetworkRequest _serviceRequest(const QString &url);
    // Request primitives: any HTTP status is returned; a failure to get an
    // answer is logged and thrown as "Failed to perform ... request: ...".
    QCoro::Task<HttpResponse> _performGetRequest(QString url);
    QCoro::Task<HttpResponse> _performPostRequest(QString url, nlohmann::ordered_json body);
    QCoro::Task<HttpResponse> _performMultipartStreamedPost(MultipartRequest request);

    // Runs the attempt; on a 401 refreshes the tokens once and runs it once
    // more. None when the refresh was refused (the tokens are then cleared).
    QCoro::Task<std::optional<HttpResponse>> _callServiceWithRetry(Attempt attempt);
    QCoro::Task<bool> _tryRefreshToken();

    // Writes object[objectKey] under key when it is present, not null and
    // differs from current; yields the value now in force.
    static QCoro::Task<std::optional<QString>> _savePref(SecureStore &store, QString key, nlohmann::ordered_json object,
                                                          QString objectKey, std::optional<QString> current);
    // The identity in a server object, or none when "idProvider", "email"
    // or "name" is missing or null. Throws std::runtime_error when a value
    // has the wrong JSON type.
    static std::optional<UserInfo> _extractUserInfo(const nlohmann::ordered_json &object);

    QCoro::Task<std::optional<QString>> _callChatEndpoint(QString operation, QString path,
                                                          std::optional<QList<ChatMessagePtr>> messages,
                                                          std::optional<bool> useSearchTool);
    QCoro::Task<HttpResponse> _analyzeAttempt(QString prompt, QByteArray pngBytes);
    QByteArray _bearer() const;

    // Counts sign-outs. A call notes it when it begins and, when it has
    // changed after an await, drops the tokens and identity it would store.
    quint64 _signOuts = 0;
    WindowOperations *_window = nullptr;
    std::optional<QString> _idToken;
    std::optional<QString> _refreshToken;
    std::shared_ptr<OneShot<bool>> _tokenLoad;
    std::function<QCoro::Task<>()> _tokenLoadGate;
};

extern ApiService &apiService;
