// libFuzzer target for the update catalog, from the downloaded answer to
// what is offered to the user: the body decoded by its content type, the
// JSON catalog read into entries, the entry chosen for the running build,
// and the installer's file name checked for the download folder. The first
// byte picks the content type, the second the running build; the rest is
// the body. Refusing the catalog is a valid outcome. Besides crashes,
// undefined behaviour, leaks and hangs, the target stops when an offer is
// not a newer Windows entry with an installer, or when a name accepted as
// safe would leave the download folder.

#include "app/models/update_catalog.h"
#include "host/platform/file_name_rules.h"

#include <QDir>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

namespace {

const std::array<const char *, 7> contentTypes = {
    nullptr,
    "application/json",
    "application/json; charset=utf-8",
    "application/octet-stream; charset=\"iso-8859-1\"",
    "application/json; charset=utf-16",
    "text/plain; charset=x-unknown",
    "application/json;CHARSET = UTF-8; q=1",
};

const std::array<qint64, 6> runningBuilds = {
    0, 1, 41, qint64(1) << 53, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(),
};

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void checkOffer(const QList<VersionInfo> &catalog, qint64 runningBuild)
{
    const std::optional<VersionInfo> offer = UpdateCatalog::select(catalog, runningBuild);
    qint64 highest = runningBuild;
    for (const VersionInfo &entry : catalog) {
        if (entry.platform == UpdateCatalog::windowsPlatform && entry.build > highest) {
            highest = entry.build;
        }
    }
    if (!offer) {
        return;
    }
    if (offer->platform != UpdateCatalog::windowsPlatform || offer->build <= runningBuild
        || offer->build != highest || offer->autoUpdateUrl.isEmpty() || !catalog.contains(*offer)) {
        fail("The offer is not the newest Windows entry of the catalog with an installer");
    }

    const QString name = UpdateCatalog::installerFileName(offer->autoUpdateUrl);
    for (const FileNameRules rules : {FileNameRules::posix, FileNameRules::windows}) {
        if (!isSafeFileName(name, rules)) {
            continue;
        }
        const QString folder = QStringLiteral("/tmp/varnuai_fuzz");
        const QString target = QDir::cleanPath(QDir(folder).filePath(name));
        if (!target.startsWith(folder + QLatin1Char('/')) || target.mid(folder.size() + 1).contains(QLatin1Char('/'))
            || name.contains(QLatin1Char('\\'))) {
            fail("A name accepted as safe leaves the download folder");
        }
        if (rules == FileNameRules::windows && (name.contains(QLatin1Char(':')) || name.contains(QLatin1Char('?')))) {
            fail("A name accepted under Windows' rules holds a drive or stream colon or a wildcard");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    HttpResponse response;
    response.statusCode = 200;
    if (const char *contentType = contentTypes[data[0] % contentTypes.size()]) {
        response.headers.append(QStringLiteral("content-type"), QString::fromLatin1(contentType));
    }
    response.bodyBytes = QByteArray(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const qint64 runningBuild = runningBuilds[data[1] % runningBuilds.size()];

    QList<VersionInfo> catalog;
    try {
        catalog = UpdateCatalog::parse(UpdateCatalog::decode(response));
    } catch (const std::exception &) {
        return 0;
    }
    checkOffer(catalog, runningBuild);
    return 0;
}
