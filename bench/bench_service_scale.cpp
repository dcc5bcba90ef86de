// The service as an organisation deploys it: instances on one PostgreSQL
// database behind nginx (TLS at the proxy), the stand-in model server
// answering at once, load from wrk against the proxy:
// - generate calls: requests per second and p50/p99 latency, 1 and 3
//   instances (64 connections, 10 s each);
// - 2,000 clients at once, each with a generate call in flight (the model
//   taking 1 s), against 3 instances: errors (target none) and the most
//   resident memory of each instance (target under 256 MiB);
// - bad input under load: the p50/p99 of good generate calls alone and
//   while floods of wrong id tokens and of failed sign-ins run beside them
//   (target: p99 at most 3 times that of the good calls alone).
// The id token is issued with the deployment's shared signing key for the
// account made with `varnu-service add-user --database`.
//     build/bench/bench_service_scale
#include "bench_support.h"
#include "deployment.h"
#include "stand_in_model.h"

#include "service/core/tokens.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using varnu::testing::Deployment;
using varnu::testing::StandInModel;

namespace {

constexpr double kMemoryTargetMiB = 256;
constexpr double kFloodFactor = 3;
constexpr int kHeldClients = 2000;

struct WrkResult
{
    double requestsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    long requests = 0;
    long errors = 0;  // socket errors and answers outside 2xx/3xx
    QString raw;
};

double milliseconds(const QString &value)
{
    static const QRegularExpression shape(QStringLiteral("^([0-9.]+)(us|ms|s|m)$"));
    const auto match = shape.match(value.trimmed());
    if (!match.hasMatch()) {
        return -1;
    }
    const double number = match.captured(1).toDouble();
    const QString unit = match.captured(2);
    return unit == QLatin1String("us") ? number / 1000 : unit == QLatin1String("ms") ? number
                                                     : unit == QLatin1String("s")    ? number * 1000
                                                                                     : number * 60000;
}

WrkResult parseWrk(const QString &output)
{
    WrkResult result;
    result.raw = output;
    const auto number = [&output](const QString &pattern) {
        const auto match = QRegularExpression(pattern).match(output);
        return match.hasMatch() ? match.captured(1) : QString();
    };
    result.requestsPerSecond = number(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).toDouble();
    result.p50Ms = milliseconds(number(QStringLiteral("\\n\\s+50%\\s+(\\S+)")));
    result.p99Ms = milliseconds(number(QStringLiteral("\\n\\s+99%\\s+(\\S+)")));
    result.requests = number(QStringLiteral("(\\d+) requests in")).toLong();
    result.errors = number(QStringLiteral("Non-2xx or 3xx responses: (\\d+)")).toLong();
    const auto sockets = QRegularExpression(QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)"))
                             .match(output);
    if (sockets.hasMatch()) {
        for (int i = 1; i <= 4; ++i) {
            result.errors += sockets.captured(i).toLong();
        }
    }
    return result;
}

// A wrk run against the URL with the Lua script, started now.
class Wrk
{
public:
    Wrk(const QString &folder, const QString &name, const QString &script, const QString &url, int connections,
        int seconds, int threads = 2)
    {
        const QString file = folder + QStringLiteral("/") + name + QStringLiteral(".lua");
        QFile lua(file);
        if (!lua.open(QIODevice::WriteOnly) || lua.write(script.toUtf8()) < 0) {
            throw std::runtime_error("could not write a wrk script");
        }
        lua.close();
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStringLiteral("wrk"), {QStringLiteral("-t%1").arg(threads), QStringLiteral("-c%1").arg(connections),
                                               QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--timeout"),
                                               QStringLiteral("20s"), QStringLiteral("--latency"), QStringLiteral("-s"), file, url});
        if (!_process.waitForStarted(10000)) {
            throw std::runtime_error("wrk did not start (Debian's wrk package)");
        }
        _seconds = seconds;
    }
    WrkResult result()
    {
        if (!_process.waitForFinished((_seconds + 60) * 1000)) {
            _process.kill();
            throw std::runtime_error("wrk did not finish");
        }
        return parseWrk(QString::fromLocal8Bit(_process.readAll()));
    }

private:
    QProcess _process;
    int _seconds = 0;
};

QString postScript(const QString &path, const QString &body, const QStringList &headers)
{
    QString script = QStringLiteral("wrk.method = \"POST\"\nwrk.path = \"%1\"\nwrk.body = [[%2]]\n").arg(path, body);
    for (const QString &header : headers) {
        const auto colon = header.indexOf(QLatin1Char(':'));
        script += QStringLiteral("wrk.headers[\"%1\"] = [[%2]]\n").arg(header.left(colon), header.mid(colon + 1).trimmed());
    }
    return script;
}

const QString kGenerateBody = QStringLiteral(R"({"messages":[{"role":"user","markdown":"How long is a piece of string?"}]})");

long residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

struct Setup
{
    std::unique_ptr<Deployment> deployment;
    QString token;
};

Setup deploy(int instances, const StandInModel &model)
{
    Deployment::Options options;
    options.instances = instances;
    options.modelUrls = {QString::fromStdString(model.baseUrl())};
    options.serveArguments = {QStringLiteral("--model"), QStringLiteral("stand-in"), QStringLiteral("--rate-limit"),
                              QStringLiteral("0"), QStringLiteral("--threads"), QStringLiteral("2")};
    options.nginxWorkers = 2;
    Setup setup;
    setup.deployment = std::make_unique<Deployment>(options);
    if (!setup.deployment->start()) {
        throw std::runtime_error(setup.deployment->error().toStdString());
    }
    QProcess add;
    add.start(QStringLiteral(VARNU_BINARY_DIR "/service/varnu-service"),
              {QStringLiteral("add-user"), QStringLiteral("--state"), QDir::tempPath() + QStringLiteral("/varnu-bench-unused"),
               QStringLiteral("--database"), setup.deployment->database().url(), QStringLiteral("--email"),
               QStringLiteral("bench@example.org"), QStringLiteral("--name"), QStringLiteral("Bench Mark")});
    add.write("a-bench-password\n");
    add.closeWriteChannel();
    if (!add.waitForFinished(60000) || add.exitCode() != 0) {
        throw std::runtime_error("add-user failed: " + add.readAll().toStdString());
    }
    QFile key(setup.deployment->keyFile());
    key.open(QIODevice::ReadOnly);
    const varnu::service::TokenSigner signer(key.readAll().toStdString());
    const std::int64_t now = std::time(nullptr);
    setup.token = QString::fromStdString(
        varnu::service::issueIdToken(signer, varnu::service::IdClaims{1, "bench@example.org", now, now + 3600}));
    return setup;
}

void printRun(const char *what, const WrkResult &result)
{
    std::printf("%s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, %ld requests, %ld errors\n", what, result.requestsPerSecond,
                result.p50Ms, result.p99Ms, result.requests, result.errors);
    if (result.requests == 0) {
        std::printf("wrk said:\n%s\n", qPrintable(result.raw));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scripts;
    try {
        StandInModel::Options modelOptions;
        StandInModel model(modelOptions);
        model.start();

        // Throughput, 1 and 3 instances.
        for (const int instances : {1, 3}) {
            Setup setup = deploy(instances, model);
            const QString url = setup.deployment->proxyUrl() + QStringLiteral("/api/generate");
            const QString script = postScript(QStringLiteral("/api/generate"), kGenerateBody,
                                              {QStringLiteral("Authorization: Bearer ") + setup.token,
                                               QStringLiteral("Content-Type: application/json")});
            Wrk warm(scripts.path(), QStringLiteral("warm"), script, url, 16, 2);
            warm.result();
            Wrk run(scripts.path(), QStringLiteral("generate"), script, url, 64, 10);
            const WrkResult result = run.result();
            const std::string label = "generate through the proxy, " + std::to_string(instances) + " instance" +
                                      (instances > 1 ? "s" : "") + ", 64 connections";
            printRun(label.c_str(), result);
            printFigure((label + ", requests per second").c_str(), result.requestsPerSecond, "requests/s", "wrk, 10 s",
                        std::nullopt, "");
            printFigure((label + ", p50").c_str(), result.p50Ms, "ms", "wrk --latency", std::nullopt, "");
            printFigure((label + ", p99").c_str(), result.p99Ms, "ms", "wrk --latency", std::nullopt, "");
            printFigureLine((label + ", errors").c_str(), double(result.errors), "errors", "none",
                            result.errors == 0 && result.requests > 0);
        }

        Setup setup = deploy(3, model);
        Deployment &deployment = *setup.deployment;
        const QString generateUrl = deployment.proxyUrl() + QStringLiteral("/api/generate");
        const QString good = postScript(QStringLiteral("/api/generate"), kGenerateBody,
                                        {QStringLiteral("Authorization: Bearer ") + setup.token,
                                         QStringLiteral("Content-Type: application/json")});

        // 2,000 clients at once, each holding a call while the model thinks.
        model.setBehaviour({1000, 0, {}});
        std::atomic<bool> sampling{true};
        std::vector<long> mostKb(static_cast<std::size_t>(deployment.instanceCount()), 0);
        std::vector<qint64> pids;
        for (int i = 0; i < deployment.instanceCount(); ++i) {
            pids.push_back(deployment.instancePid(i));
        }
        std::thread sampler([&] {
            while (sampling) {
                for (std::size_t i = 0; i < pids.size(); ++i) {
                    mostKb[i] = std::max(mostKb[i], residentKb(pids[i]));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        Wrk held(scripts.path(), QStringLiteral("held"), good, generateUrl, kHeldClients, 15, 4);
        const WrkResult heldResult = held.result();
        sampling = false;
        sampler.join();
        printRun("2000 clients at once, the model taking 1 s", heldResult);
        printFigureLine("2000 simultaneous clients, errors", double(heldResult.errors), "errors", "none",
                        heldResult.errors == 0 && heldResult.requests > 0);
        printFigure("2000 simultaneous clients, requests per second", heldResult.requestsPerSecond, "requests/s",
                    "3 instances, every call waits 1 s for the model", std::nullopt, "");
        const double worstMiB = double(*std::max_element(mostKb.begin(), mostKb.end())) / 1024.0;
        printFigure("instance resident memory, most with 2000 clients", worstMiB, "MiB",
                    "/proc status VmRSS of each instance, sampled every 50 ms", kMemoryTargetMiB, "under 256 MiB");
        model.setBehaviour({});

        // Bad input under load.
        Wrk alone(scripts.path(), QStringLiteral("alone"), good, generateUrl, 16, 10);
        const WrkResult aloneResult = alone.result();
        printRun("good generate calls alone, 16 connections", aloneResult);
        const QString wrongToken = postScript(QStringLiteral("/api/generate"), kGenerateBody,
                                              {QStringLiteral("Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.d3Jvbmc"),
                                               QStringLiteral("Content-Type: application/json")});
        // A sign-in form with a wrong password; the form token and cookie
        // come from the sign-in page, as a browser would have them.
        QProcess page;
        page.start(QStringLiteral("curl"), {QStringLiteral("-sk"), QStringLiteral("-D"), QStringLiteral("-"),
                                            deployment.proxyUrl() + QStringLiteral("/?mode=signin&port=50000")});
        if (!page.waitForFinished(30000)) {
            throw std::runtime_error("the sign-in page did not come");
        }
        const QString html = QString::fromUtf8(page.readAll());
        const QString cookie = QRegularExpression(QStringLiteral("Set-Cookie: ([^;]+);")).match(html).captured(1);
        const QString formToken = QRegularExpression(QStringLiteral("name=\"form_token\" value=\"([^\"]+)\"")).match(html).captured(1);
        const QString failedSignIn = postScript(
            QStringLiteral("/signin"),
            QStringLiteral("form_token=%1&port=50000&email=bench%40example.org&password=not-the-password").arg(formToken),
            {QStringLiteral("Content-Type: application/x-www-form-urlencoded"), QStringLiteral("Cookie: ") + cookie});
        Wrk tokens(scripts.path(), QStringLiteral("tokens"), wrongToken, generateUrl, 64, 12);
        Wrk signIns(scripts.path(), QStringLiteral("signins"), failedSignIn, deployment.proxyUrl() + QStringLiteral("/signin"), 64, 12);
        Wrk beside(scripts.path(), QStringLiteral("beside"), good, generateUrl, 16, 10);
        const WrkResult besideResult = beside.result();
        const WrkResult tokensResult = tokens.result();
        const WrkResult signInsResult = signIns.result();
        printRun("good generate calls during the floods", besideResult);
        printRun("flood of wrong id tokens (all refused)", tokensResult);
        printRun("flood of failed sign-ins (refused or slowed down)", signInsResult);
        // Without answers on both sides there is no factor: the target counts as missed.
        const bool measured = aloneResult.requests > 0 && besideResult.requests > 0 && aloneResult.p99Ms > 0;
        const double factor = measured ? besideResult.p99Ms / aloneResult.p99Ms : 0;
        const double medianFactor = aloneResult.p50Ms > 0 ? besideResult.p50Ms / aloneResult.p50Ms : 0;
        printFigure("good calls' p50 during the floods, times alone", medianFactor, "x", "16 connections of good calls",
                    std::nullopt, "");
        printFigure("good calls' p99 during the floods, times alone", factor, "x",
                    "beside 64 connections of wrong tokens and 64 of failed sign-ins", measured ? kFloodFactor : -1.0,
                    "at most 3x");
        printFigureLine("good calls during the floods, errors", double(besideResult.errors), "errors", "none",
                        besideResult.errors == 0 && besideResult.requests > 0);
        model.stop();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_service_scale: %s\n", error.what());
        return 1;
    }
    return 0;
}
