// The service host's figures, against the stand-in model server running in
// this process:
// - its own overhead per call: generate calls one after another through
//   varnu-service (over TLS, one kept-alive connection, as the program
//   calls it) against the same calls straight to the stand-in (plain HTTP),
//   which answers at once; median and 99th percentile of the difference,
//   target under 2 ms;
// - 500 generate calls at once, on 500 connections, while the stand-in
//   takes 2 s per answer: how many were answered, the slowest (target:
//   every one within 2.5 s of the moment all were sent), the most calls the
//   stand-in held at once, and the service's threads (most seen during the
//   burst), its resident memory (most during the burst) and its peak
//   resident memory over the whole run (/proc/PID/status).
//
// The account is made with `varnu-service add-user` and signed in through
// the service's own sign-in and consent forms, as a browser would.
//     build/bench/bench_service
#include "bench_support.h"
#include "stand_in_model.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr int sequentialCalls = 2000;
constexpr int warmUpCalls = 100;
constexpr int simultaneousCalls = 500;
constexpr int slowAnswerMs = 2000;
constexpr double simultaneousTargetMs = 2500;
constexpr double overheadTargetMs = 2;

const QString email = QStringLiteral("bench@example.com");
const QString password = QStringLiteral("a-bench-password-for-the-service");

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// One field of /proc/PID/status ("Threads", "VmHWM" in kB, ...), or -1.
long processStatus(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// varnu-service on a fresh state folder, its output in a file there.
class ServiceProcess
{
public:
    explicit ServiceProcess(const QString &state) : _state(state) {}
    ~ServiceProcess()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            _process.waitForFinished(10000);
        }
    }

    static QString binary() { return QStringLiteral(VARNU_BINARY_DIR "/service/varnu-service"); }

    void addUser()
    {
        QProcess add;
        add.start(binary(), {QStringLiteral("add-user"), QStringLiteral("--state"), _state, QStringLiteral("--email"),
                             email, QStringLiteral("--name"), QStringLiteral("Bench Mark")});
        add.write((password + u'\n').toUtf8());
        add.closeWriteChannel();
        if (!add.waitForFinished(60000) || add.exitCode() != 0) {
            throw std::runtime_error("add-user failed: " + add.readAllStandardError().toStdString());
        }
    }

    void serve(const std::string &modelUrl)
    {
        _process.setStandardOutputFile(_state + QStringLiteral("/serve.log"));
        _process.setStandardErrorFile(_state + QStringLiteral("/serve.log"), QIODevice::Append);
        _process.start(binary(), {QStringLiteral("serve"), QStringLiteral("--state"), _state, QStringLiteral("--listen"),
                                  QStringLiteral("127.0.0.1:0"), QStringLiteral("--model-url"),
                                  QString::fromStdString(modelUrl), QStringLiteral("--model"), QStringLiteral("stand-in"),
                                  // One account makes every call here: no per-account limit.
                                  QStringLiteral("--rate-limit"), QStringLiteral("0")});
        if (!_process.waitForStarted(10000)) {
            throw std::runtime_error("varnu-service did not start");
        }
        static const QRegularExpression listening(QStringLiteral("varnu-service listening on https://127\\.0\\.0\\.1:(\\d+)"));
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until && _process.state() == QProcess::Running) {
            QFile log(_state + QStringLiteral("/serve.log"));
            if (log.open(QIODevice::ReadOnly)) {
                const auto found = listening.match(QString::fromUtf8(log.readAll()));
                if (found.hasMatch()) {
                    _port = found.captured(1).toUShort();
                    return;
                }
            }
            _process.waitForFinished(50);
        }
        throw std::runtime_error("varnu-service did not report its port");
    }

    unsigned short port() const { return _port; }
    qint64 pid() const { return _process.processId(); }
    QString caPath() const { return _state + QStringLiteral("/ca.pem"); }

private:
    QString _state;
    QProcess _process;
    unsigned short _port = 0;
};

// Signs in through the service's pages as a browser does: the sign-in form
// (every field it carries, the e-mail and password filled in), then the
// consent form, until the service sends the browser to the loopback
// listener; yields the id token from that address.
class FormSignIn
{
public:
    FormSignIn(unsigned short port, const QString &caPath) : _port(port)
    {
        _tls = QSslConfiguration::defaultConfiguration();
        _tls.addCaCertificates(QSslCertificate::fromPath(caPath));
    }

    std::string idToken()
    {
        const QString loopback = QStringLiteral("http://127.0.0.1:%1/").arg(listenerPort);
        QUrl url(QStringLiteral("https://127.0.0.1:%1/?mode=signin&port=%2").arg(_port).arg(listenerPort));
        QByteArray method = "GET";
        QByteArray body;
        for (int step = 0; step < 10; ++step) {
            const Answer answer = _send(url, method, body);
            if (answer.location.isValid()) {
                if (answer.location.toString().startsWith(loopback)) {
                    return QUrlQuery(answer.location).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toStdString();
                }
                url = answer.location;
                method = "GET";
                body.clear();
                continue;
            }
            const Form form = _form(answer.body);
            if (form.action.isEmpty() && form.fields.empty()) {
                throw std::runtime_error("the sign-in ended on a page without a form: " + answer.body.left(400).toStdString());
            }
            QUrlQuery fields;
            for (const auto &[name, value] : form.fields) {
                fields.addQueryItem(name, name == QLatin1String("email")      ? email
                                          : name == QLatin1String("password") ? password
                                                                              : value);
            }
            url = url.resolved(QUrl(form.action));
            method = "POST";
            body = fields.toString(QUrl::FullyEncoded).toUtf8();
        }
        throw std::runtime_error("the sign-in did not reach the loopback listener");
    }

private:
    static constexpr int listenerPort = 50123;

    struct Answer
    {
        int status = 0;
        QUrl location;
        QByteArray body;
    };

    struct Form
    {
        QString action;
        std::vector<std::pair<QString, QString>> fields;
    };

    Answer _send(const QUrl &url, const QByteArray &method, const QByteArray &body)
    {
        QNetworkRequest request(url);
        request.setSslConfiguration(_tls);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (method == "POST") {
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
        }
        QNetworkReply *reply = method == "POST" ? _manager.post(request, body) : _manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray location = reply->rawHeader("Location");
        if (!location.isEmpty()) {
            answer.location = url.resolved(QUrl(QString::fromUtf8(location)));
        }
        answer.body = reply->readAll();
        if (answer.status == 0) {
            const std::string problem = reply->errorString().toStdString();
            reply->deleteLater();
            throw std::runtime_error("the sign-in page did not answer: " + problem);
        }
        reply->deleteLater();
        return answer;
    }

    // The page's form that asks for the password, else its first form.
    static Form _form(const QByteArray &page)
    {
        static const QRegularExpression forms(QStringLiteral("<form\\b([^>]*)>(.*?)</form>"),
                                              QRegularExpression::DotMatchesEverythingOption
                                                  | QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression inputs(QStringLiteral("<input\\b([^>]*)>"), QRegularExpression::CaseInsensitiveOption);
        const auto attribute = [](const QString &tag, const QString &name) {
            const QRegularExpression value(QStringLiteral("\\b%1\\s*=\\s*\"([^\"]*)\"").arg(name),
                                           QRegularExpression::CaseInsensitiveOption);
            const auto found = value.match(tag);
            return found.hasMatch() ? found.captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&")) : QString();
        };
        Form chosen;
        bool chosenHasPassword = false;
        auto all = forms.globalMatch(QString::fromUtf8(page));
        while (all.hasNext()) {
            const auto form = all.next();
            Form candidate{attribute(form.captured(1), QStringLiteral("action")), {}};
            bool hasPassword = false;
            auto fields = inputs.globalMatch(form.captured(2));
            while (fields.hasNext()) {
                const QString tag = fields.next().captured(1);
                const QString name = attribute(tag, QStringLiteral("name"));
                if (!name.isEmpty()) {
                    candidate.fields.emplace_back(name, attribute(tag, QStringLiteral("value")));
                    hasPassword = hasPassword || name == QLatin1String("password");
                }
            }
            if ((chosen.action.isEmpty() && chosen.fields.empty()) || (hasPassword && !chosenHasPassword)) {
                chosen = candidate;
                chosenHasPassword = hasPassword;
            }
        }
        return chosen;
    }

    unsigned short _port;
    QSslConfiguration _tls;
    QNetworkAccessManager _manager;
};

const std::string generateBody = R"({"messages":[{"role":"user","markdown":"How long is a piece of string?"}],"useSearchTool":false})";
const std::string completionBody =
    R"({"model":"stand-in","messages":[{"role":"system","content":"You are a helpful assistant."},{"role":"user","content":"How long is a piece of string?"}]})";

http::request<http::string_body> post(const std::string &target, const std::string &body, const std::string &token)
{
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    if (!token.empty()) {
        request.set(http::field::authorization, "Bearer " + token);
    }
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    return request;
}

// Calls one after another on one kept-alive connection; the time of each.
template <typename Stream>
std::vector<double> timeCalls(Stream &stream, const http::request<http::string_body> &request, int count)
{
    std::vector<double> times;
    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        http::write(stream, request);
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (response.result_int() != 200 || response.body().find("error") != std::string::npos) {
            throw std::runtime_error("a call answered " + std::to_string(response.result_int()) + ": " + response.body());
        }
    }
    return times;
}

asio::ssl::context clientTls(const QString &caPath)
{
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(caPath.toStdString());
    tls.set_verify_mode(asio::ssl::verify_peer);
    return tls;
}

struct Overhead
{
    double serviceMedian, serviceP99, directMedian, directP99;
};

Overhead measureOverhead(unsigned short servicePort, unsigned short modelPort, const QString &caPath, const std::string &token)
{
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::ssl::context tls = clientTls(caPath);

    beast::ssl_stream<beast::tcp_stream> service(io, tls);
    beast::get_lowest_layer(service).connect(*resolver.resolve("127.0.0.1", std::to_string(servicePort)).begin());
    service.handshake(asio::ssl::stream_base::client);
    const auto viaService = post("/api/generate", generateBody, token);
    timeCalls(service, viaService, warmUpCalls);
    const std::vector<double> serviceTimes = timeCalls(service, viaService, sequentialCalls);

    beast::tcp_stream model(io);
    model.connect(*resolver.resolve("127.0.0.1", std::to_string(modelPort)).begin());
    const auto direct = post("/v1/chat/completions", completionBody, {});
    timeCalls(model, direct, warmUpCalls);
    const std::vector<double> directTimes = timeCalls(model, direct, sequentialCalls);

    return {median(serviceTimes), percentile(serviceTimes, 0.99), median(directTimes), percentile(directTimes, 0.99)};
}

struct Burst
{
    int answered = 0;
    double slowestMs = 0;
    double medianMs = 0;
    std::string firstProblem;
};

// Opens the connections first (TLS handshakes done), then sends every call
// at the same moment; each call's time runs from that moment to its answer.
Burst simultaneousCalls500(unsigned short port, const QString &caPath, const std::string &token)
{
    asio::io_context io;
    asio::ssl::context tls = clientTls(caPath);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> streams;
    int connected = 0;
    for (int i = 0; i < simultaneousCalls; ++i) {
        streams.push_back(std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io, tls));
        asio::co_spawn(io, [&stream = *streams.back(), &endpoint, &connected]() -> asio::awaitable<void> {
            co_await beast::get_lowest_layer(stream).async_connect(endpoint, asio::use_awaitable);
            co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            ++connected;
        }, asio::detached);
    }
    io.run();
    if (connected != simultaneousCalls) {
        throw std::runtime_error("only " + std::to_string(connected) + " connections opened");
    }

    Burst burst;
    std::vector<double> times;
    const auto request = post("/api/generate", generateBody, token);
    const auto sent = Clock::now();
    for (auto &stream : streams) {
        asio::co_spawn(io, [&stream = *stream, &request, &burst, &times, sent]() -> asio::awaitable<void> {
            try {
                co_await http::async_write(stream, request, asio::use_awaitable);
                beast::flat_buffer buffer;
                http::response<http::string_body> response;
                co_await http::async_read(stream, buffer, response, asio::use_awaitable);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                if (response.result_int() == 200 && response.body().find("\"markdown\"") != std::string::npos
                    && response.body().find("\"error\"") == std::string::npos) {
                    ++burst.answered;
                    times.push_back(ms);
                } else if (burst.firstProblem.empty()) {
                    burst.firstProblem = std::to_string(response.result_int()) + " " + response.body();
                }
            } catch (const std::exception &error) {
                if (burst.firstProblem.empty()) {
                    burst.firstProblem = error.what();
                }
            }
        }, asio::detached);
    }
    io.restart();
    io.run();
    if (!times.empty()) {
        burst.slowestMs = *std::max_element(times.begin(), times.end());
        burst.medianMs = median(times);
    }
    return burst;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir state;
    if (!state.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    try {
        varnu::testing::StandInModel::Options options;
        varnu::testing::StandInModel model(options);
        model.start();

        ServiceProcess service(state.path());
        service.addUser();
        service.serve(model.baseUrl());
        const std::string token = FormSignIn(service.port(), service.caPath()).idToken();
        if (token.empty()) {
            throw std::runtime_error("the sign-in yielded no id token");
        }

        const Overhead overhead = measureOverhead(service.port(), model.port(), service.caPath(), token);
        std::printf("generate through the service: median %.3f ms, p99 %.3f ms; the stand-in alone: median %.3f ms, "
                    "p99 %.3f ms (%d calls each)\n",
                    overhead.serviceMedian, overhead.serviceP99, overhead.directMedian, overhead.directP99,
                    sequentialCalls);
        const std::string detail = "through the service minus the stand-in alone, " + std::to_string(sequentialCalls) + " calls";
        printFigure("service overhead per call, median", overhead.serviceMedian - overhead.directMedian, "ms",
                    detail.c_str(), overheadTargetMs, "under 2 ms");
        printFigure("service overhead per call, p99", overhead.serviceP99 - overhead.directP99, "ms", detail.c_str(),
                    overheadTargetMs, "under 2 ms");

        model.setBehaviour({slowAnswerMs, 0, {}});
        std::atomic<bool> sampling{true};
        long mostThreads = 0;
        long mostResidentKb = 0;
        const long residentBeforeKb = processStatus(service.pid(), "VmRSS");
        std::thread sampler([&] {
            while (sampling) {
                mostThreads = std::max(mostThreads, processStatus(service.pid(), "Threads"));
                mostResidentKb = std::max(mostResidentKb, processStatus(service.pid(), "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const Burst burst = simultaneousCalls500(service.port(), service.caPath(), token);
        sampling = false;
        sampler.join();
        if (!burst.firstProblem.empty()) {
            std::printf("first unanswered call: %s\n", burst.firstProblem.c_str());
        }
        const std::string burstDetail = std::to_string(simultaneousCalls) + " at once, the model taking 2 s each; median " +
                                        std::to_string(int(burst.medianMs)) + " ms";
        std::printf("simultaneous generate calls answered: %d of %d (%s) | target: all | %s\n", burst.answered,
                    simultaneousCalls, burstDetail.c_str(), burst.answered == simultaneousCalls ? "met" : "NOT MET");
        printFigureLine("simultaneous generate calls answered", burst.answered, "calls", "all 500",
                        burst.answered == simultaneousCalls);
        // With calls unanswered the slowest answered one says little: the target counts as missed.
        printFigure("simultaneous generate calls, slowest", burst.slowestMs, "ms", burstDetail.c_str(),
                    burst.answered == simultaneousCalls ? simultaneousTargetMs : -1.0, "under 2500 ms");
        printFigure("model calls held at once by the stand-in", model.mostInFlight(), "calls",
                    "relayed by the service without waiting for each other", std::nullopt, "");
        printFigure("service threads, most during the burst", double(mostThreads), "threads", "/proc status Threads",
                    std::nullopt, "");
        const std::string residentDetail = "/proc status VmRSS sampled every 20 ms; " +
                                           std::to_string(residentBeforeKb / 1024) + " MiB before the burst";
        printFigure("service resident memory, most during the burst", double(mostResidentKb) / 1024.0, "MiB",
                    residentDetail.c_str(), std::nullopt, "");
        printFigure("service peak resident memory", double(processStatus(service.pid(), "VmHWM")) / 1024.0, "MiB",
                    "/proc status VmHWM over the whole run, the sign-in's Argon2id hash included", std::nullopt, "");
        model.stop();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_service: %s\n", error.what());
        return 1;
    }
    return 0;
}
