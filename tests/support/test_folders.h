#pragma once

// The throw-away folders a unit or integration test runs in: the standard
// folders moved inside one temporary folder, with the temporary and
// documents folders made, and the application log started there.

#include "host/platform/facility.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QString>

// Installs FakeStandardFolders under the root and makes its temporary and
// documents folders; false when they could not be made.
[[nodiscard]] inline bool installFakeFolders(const QString &root)
{
    Facility<StandardFolders>::install<FakeStandardFolders>(root);
    return QDir().mkpath(StandardFolders::instance().temporary()) && QDir().mkpath(StandardFolders::instance().documents());
}

// The same, and the application log started in its temporary folder;
// false when either failed.
[[nodiscard]] inline bool installTestFolders(const QString &root)
{
    return installFakeFolders(root) && runTask(alog.ensureInitialized()).ok();
}
