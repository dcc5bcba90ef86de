#pragma once

#include "host/platform/standard_folders.h"

#include <QTemporaryDir>

// Standard folders inside one throw-away folder, for unit tests.
class FakeStandardFolders final : public StandardFolders
{
public:
    explicit FakeStandardFolders(QString root) : _root(std::move(root)) {}

    QString temporary() const override { return _root + QStringLiteral("/tmp"); }
    QString documents() const override { return _root + QStringLiteral("/Documents"); }
    QString applicationSupport() const override { return _root + QStringLiteral("/support"); }

private:
    QString _root;
};
