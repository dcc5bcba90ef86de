#include "program_start.h"

#include "bench_support.h"
#include "host/crypto/secure_random.h"
#include "host/platform/keychain_secure_store.h"
#include "support/task_runner.h"

#include <QDir>
#include <QElapsedTimer>

#include <cstdio>

QString benchProgramBinary()
{
    return qEnvironmentVariableIsEmpty("VARNU_BENCH_PROGRAM") ? ProgramRun::sourceBinary()
                                                              : qEnvironmentVariable("VARNU_BENCH_PROGRAM");
}

std::optional<QByteArray> conversationKeyInKeyring()
{
    const QByteArray key = secureRandomBytes(32);
    KeychainSecureStore keyring;
    if (!runTask(keyring.write(QStringLiteral("chat_encryption_key"),
                               QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding))))
             .ok()) {
        std::fprintf(stderr, "cannot reach the keyring\n");
        return std::nullopt;
    }
    return key;
}

std::unique_ptr<ProgramRun> deployWithConversations(const QString &binary, const QByteArray &key, int conversations)
{
    auto run = std::make_unique<ProgramRun>(binary);
    if (!run->setupError().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(run->setupError()));
        return nullptr;
    }
    for (const char *name : {".env", ".env.release"}) {
        run->setAsset(QLatin1String(name), "VARNU_HOST=127.0.0.1:9\n");
    }
    const QString chats = QDir(run->root()).filePath(QStringLiteral("home/Documents/chats"));
    if (!QDir().mkpath(chats) || writeSampleConversations(chats, key, conversations, 50) < 0) {
        std::fprintf(stderr, "cannot write the conversations into %s\n", qPrintable(chats));
        return nullptr;
    }
    return run;
}

std::optional<double> startToWindow(MapListener &listener, ProgramRun &run)
{
    listener.clear();
    QElapsedTimer timer;
    timer.start();
    if (!run.start()) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(run.executable()));
        return std::nullopt;
    }
    const std::optional<double> mappedAt = listener.waitForMapOf(run.pid(), timer, 60000);
    if (!mappedAt) {
        std::fprintf(stderr, "no window after %lld ms; program %s:\n%s\n%s\n", timer.elapsed(),
                     run.isRunning() ? "still running" : "ended", qPrintable(run.standardOutput().right(2000)),
                     qPrintable(run.standardError().right(2000)));
    }
    return mappedAt;
}
