#pragma once

// What the update tests share: fixed package information, readable test
// output for UpdaterStatus, and the controller's log lines.

#include "app/models/self_updater_controller.h"
#include "host/platform/package_info.h"
#include "utils/app_logger.h"

#include <QString>
#include <QtTest>

class FixedPackageInfo final : public PackageInfo
{
public:
    FixedPackageInfo(QString version = QStringLiteral("1.3.0"), QString buildNumber = QStringLiteral("41"))
        : _version(std::move(version)), _buildNumber(std::move(buildNumber))
    {
    }
    QString version() const override { return _version; }
    QString buildNumber() const override { return _buildNumber; }

private:
    QString _version;
    QString _buildNumber;
};

// Lets QCOMPARE print a status.
inline char *toString(const UpdaterStatus &status)
{
    return qstrdup(qPrintable(updaterStatusName(status)));
}

// A record of the "self-updater" logger as the log file holds it.
inline QString updaterInfo(const QString &text)
{
    return AppLogger::mark(AppLogger::Level::Info) + QStringLiteral(" [self-updater] ") + text;
}

inline QString updaterError(const QString &text)
{
    return AppLogger::mark(AppLogger::Level::Error) + QStringLiteral(" [self-updater] ") + text;
}
