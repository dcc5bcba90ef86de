#pragma once

// Starts devhost for an integration test and drives its control endpoint.
// The control client is a session of its own that trusts devhost's CA, so
// it never touches the program's shared session.

#include "app/models/environment.h"
#include "host/network/http_session.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

class DevhostProcess
{
public:
    using json = nlohmann::ordered_json;

    static QString binary() { return QStringLiteral(VARNU_BINARY_DIR "/tools/devhost/devhost"); }

    // Starts devhost on a free port with its state in the folder; throws
    // when it does not come up within 20 seconds.
    void start(const QString &stateFolder)
    {
        _stateFolder = stateFolder;
        _process = std::make_unique<QProcess>();
        QObject::connect(_process.get(), &QProcess::readyReadStandardOutput, [this] {
            _stdout += _process->readAllStandardOutput();
        });
        QObject::connect(_process.get(), &QProcess::readyReadStandardError, [this] {
            _stderr += _process->readAllStandardError();
        });
#ifdef Q_OS_LINUX
        // devhost ends with the test, even when the test crashes.
        _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
        _process->start(binary(), {QStringLiteral("--state"), stateFolder, QStringLiteral("--port"), QStringLiteral("0")});
        if (!_process->waitForStarted(10000)) {
            throw std::runtime_error("devhost did not start: " + _process->errorString().toStdString());
        }
        static const QRegularExpression listening(QStringLiteral("listening on https://127\\.0\\.0\\.1:(\\d+)"));
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.start(20000);
        while (deadline.isActive() && _process->state() == QProcess::Running) {
            const auto match = listening.match(QString::fromUtf8(_stdout));
            if (match.hasMatch()) {
                _port = match.captured(1).toUShort();
                break;
            }
            _process->waitForReadyRead(100);
            QCoreApplication::processEvents();
        }
        if (_port == 0) {
            throw std::runtime_error("devhost did not report its port: " + _stderr.toStdString());
        }
        const auto certificates = QSslCertificate::fromPath(caPath(), QSsl::Pem);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(certificates);
        _tls = tls;
    }

    // Starts devhost and points the program at it: the shared HTTP session
    // trusts its CA (read when the session is first used) and the
    // environment names it as the service host.
    void startForProgram(const QString &stateFolder)
    {
        start(stateFolder);
        qputenv(HttpSession::extraCaVariable, caPath().toUtf8());
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), host()}});
    }

    ~DevhostProcess() { stop(); }

    void stop()
    {
        if (_process && _process->state() != QProcess::NotRunning) {
            _process->terminate();
            if (!_process->waitForFinished(5000)) {
                _process->kill();
                _process->waitForFinished(2000);
            }
            _stdout += _process->readAllStandardOutput();
            _stderr += _process->readAllStandardError();
        }
    }

    quint16 port() const { return _port; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(_port); }
    QString caPath() const { return _stateFolder + QStringLiteral("/ca.pem"); }
    QByteArray consoleOutput()
    {
        if (_process) {
            _stdout += _process->readAllStandardOutput();
            _stderr += _process->readAllStandardError();
        }
        return _stdout + _stderr;
    }

    // Sends a control command and returns devhost's answer.
    json control(const json &command) { return _call("POST", QStringLiteral("/__control"), command.dump()); }
    void reset() { control(json{{"reset", true}}); }
    // A fault rule: see tools/devhost/README.md.
    void addRule(const json &rule) { control(json{{"rules", json::array({rule})}}); }
    std::pair<QString, QString> issueTokens()
    {
        const json answer = control(json{{"issueTokens", true}});
        return {QString::fromStdString(answer["idToken"].get<std::string>()),
                QString::fromStdString(answer["refreshToken"].get<std::string>())};
    }
    json requests() { return _call("GET", QStringLiteral("/__control/requests"), {}); }
    // The exact last request (of one path, when given): method, target,
    // headers as [name, value] pairs and the body in base64.
    json lastRequest(const QString &path = {})
    {
        const QString query = path.isEmpty() ? QString() : QStringLiteral("?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path));
        return _call("GET", QStringLiteral("/__control/last-request") + query, {});
    }
    json issuedTokens() { return _call("GET", QStringLiteral("/__control/issued-tokens"), {}); }

    // The requests received for one path, in order.
    json requestsFor(const std::string &path)
    {
        json result = json::array();
        for (const json &entry : requests()) {
            if (entry["path"] == path) {
                result.push_back(entry);
            }
        }
        return result;
    }

    // A plain HTTPS GET through the control session (status, body, headers).
    QNetworkReply *get(const QString &pathAndQuery)
    {
        QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(_port).arg(pathAndQuery)));
        request.setSslConfiguration(_tls);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = _manager.get(request);
        _wait(reply);
        return reply;
    }

private:
    json _call(const QByteArray &method, const QString &path, const std::string &body)
    {
        QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(_port).arg(path)));
        request.setSslConfiguration(_tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QNetworkReply *reply = method == "GET" ? _manager.get(request)
                                               : _manager.post(request, QByteArray::fromStdString(body));
        _wait(reply);
        const QByteArray bytes = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        if (status != 200) {
            throw std::runtime_error("devhost control " + path.toStdString() + " answered " + std::to_string(status) +
                                     ": " + bytes.toStdString());
        }
        return json::parse(bytes.toStdString());
    }

    static void _wait(QNetworkReply *reply)
    {
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }

    std::unique_ptr<QProcess> _process;
    QString _stateFolder;
    quint16 _port = 0;
    QByteArray _stdout;
    QByteArray _stderr;
    QSslConfiguration _tls;
    QNetworkAccessManager _manager;
};
