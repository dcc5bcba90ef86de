// devhost: the local stand-in for the Varnu service. Start it by hand or
// from tests:
//   devhost --state <folder> [--port N] [--downloads <folder>] [--token-lifetime S]
// It prints "devhost listening on https://127.0.0.1:<port>" and the path
// of its CA certificate, then one line per request (method, path, status).
#include "dev_host.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devhost"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local HTTPS stand-in for the Varnu service"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port on 127.0.0.1 (0 picks a free one)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption stateOption(QStringLiteral("state"),
                                         QStringLiteral("Folder for the CA and server certificate (created)."),
                                         QStringLiteral("folder"));
    const QCommandLineOption downloadsOption(QStringLiteral("downloads"),
                                             QStringLiteral("Folder served under /downloads/ (default: a built-in catalog)."),
                                             QStringLiteral("folder"));
    const QCommandLineOption lifetimeOption(QStringLiteral("token-lifetime"),
                                            QStringLiteral("Seconds an id token stays valid."),
                                            QStringLiteral("seconds"), QStringLiteral("3600"));
    parser.addOptions({portOption, stateOption, downloadsOption, lifetimeOption});
    parser.process(app);

    if (!parser.isSet(stateOption)) {
        std::fprintf(stderr, "devhost: --state <folder> is required\n");
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    bool lifetimeOk = false;
    const int lifetime = parser.value(lifetimeOption).toInt(&lifetimeOk);
    if (!portOk || port > 65535 || !lifetimeOk || lifetime < 1) {
        std::fprintf(stderr, "devhost: invalid --port or --token-lifetime\n");
        return 2;
    }

    DevHost::Options options;
    options.stateFolder = QDir(parser.value(stateOption)).absolutePath();
    options.downloadsFolder = parser.isSet(downloadsOption) ? QDir(parser.value(downloadsOption)).absolutePath() : QString();
    options.port = static_cast<quint16>(port);
    options.tokenLifetimeSeconds = lifetime;

    DevHost host(options);
    try {
        host.start();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "devhost: %s\n", error.what());
        return 1;
    }
    std::printf("devhost listening on https://127.0.0.1:%u\n", static_cast<unsigned>(host.port()));
    std::printf("devhost CA certificate: %s\n", qUtf8Printable(QDir::toNativeSeparators(host.caCertificatePath())));
    std::fflush(stdout);

    host.run();
    return 0;
}
