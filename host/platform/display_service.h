#pragma once

#include "host/platform/facility.h"

#include <QList>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <QString>

// One display as the program sees it, in logical pixels.
struct DisplayInfo
{
    int id = 0;
    QString name;
    QSizeF size;
    QPointF visiblePosition;
    QSizeF visibleSize;
    double scaleFactor = 1.0;
    // The display's whole area on the virtual desktop.
    QRect geometry;

    QRect visibleArea() const { return QRectF(visiblePosition, visibleSize).toRect(); }

    // "{id: 0, name: ..., size: {width: ..., height: ...}, visiblePosition:
    // {dx: ..., dy: ...}, visibleSize: {width: ..., height: ...},
    // scaleFactor: ...}"
    QString description() const;
};

// The displays attached to the computer and the mouse pointer's position.
class DisplayService
{
public:
    static constexpr const char *facilityName = "display service";
    static DisplayService &instance() { return Facility<DisplayService>::get(); }

    virtual ~DisplayService() = default;
    virtual DisplayInfo primaryDisplay() const = 0;
    // In the order the system lists them.
    virtual QList<DisplayInfo> displays() const = 0;
    virtual QPoint cursorPosition() const = 0;
};

// The displays as the UI toolkit reports them.
class ScreenDisplayService final : public DisplayService
{
public:
    DisplayInfo primaryDisplay() const override;
    QList<DisplayInfo> displays() const override;
    QPoint cursorPosition() const override;
};
