#pragma once

#include "host/platform/browser_launcher.h"

#include <QByteArray>
#include <QEventLoop>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

// Opens nothing: the test plays the browser with the address it was given.
class RecordingBrowser final : public BrowserLauncher
{
public:
    QList<QUrl> opened;
    bool openUrl(const QUrl &url) override
    {
        opened.append(url);
        return true;
    }
};

// One answer as the browser saw it.
struct Page
{
    int status = 0;
    QByteArray body;
    QByteArray location;
    QByteArray setCookie;
};

// The browser's part of a sign-in against the service host, and plain calls
// of its protocol: trusts the CA it is given, keeps the sign-in cookie,
// follows no redirect by itself.
class ServiceBrowser
{
public:
    void trust(const QString &caPath)
    {
        _tls = QSslConfiguration::defaultConfiguration();
        _tls.addCaCertificates(QSslCertificate::fromPath(caPath, QSsl::Pem));
    }

    Page get(const QUrl &url) { return _send("GET", url, {}, {}); }
    Page post(const QUrl &url, const QByteArray &body, const QByteArray &contentType = "application/x-www-form-urlencoded",
              const QByteArray &authorization = {})
    {
        return _send("POST", url, body, contentType, authorization);
    }

    // What the browser saw in a sign-in the program started.
    struct SignIn
    {
        QString port;      // the program's listener, from the page's address
        Page form;         // the sign-in page
        bool creation = false; // the page creates the first account
        Page consent;      // after the form was sent
        Page redirect;     // after the consent, pointing at the program
        Page back;         // the program's listener's answer
    };

    // The browser's part of a sign-in: opens the page at start (the
    // address the program opened), fills in the form with the account
    // (with the name too when the service has no account yet and the page
    // creates it), confirms at base (the service's address) and follows
    // the redirect to the program's listener.
    SignIn signIn(const QUrl &start, const QString &base, const QString &email, const QString &password,
                  const QString &name)
    {
        SignIn seen;
        seen.port = QUrlQuery(start).queryItemValue(QStringLiteral("port"));
        seen.form = get(start);
        seen.creation = seen.form.body.contains("Create the first account");
        QUrlQuery fields;
        fields.addQueryItem(QStringLiteral("form_token"), formToken(seen.form.body));
        fields.addQueryItem(QStringLiteral("port"), seen.port);
        fields.addQueryItem(QStringLiteral("email"), email);
        fields.addQueryItem(QStringLiteral("password"), password);
        if (seen.creation) {
            fields.addQueryItem(QStringLiteral("name"), name);
            fields.addQueryItem(QStringLiteral("password2"), password);
        }
        seen.consent = post(QUrl(base + (seen.creation ? QStringLiteral("/signin/create") : QStringLiteral("/signin"))),
                            fields.toString(QUrl::FullyEncoded).toUtf8());
        QUrlQuery confirm;
        confirm.addQueryItem(QStringLiteral("form_token"), formToken(seen.consent.body));
        confirm.addQueryItem(QStringLiteral("port"), seen.port);
        seen.redirect =
            post(QUrl(base + QStringLiteral("/signin/consent")), confirm.toString(QUrl::FullyEncoded).toUtf8());
        if (seen.redirect.status == 303) {
            seen.back = get(QUrl(QString::fromUtf8(seen.redirect.location)));
        }
        return seen;
    }

    // The hidden form token of a sign-in page.
    static QString formToken(const QByteArray &html)
    {
        static const QRegularExpression pattern(QStringLiteral("name=\"form_token\" value=\"([^\"]+)\""));
        return pattern.match(QString::fromUtf8(html)).captured(1);
    }

private:
    Page _send(const QByteArray &method, const QUrl &url, const QByteArray &body, const QByteArray &contentType,
               const QByteArray &authorization = {})
    {
        QNetworkRequest request(url);
        if (url.scheme() == QLatin1String("https")) {
            request.setSslConfiguration(_tls);
        }
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!_cookie.isEmpty()) {
            request.setRawHeader("Cookie", _cookie);
        }
        if (!contentType.isEmpty()) {
            request.setRawHeader("Content-Type", contentType);
        }
        if (!authorization.isEmpty()) {
            request.setRawHeader("Authorization", authorization);
        }
        QNetworkReply *reply = _manager.sendCustomRequest(request, method, body);
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        Page page;
        page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        page.body = reply->readAll();
        page.location = reply->rawHeader("Location");
        page.setCookie = reply->rawHeader("Set-Cookie");
        if (!page.setCookie.isEmpty()) {
            _cookie = page.setCookie.left(page.setCookie.indexOf(';'));
        }
        reply->deleteLater();
        return page;
    }

    QNetworkAccessManager _manager;
    QSslConfiguration _tls;
    QByteArray _cookie;
};
