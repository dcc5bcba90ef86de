#pragma once

#include "host/platform/facility.h"

#include <QString>

// The program's own version text and build number.
class PackageInfo
{
public:
    static constexpr const char *facilityName = "package information";
    static PackageInfo &instance() { return Facility<PackageInfo>::get(); }

    virtual ~PackageInfo() = default;
    virtual QString version() const = 0;
    virtual QString buildNumber() const = 0;
};

// The values the build was configured with.
class BuildPackageInfo final : public PackageInfo
{
public:
    QString version() const override;
    QString buildNumber() const override;
};
