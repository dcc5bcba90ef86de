#pragma once

#include "http_server.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <optional>

// The service logic of devhost: tokens, the API endpoints, the sign-in
// page, the update catalog and the fault switches. See README.md beside it.
class DevHost : public QObject
{
public:
    struct Options
    {
        QString stateFolder;
        QString downloadsFolder;  // empty: a built-in catalog
        quint16 port = 0;
        int tokenLifetimeSeconds = 3600;
    };

    explicit DevHost(Options options, QObject *parent = nullptr);

    // Creates the TLS identity and starts listening; throws on failure.
    void start();
    // Serves until SIGINT or SIGTERM.
    void run();
    quint16 port() const;
    QString caCertificatePath() const { return _caPath; }

private:
    struct Rule
    {
        QString path;        // exact path, or "*" for every API path
        QString method;      // empty: any
        int status = 0;      // 0: handle normally
        QByteArray body;
        QByteArray contentType = "application/json; charset=utf-8";
        int delayMs = 0;
        HttpAnswer::Action action = HttpAnswer::Action::Respond;
        int times = 1;       // negative: until reset
        qint64 bodySize = -1;        // >= 0: the body padded with blanks to this size, made while sent
        bool announceLength = true;  // with bodySize: false sends no Content-Length
    };
    // What /downloads/_versions.json answers instead of the built-in catalog.
    struct Catalog
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType;  // empty: no Content-Type header
        qint64 bodySize = -1;        // as in Rule
        bool announceLength = true;
        bool publishDigests = false; // given as "json": entries get the SHA-256 of installers served here
    };
    // An installer made on the fly under /downloads/<name>.
    struct Installer
    {
        qint64 size = 0;
        int status = 200;            // another status answers a short error body instead
        qint64 bytesPerSecond = 0;   // 0: full speed
        qint64 truncateAt = -1;      // >= 0: close the connection cleanly after this many bytes
        qint64 abortAt = -1;         // >= 0: reset the connection after this many bytes
        bool announceLength = true;  // false: no Content-Length
    };
    struct Received
    {
        HttpRequest request;
        int status = 0;
    };

    HttpAnswer _handle(const HttpRequest &request);
    // The catalog with "sha256" added to each entry naming an installer
    // served here (commanded, in the downloads folder, or the built-in one).
    QByteArray _withDigests(const QByteArray &catalog) const;
    HttpAnswer _route(const HttpRequest &request);
    void _completed(const HttpRequest &request, const HttpAnswer &answer);

    HttpAnswer _control(const HttpRequest &request);
    HttpAnswer _generate(const HttpRequest &request, bool nameOnly);
    HttpAnswer _analyze(const HttpRequest &request);
    HttpAnswer _refresh(const HttpRequest &request);
    HttpAnswer _signInPage(const HttpRequest &request);
    HttpAnswer _approveSignIn(const HttpRequest &request);
    HttpAnswer _downloads(const HttpRequest &request);
    HttpAnswer _installerAnswer(const Installer &installer);

    bool _authorized(const HttpRequest &request) const;
    nlohmann::ordered_json _identity() const;
    nlohmann::ordered_json _issueTokens();
    QString _baseUrl() const;

    Options _options;
    QString _caPath;
    std::unique_ptr<HttpServer> _server;

    QHash<QString, QDateTime> _idTokens;       // token -> expiry
    QHash<QString, bool> _refreshTokens;       // token -> valid
    QStringList _expiredTokens;                // for /__control/issued-tokens
    bool _rotateRefreshTokens = false;
    bool _autoApproveSignIn = false;           // the sign-in page presses its button itself
    nlohmann::ordered_json _user;
    std::deque<Rule> _rules;
    std::optional<Catalog> _catalog;
    QHash<QString, Installer> _installers;
    std::deque<Received> _history;
};
