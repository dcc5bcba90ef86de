#pragma once

#include "host/platform/facility.h"

#include <QString>

// The user's standard folders.
class StandardFolders
{
public:
    static constexpr const char *facilityName = "standard folders";
    static StandardFolders &instance() { return Facility<StandardFolders>::get(); }

    virtual ~StandardFolders() = default;
    virtual QString temporary() const = 0;
    virtual QString documents() const = 0;
    virtual QString applicationSupport() const = 0;
};

// The folders as the operating system reports them.
class SystemStandardFolders final : public StandardFolders
{
public:
    QString temporary() const override;
    QString documents() const override;
    QString applicationSupport() const override;
};
