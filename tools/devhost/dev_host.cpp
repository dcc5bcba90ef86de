#include "dev_host.h"

#include "certificate_authority.h"

#include "service/catalog/installer_digests.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kHistoryLimit = 2000;

QByteArray dump(const json &value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

HttpAnswer jsonAnswer(int status, const json &value)
{
    return HttpAnswer::json(status, dump(value));
}

HttpAnswer errorAnswer(int status, const QString &message)
{
    return jsonAnswer(status, json{{"error", message.toStdString()}});
}

QString randomToken(const char *prefix)
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(prefix) + QString::fromLatin1(bytes.toHex());
}

QString htmlEscape(const QString &text)
{
    return text.toHtmlEscaped();
}

struct Part
{
    QString name;
    QString fileName;
    QByteArray contentType;
    QByteArray content;
};

// Splits a multipart/form-data body into its parts; throws on a malformed one.
QList<Part> parseMultipart(const QByteArray &contentType, const QByteArray &body)
{
    static const QRegularExpression boundaryPattern(QStringLiteral("boundary=\"?([^\";]+)\"?"));
    const auto match = boundaryPattern.match(QString::fromLatin1(contentType));
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data") || !match.hasMatch()) {
        throw std::runtime_error("expected multipart/form-data with a boundary");
    }
    const QByteArray delimiter = "--" + match.captured(1).toLatin1();
    QList<Part> parts;
    qsizetype pos = body.indexOf(delimiter);
    if (pos < 0) {
        throw std::runtime_error("no multipart boundary in the body");
    }
    while (true) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--") {
            break;  // closing delimiter
        }
        if (body.mid(pos, 2) != "\r\n") {
            throw std::runtime_error("malformed multipart delimiter line");
        }
        pos += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        const qsizetype next = body.indexOf("\r\n" + delimiter, pos);
        if (headEnd < 0 || next < 0 || headEnd > next) {
            throw std::runtime_error("truncated multipart body");
        }
        Part part;
        for (const QByteArray &line : body.mid(pos, headEnd - pos).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            const QByteArray lower = trimmed.toLower();
            if (lower.startsWith("content-disposition:")) {
                static const QRegularExpression name(QStringLiteral("[; ]name=\"([^\"]*)\""));
                static const QRegularExpression file(QStringLiteral("filename=\"([^\"]*)\""));
                const QString text = QString::fromUtf8(trimmed);
                part.name = name.match(text).captured(1);
                part.fileName = file.match(text).captured(1);
            } else if (lower.startsWith("content-type:")) {
                part.contentType = trimmed.mid(13).trimmed();
            }
        }
        part.content = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        pos = next + 2;
    }
    return parts;
}

// Width and height from a PNG's IHDR chunk, or none when it is not a PNG.
std::optional<QSize> pngSize(const QByteArray &bytes)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.size() < 24 || !bytes.startsWith(signature) || bytes.mid(12, 4) != "IHDR") {
        return std::nullopt;
    }
    auto be32 = [&](int at) {
        quint32 v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | static_cast<quint8>(bytes[at + i]);
        }
        return v;
    };
    const quint32 w = be32(16);
    const quint32 h = be32(20);
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) {
        return std::nullopt;
    }
    return QSize(static_cast<int>(w), static_cast<int>(h));
}

// A plain 96x96 head-and-shoulders picture, drawn pixel by pixel so that
// no GUI platform is needed.
QByteArray avatarPng()
{
    QImage image(96, 96, QImage::Format_RGB32);
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 96; ++x) {
            const int hx = x - 48, hy = y - 36, bx = x - 48, by = y - 96;
            const bool head = hx * hx + hy * hy <= 18 * 18;
            const bool body = bx * bx * 30 * 30 + by * by * 34 * 34 <= 34 * 34 * 30 * 30;
            image.setPixel(x, y, head || body ? qRgb(255, 255, 255) : qRgb(0x2e, 0x7d, 0x32));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The bytes of a generated installer: byte i is i modulo 251, so any
// slice can be checked without the whole file.
// The installer the built-in catalog offers, a placeholder.
const QString builtInInstallerName = QStringLiteral("varnu-setup-1.0.1.exe");
const QByteArray builtInInstaller = QByteArrayLiteral("MZ devhost placeholder installer\n");

QByteArray installerBytes(qint64 offset, qint64 length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    char *out = bytes.data();
    qint64 value = offset % 251;
    for (qint64 i = 0; i < length; ++i) {
        out[i] = static_cast<char>(value);
        if (++value == 251) {
            value = 0;
        }
    }
    return bytes;
}

// Sends the answer's body followed by blanks up to size bytes, made piece
// by piece while it is sent, so devhost never holds a huge answer. Blanks
// after a JSON value keep it valid JSON.
void padBody(HttpAnswer &answer, qint64 size, bool announceLength)
{
    auto stream = std::make_shared<HttpAnswer::Stream>();
    stream->size = std::max<qint64>(size, answer.body.size());
    stream->announceLength = announceLength;
    stream->produce = [head = answer.body](qint64 offset, qint64 length) {
        QByteArray bytes = head.mid(offset, length);
        return bytes.append(length - bytes.size(), ' ');
    };
    answer.body.clear();
    answer.stream = stream;
}

// The bodySize and announceLength members of a rule or catalog command.
void readPadding(const json &item, qint64 &bodySize, bool &announceLength)
{
    bodySize = item.value("bodySize", qint64(-1));
    announceLength = item.value("announceLength", true);
}

const char *const kPredictions[] = {
    "It is certain.", "Without a doubt.", "Yes, definitely.", "Ask again later.",
    "Better not tell you now.", "Cannot predict now.", "Don't count on it.", "Very doubtful.",
};

} // namespace

DevHost::DevHost(Options options, QObject *parent) : QObject(parent), _options(std::move(options)) {}

void DevHost::start()
{
    const ServerIdentity identity = loadOrCreateServerIdentity(_options.stateFolder);
    _caPath = identity.caCertificatePath;
    _server = std::make_unique<HttpServer>(
        identity, [this](const HttpRequest &request) { return _handle(request); },
        [this](const HttpRequest &request, const HttpAnswer &answer) { _completed(request, answer); });
    _server->listen(_options.port);
    _user = _identity();
}

void DevHost::run()
{
    _server->run();
}

quint16 DevHost::port() const
{
    return _server ? _server->port() : 0;
}

QString DevHost::_baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

json DevHost::_identity() const
{
    return json{{"name", "Dev User"},
                {"email", "dev.user@example.com"},
                {"idProvider", "devhost"},
                {"avatarUrl", (_baseUrl() + QStringLiteral("/avatar/photo.png?sz=96")).toStdString()}};
}

json DevHost::_issueTokens()
{
    const QString idToken = randomToken("idt_");
    const QString refreshToken = randomToken("rft_");
    _idTokens.insert(idToken, QDateTime::currentDateTimeUtc().addSecs(_options.tokenLifetimeSeconds));
    _refreshTokens.insert(refreshToken, true);
    return json{{"idToken", idToken.toStdString()}, {"refreshToken", refreshToken.toStdString()}};
}

bool DevHost::_authorized(const HttpRequest &request) const
{
    const QByteArray header = request.header("Authorization");
    if (!header.startsWith("Bearer ")) {
        return false;
    }
    const QString token = QString::fromLatin1(header.mid(7));
    const auto found = _idTokens.constFind(token);
    return found != _idTokens.constEnd() && found.value() > QDateTime::currentDateTimeUtc();
}

void DevHost::_completed(const HttpRequest &request, const HttpAnswer &answer)
{
    // Method, path and status only: queries and bodies may carry tokens.
    const QString outcome = answer.action == HttpAnswer::Action::Close      ? QStringLiteral("closed")
                            : answer.action == HttpAnswer::Action::Truncate ? QStringLiteral("%1 truncated").arg(answer.status)
                                                                            : QString::number(answer.status);
    std::printf("%s %s %s\n", request.method.constData(), qUtf8Printable(request.path), qUtf8Printable(outcome));
    std::fflush(stdout);
}

HttpAnswer DevHost::_handle(const HttpRequest &request)
{
    if (request.path == QLatin1String("/__control") || request.path.startsWith(QLatin1String("/__control/"))) {
        return _control(request);
    }

    // A matching fault rule decides first.
    std::optional<Rule> rule;
    for (Rule &candidate : _rules) {
        const bool pathMatches = candidate.path == request.path ||
                                 (candidate.path == QLatin1String("*") && request.path.startsWith(QLatin1String("/api/")));
        const bool methodMatches = candidate.method.isEmpty() ||
                                   candidate.method.compare(QString::fromLatin1(request.method), Qt::CaseInsensitive) == 0;
        if (candidate.times != 0 && pathMatches && methodMatches) {
            if (candidate.times > 0) {
                --candidate.times;
            }
            rule = candidate;
            break;
        }
    }

    HttpAnswer answer;
    if (rule && (rule->status != 0 || rule->action != HttpAnswer::Action::Respond)) {
        answer = HttpAnswer::text(rule->status ? rule->status : 200, rule->contentType, rule->body);
        answer.action = rule->action;
        if (rule->bodySize >= 0) {
            padBody(answer, rule->bodySize, rule->announceLength);
        }
    } else {
        try {
            answer = _route(request);
        } catch (const std::exception &error) {
            answer = errorAnswer(500, QString::fromUtf8(error.what()));
        }
    }
    if (rule) {
        answer.delayMs = rule->delayMs;
    }

    _history.push_back({request, answer.action == HttpAnswer::Action::Close ? 0 : answer.status});
    while (_history.size() > kHistoryLimit) {
        _history.pop_front();
    }
    return answer;
}

HttpAnswer DevHost::_route(const HttpRequest &request)
{
    const QString &path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";

    if (path == QLatin1String("/") && get) {
        return _signInPage(request);
    }
    if (path == QLatin1String("/signin/approve") && get) {
        return _approveSignIn(request);
    }
    if (path.startsWith(QLatin1String("/downloads/")) && get) {
        return _downloads(request);
    }
    if (path == QLatin1String("/avatar/photo.png") && get) {
        static const QByteArray png = avatarPng();
        return HttpAnswer::text(200, "image/png", png);
    }
    if (path == QLatin1String("/api/token/refresh")) {
        return post ? _refresh(request) : errorAnswer(405, QStringLiteral("use POST"));
    }

    struct Endpoint
    {
        const char *path;
        const char *method;
    };
    static const Endpoint endpoints[] = {{"/api/generate", "POST"},  {"/api/namechat", "POST"},
                                         {"/api/analyze", "POST"},   {"/api/predict", "GET"},
                                         {"/api/token/userinfo", "GET"}};
    for (const Endpoint &endpoint : endpoints) {
        if (path != QLatin1String(endpoint.path)) {
            continue;
        }
        if (request.method != endpoint.method) {
            return errorAnswer(405, QStringLiteral("use ") + QLatin1String(endpoint.method));
        }
        if (!_authorized(request)) {
            return errorAnswer(401, QStringLiteral("The id token is missing, invalid or expired."));
        }
        if (path == QLatin1String("/api/generate")) {
            return _generate(request, false);
        }
        if (path == QLatin1String("/api/namechat")) {
            return _generate(request, true);
        }
        if (path == QLatin1String("/api/analyze")) {
            return _analyze(request);
        }
        if (path == QLatin1String("/api/predict")) {
            const auto index = QRandomGenerator::global()->bounded(static_cast<int>(std::size(kPredictions)));
            return jsonAnswer(200, json{{"prediction", kPredictions[index]}});
        }
        return jsonAnswer(200, _user);
    }
    Q_UNUSED(get);
    return errorAnswer(404, QStringLiteral("No such endpoint: ") + path);
}

HttpAnswer DevHost::_generate(const HttpRequest &request, bool nameOnly)
{
    json body;
    try {
        body = json::parse(request.body.toStdString());
    } catch (const std::exception &) {
        return errorAnswer(400, QStringLiteral("The body is not JSON."));
    }
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
        return errorAnswer(400, QStringLiteral("Expected an object with a \"messages\" array."));
    }
    QString lastUser;
    QString firstUser;
    int count = 0;
    for (const json &message : body["messages"]) {
        if (!message.is_object() || !message.contains("role") || !message.contains("markdown") ||
            !message["role"].is_string() || !message["markdown"].is_string()) {
            return errorAnswer(400, QStringLiteral("Every message needs the texts \"role\" and \"markdown\"."));
        }
        ++count;
        if (message["role"] == "user") {
            lastUser = QString::fromStdString(message["markdown"].get<std::string>());
            if (firstUser.isEmpty()) {
                firstUser = lastUser;
            }
        }
    }
    if (nameOnly) {
        QStringList words = firstUser.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString title = words.isEmpty() ? QStringLiteral("New chat") : QStringList(words.mid(0, 5)).join(QLatin1Char(' '));
        return jsonAnswer(200, json{{"markdown", title.toStdString()}});
    }
    const bool search = body.value("useSearchTool", json(false)).is_boolean() && body.value("useSearchTool", false);
    QString reply = QStringLiteral("## devhost reply\n\nYou wrote:\n\n> %1\n\n- messages in this conversation: %2\n- search tool: %3\n")
                        .arg(lastUser.isEmpty() ? QStringLiteral("(nothing)") : lastUser)
                        .arg(count)
                        .arg(search ? QStringLiteral("on") : QStringLiteral("off"));
    return jsonAnswer(200, json{{"markdown", reply.toStdString()}});
}

HttpAnswer DevHost::_analyze(const HttpRequest &request)
{
    QList<Part> parts;
    try {
        parts = parseMultipart(request.header("Content-Type"), request.body);
    } catch (const std::exception &error) {
        return errorAnswer(400, QString::fromUtf8(error.what()));
    }
    const Part *prompt = nullptr;
    const Part *image = nullptr;
    for (const Part &part : parts) {
        if (part.name == QLatin1String("prompt") && !prompt) {
            prompt = &part;
        } else if (part.name == QLatin1String("image_data") && !image) {
            image = &part;
        }
    }
    if (!prompt || !image) {
        return errorAnswer(400, QStringLiteral("Expected the fields \"prompt\" and \"image_data\"."));
    }
    const auto size = pngSize(image->content);
    if (!size) {
        return errorAnswer(400, QStringLiteral("image_data is not a PNG picture."));
    }
    const QString analysis = QStringLiteral("The screenshot is %1x%2 pixels (%3 bytes). Prompt: %4 characters.")
                                 .arg(size->width())
                                 .arg(size->height())
                                 .arg(image->content.size())
                                 .arg(QString::fromUtf8(prompt->content).size());
    return jsonAnswer(200, json{{"analysis", analysis.toStdString()}});
}

HttpAnswer DevHost::_refresh(const HttpRequest &request)
{
    if (!request.header("Content-Type").toLower().startsWith("application/x-www-form-urlencoded")) {
        return errorAnswer(400, QStringLiteral("Expected a form body."));
    }
    const QUrlQuery form(QString::fromUtf8(QByteArray(request.body).replace('+', ' ')));
    const QString refreshToken = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
    if (refreshToken.isEmpty() || !_refreshTokens.value(refreshToken, false)) {
        return errorAnswer(400, QStringLiteral("invalid_grant"));
    }
    const QString idToken = randomToken("idt_");
    _idTokens.insert(idToken, QDateTime::currentDateTimeUtc().addSecs(_options.tokenLifetimeSeconds));
    json answer = json{{"idToken", idToken.toStdString()}};
    if (_rotateRefreshTokens) {
        const QString next = randomToken("rft_");
        _refreshTokens.insert(refreshToken, false);
        _refreshTokens.insert(next, true);
        answer["refreshToken"] = next.toStdString();
    } else {
        answer["refreshToken"] = refreshToken.toStdString();
    }
    for (const auto &[key, value] : _user.items()) {
        answer[key] = value;
    }
    return jsonAnswer(200, answer);
}

HttpAnswer DevHost::_signInPage(const HttpRequest &request)
{
    const QString mode = request.query.queryItemValue(QStringLiteral("mode"));
    bool ok = false;
    const int port = request.query.queryItemValue(QStringLiteral("port")).toInt(&ok);
    if (mode != QLatin1String("signin")) {
        const QString page = QStringLiteral(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>devhost</title></head><body>"
            "<h1>Varnu devhost</h1><p>The local stand-in for the Varnu service.</p>"
            "<p><a href=\"/downloads/_versions.json\">Update catalog</a></p></body></html>");
        return HttpAnswer::text(200, "text/html; charset=utf-8", page.toUtf8());
    }
    if (!ok || port < 1 || port > 65535) {
        return HttpAnswer::text(400, "text/plain; charset=utf-8", "The sign-in page needs a valid port.\n");
    }
    const QString action = QStringLiteral("/signin/approve?port=%1").arg(port);
    const QString page = QStringLiteral(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in to Varnu (devhost)</title></head>"
        "<body style=\"font-family: sans-serif; display: flex; flex-direction: column; align-items: center; "
        "margin-top: 15vh\"><h2>Sign in to Varnu</h2><p>Signing in as %1 (%2).</p>"
        "<form method=\"get\" action=\"/signin/approve\"><input type=\"hidden\" name=\"port\" value=\"%3\">"
        "<button id=\"signin\" type=\"submit\" style=\"font-size: 1.2em; padding: 0.5em 2em\">Sign in</button>"
        "</form><p><small>or open <a href=\"%4\">%4</a></small></p>%5</body></html>")
                             .arg(htmlEscape(QString::fromStdString(_user.value("name", std::string()))),
                                  htmlEscape(QString::fromStdString(_user.value("email", std::string()))))
                             .arg(port)
                             .arg(htmlEscape(action))
                             .arg(_autoApproveSignIn
                                      ? QStringLiteral("<script>document.getElementById('signin').click();</script>")
                                      : QString());
    return HttpAnswer::text(200, "text/html; charset=utf-8", page.toUtf8());
}

HttpAnswer DevHost::_approveSignIn(const HttpRequest &request)
{
    bool ok = false;
    const int port = request.query.queryItemValue(QStringLiteral("port")).toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        return HttpAnswer::text(400, "text/plain; charset=utf-8", "The sign-in page needs a valid port.\n");
    }
    const json tokens = _issueTokens();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("token"), QString::fromStdString(tokens["idToken"].get<std::string>()));
    query.addQueryItem(QStringLiteral("refresh"), QString::fromStdString(tokens["refreshToken"].get<std::string>()));
    const QByteArray location =
        QStringLiteral("http://127.0.0.1:%1/?%2").arg(port).arg(query.toString(QUrl::FullyEncoded)).toUtf8();
    HttpAnswer answer = HttpAnswer::text(302, "text/html; charset=utf-8",
                                         "<html><body><a href=\"" + location + "\">Continue to Varnu</a></body></html>");
    answer.headers.append(qMakePair(QByteArray("Location"), location));
    answer.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    return answer;
}

HttpAnswer DevHost::_downloads(const HttpRequest &request)
{
    const QString name = request.path.mid(QStringLiteral("/downloads/").size());
    static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
    if (!safeName.match(name).hasMatch()) {
        return errorAnswer(404, QStringLiteral("No such file."));
    }
    if (name == QLatin1String("_versions.json") && _catalog) {
        HttpAnswer answer;
        answer.status = _catalog->status;
        if (!_catalog->contentType.isEmpty()) {
            answer.headers.append(qMakePair(QByteArray("Content-Type"), _catalog->contentType));
        }
        answer.body = _catalog->publishDigests ? _withDigests(_catalog->body) : _catalog->body;
        if (_catalog->bodySize >= 0) {
            padBody(answer, _catalog->bodySize, _catalog->announceLength);
        }
        return answer;
    }
    if (const auto installer = _installers.constFind(name); installer != _installers.constEnd()) {
        return _installerAnswer(*installer);
    }
    if (!_options.downloadsFolder.isEmpty()) {
        QFile file(QDir(_options.downloadsFolder).filePath(name));
        if (file.open(QIODevice::ReadOnly)) {
            if (name == QLatin1String("_versions.json")) {
                return HttpAnswer::text(200, "application/json", _withDigests(file.readAll()));
            }
            const QByteArray type = name.endsWith(QLatin1String(".json")) ? "application/json" : "application/octet-stream";
            return HttpAnswer::text(200, type, file.readAll());
        }
    }
    // The built-in catalog lists one build newer than a default build.
    const QString installer = builtInInstallerName;
    if (name == QLatin1String("_versions.json")) {
        const json catalog = json::array(
            {json{{"build", 2},
                  {"version", "1.0.1"},
                  {"platform", "windows"},
                  {"autoUpdateUrl", (_baseUrl() + QStringLiteral("/downloads/") + installer).toStdString()},
                  {"changes", json::array({"A test build served by devhost"})}}});
        return HttpAnswer::text(200, "application/json", _withDigests(dump(catalog)));
    }
    if (name == installer) {
        return HttpAnswer::text(200, "application/octet-stream", builtInInstaller);
    }
    return errorAnswer(404, QStringLiteral("No such file."));
}

QByteArray DevHost::_withDigests(const QByteArray &catalog) const
{
    const auto digestOf = [this](const std::string &fileName) -> std::optional<std::string> {
        const QString name = QString::fromStdString(fileName);
        if (const auto made = _installers.constFind(name); made != _installers.constEnd()) {
            if (made->status < 200 || made->status > 299) {
                return std::nullopt;
            }
            QCryptographicHash hash(QCryptographicHash::Sha256);
            constexpr qint64 piece = 1 << 20;
            for (qint64 offset = 0; offset < made->size; offset += piece) {
                hash.addData(installerBytes(offset, std::min(piece, made->size - offset)));
            }
            return hash.result().toHex().toStdString();
        }
        static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
        if (!_options.downloadsFolder.isEmpty() && safeName.match(name).hasMatch() && name != QLatin1String("_versions.json")) {
            const QString path = QDir(_options.downloadsFolder).filePath(name);
            if (QFileInfo(path).isFile()) {
                return varnu::catalog::fileSha256(path.toStdString());
            }
        }
        if (name == builtInInstallerName) {
            return varnu::catalog::sha256Hex(builtInInstaller.toStdString());
        }
        return std::nullopt;
    };
    return QByteArray::fromStdString(varnu::catalog::withInstallerDigests(catalog.toStdString(), digestOf));
}

HttpAnswer DevHost::_installerAnswer(const Installer &installer)
{
    if (installer.status < 200 || installer.status > 299) {
        return HttpAnswer::text(installer.status, "text/plain; charset=utf-8", "devhost: the installer fails on purpose\n");
    }
    HttpAnswer answer;
    answer.status = installer.status;
    answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    auto stream = std::make_shared<HttpAnswer::Stream>();
    stream->size = installer.size;
    stream->bytesPerSecond = installer.bytesPerSecond;
    stream->announceLength = installer.announceLength;
    if (installer.abortAt >= 0) {
        stream->stopAt = installer.abortAt;
        stream->abortAtStop = true;
    } else if (installer.truncateAt >= 0) {
        stream->stopAt = installer.truncateAt;
    }
    stream->produce = &installerBytes;
    answer.stream = stream;
    return answer;
}

HttpAnswer DevHost::_control(const HttpRequest &request)
{
    if (request.path == QLatin1String("/__control/last-request") && request.method == "GET") {
        // The last request of all, or the last one to ?path=...
        const QString wanted = request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        auto found = std::find_if(_history.rbegin(), _history.rend(), [&](const Received &received) {
            return wanted.isEmpty() || received.request.path == wanted;
        });
        if (found == _history.rend()) {
            return errorAnswer(404, QStringLiteral("No such request yet."));
        }
        const Received &last = *found;
        json headers = json::array();
        for (const auto &[name, value] : last.request.headers) {
            headers.push_back(json::array({name.toStdString(), value.toStdString()}));
        }
        return jsonAnswer(200, json{{"method", last.request.method.toStdString()},
                                    {"target", last.request.target.toStdString()},
                                    {"path", last.request.path.toStdString()},
                                    {"status", last.status},
                                    {"headers", headers},
                                    {"body", last.request.body.toBase64().toStdString()}});
    }
    if (request.path == QLatin1String("/__control/requests") && request.method == "GET") {
        json list = json::array();
        for (const Received &received : _history) {
            list.push_back(json{{"method", received.request.method.toStdString()},
                                {"path", received.request.path.toStdString()},
                                {"status", received.status},
                                {"authorization", received.request.header("Authorization").toStdString()}});
        }
        return jsonAnswer(200, list);
    }
    if (request.path == QLatin1String("/__control/issued-tokens") && request.method == "GET") {
        // Every token value this run has handed out, so tests can prove
        // that none of them leaked into a log.
        json list = json::array();
        for (auto it = _idTokens.constBegin(); it != _idTokens.constEnd(); ++it) {
            list.push_back(it.key().toStdString());
        }
        for (auto it = _refreshTokens.constBegin(); it != _refreshTokens.constEnd(); ++it) {
            list.push_back(it.key().toStdString());
        }
        for (const QString &token : _expiredTokens) {
            list.push_back(token.toStdString());
        }
        return jsonAnswer(200, list);
    }
    if (request.path != QLatin1String("/__control") || request.method != "POST") {
        return errorAnswer(404, QStringLiteral("Unknown control request."));
    }

    json command;
    try {
        command = json::parse(request.body.toStdString());
    } catch (const std::exception &error) {
        return errorAnswer(400, QStringLiteral("Control body is not JSON: ") + QString::fromUtf8(error.what()));
    }
    if (!command.is_object()) {
        return errorAnswer(400, QStringLiteral("Control body must be an object."));
    }
    json result = json{{"ok", true}};
    try {
        if (command.value("reset", false)) {
            _rules.clear();
            _history.clear();
            _user = _identity();
            _rotateRefreshTokens = false;
            _catalog.reset();
            _installers.clear();
            _autoApproveSignIn = false;
        }
        if (command.value("expireIdTokens", false)) {
            _expiredTokens.append(_idTokens.keys());
            _idTokens.clear();
        }
        if (command.value("expireRefreshTokens", false)) {
            _expiredTokens.append(_refreshTokens.keys());
            _refreshTokens.clear();
        }
        if (command.contains("rotateRefreshTokens")) {
            _rotateRefreshTokens = command["rotateRefreshTokens"].get<bool>();
        }
        if (command.contains("autoApproveSignIn")) {
            _autoApproveSignIn = command["autoApproveSignIn"].get<bool>();
        }
        if (command.contains("user")) {
            _user = command["user"];
        }
        if (command.contains("rules")) {
            for (const json &item : command["rules"]) {
                Rule rule;
                rule.path = QString::fromStdString(item.at("path").get<std::string>());
                rule.method = QString::fromStdString(item.value("method", std::string()));
                rule.status = item.value("status", 0);
                if (item.contains("json")) {
                    rule.body = dump(item["json"]);
                } else {
                    rule.body = QByteArray::fromStdString(item.value("body", std::string()));
                }
                rule.contentType = QByteArray::fromStdString(item.value("contentType", rule.contentType.toStdString()));
                rule.delayMs = item.value("delayMs", 0);
                rule.times = item.value("times", 1);
                readPadding(item, rule.bodySize, rule.announceLength);
                const std::string action = item.value("action", std::string("respond"));
                if (action == "close") {
                    rule.action = HttpAnswer::Action::Close;
                } else if (action == "truncate") {
                    rule.action = HttpAnswer::Action::Truncate;
                } else if (action != "respond") {
                    throw std::runtime_error("unknown action " + action);
                }
                _rules.push_back(rule);
            }
        }
        if (command.contains("catalog")) {
            const json &item = command["catalog"];
            if (item.is_null()) {
                _catalog.reset();
            } else {
                Catalog catalog;
                catalog.status = item.value("status", 200);
                if (item.contains("json")) {
                    catalog.body = dump(item["json"]);
                    catalog.contentType = "application/json";
                    catalog.publishDigests = true;
                } else {
                    catalog.body = QByteArray::fromStdString(item.value("body", std::string()));
                }
                if (item.contains("bodyBase64")) {
                    catalog.body = QByteArray::fromBase64(QByteArray::fromStdString(item["bodyBase64"].get<std::string>()));
                }
                readPadding(item, catalog.bodySize, catalog.announceLength);
                if (item.contains("contentType")) {
                    catalog.contentType = item["contentType"].is_null()
                                              ? QByteArray()
                                              : QByteArray::fromStdString(item["contentType"].get<std::string>());
                }
                _catalog = catalog;
            }
        }
        if (command.contains("installers")) {
            static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
            for (const auto &[key, item] : command["installers"].items()) {
                const QString name = QString::fromStdString(key);
                if (!safeName.match(name).hasMatch() || name == QLatin1String("_versions.json")) {
                    throw std::runtime_error("not a plain installer name: " + key);
                }
                Installer installer;
                installer.size = item.value("size", qint64(0));
                installer.status = item.value("status", 200);
                installer.bytesPerSecond = item.value("bytesPerSecond", qint64(0));
                installer.truncateAt = item.value("truncateAt", qint64(-1));
                installer.abortAt = item.value("abortAt", qint64(-1));
                installer.announceLength = item.value("announceLength", true);
                if (installer.size < 0 || installer.bytesPerSecond < 0) {
                    throw std::runtime_error("size and bytesPerSecond must not be negative");
                }
                _installers.insert(name, installer);
            }
        }
        if (command.value("issueTokens", false)) {
            const json tokens = _issueTokens();
            result["idToken"] = tokens["idToken"];
            result["refreshToken"] = tokens["refreshToken"];
        }
    } catch (const std::exception &error) {
        return errorAnswer(400, QStringLiteral("Bad control command: ") + QString::fromUtf8(error.what()));
    }
    return jsonAnswer(200, result);
}
