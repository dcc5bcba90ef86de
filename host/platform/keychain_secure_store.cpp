#include "host/platform/keychain_secure_store.h"

#include <qt6keychain/keychain.h>

#include <QCoro/QCoroSignal>

#include <memory>
#include <stdexcept>

namespace {

// The name of an entry in the system's store. The Windows Credential
// Manager names a generic credential by its key alone, in one space shared
// by every program of the user, so there the key is qualified with the
// service ("varnu/id_token"); the secret services of Linux keep the service
// as an attribute of their own.
QString entryName(const QString &service, const QString &key)
{
#ifdef Q_OS_WIN
    return service + QLatin1Char('/') + key;
#else
    Q_UNUSED(service);
    return key;
#endif
}

template<class Job>
std::unique_ptr<Job, void (*)(Job *)> makeJob(const QString &service, const QString &key)
{
    auto job = std::unique_ptr<Job, void (*)(Job *)>(new Job(service), [](Job *j) { j->deleteLater(); });
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(entryName(service, key));
    return job;
}

[[noreturn]] void fail(const char *operation, const QString &key, const QKeychain::Job &job)
{
    QString reason = job.errorString();
    if (job.error() == QKeychain::NoBackendAvailable) {
        reason = QStringLiteral("no secret service is available (%1)").arg(reason);
    }
    throw std::runtime_error(
        QStringLiteral("Secure store %1 of \"%2\" failed: %3").arg(QLatin1String(operation), key, reason).toStdString());
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(_service, key);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        fail("read", key, *job);
    }
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(_service, key);
    job->setTextData(value);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() != QKeychain::NoError) {
        fail("write", key, *job);
    }
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(_service, key);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        fail("delete", key, *job);
    }
}
