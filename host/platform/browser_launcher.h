#pragma once

#include "host/platform/facility.h"

#include <QUrl>

// Opens addresses in the user's default web browser.
class BrowserLauncher
{
public:
    static constexpr const char *facilityName = "browser launcher";
    static BrowserLauncher &instance() { return Facility<BrowserLauncher>::get(); }

    virtual ~BrowserLauncher() = default;
    // Whether the browser could be asked to open the address.
    virtual bool openUrl(const QUrl &url) = 0;
};

class SystemBrowserLauncher final : public BrowserLauncher
{
public:
    bool openUrl(const QUrl &url) override;
};
