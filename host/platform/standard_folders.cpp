#include "host/platform/standard_folders.h"

#include <QDir>
#include <QStandardPaths>

namespace {

QString nativeLocation(QStandardPaths::StandardLocation location)
{
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(location));
}

} // namespace

QString SystemStandardFolders::temporary() const
{
    return nativeLocation(QStandardPaths::TempLocation);
}

QString SystemStandardFolders::documents() const
{
    return nativeLocation(QStandardPaths::DocumentsLocation);
}

QString SystemStandardFolders::applicationSupport() const
{
    return nativeLocation(QStandardPaths::AppLocalDataLocation);
}
