#include "host/platform/package_info.h"

#include "varnu_build_version.h"

QString BuildPackageInfo::version() const
{
    return QStringLiteral(VARNU_VERSION_TEXT);
}

QString BuildPackageInfo::buildNumber() const
{
    return QStringLiteral(VARNU_BUILD_NUMBER);
}
