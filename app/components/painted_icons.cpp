#include "app/components/painted_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

#include <cmath>
#include <numbers>

namespace {

// A transparent pixmap of side by side pixels at the given device pixel
// ratio, painted antialiased by draw.
template<typename Draw>
QIcon painted(int side, qreal devicePixelRatio, Draw draw)
{
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    painter.end();
    return QIcon(pixmap);
}

// A chevron drawn through three points of a 24 by 24 grid.
QIcon chevron(const QColor &color, const QPolygonF &points)
{
    return painted(48, 1.0, [&](QPainter &painter) {
        painter.scale(48 / 24.0, 48 / 24.0);
        QPen pen(color, 2.2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.drawPolyline(points);
    });
}

} // namespace

namespace PaintedIcons {

QIcon chevronLeft(const QColor &color)
{
    return chevron(color, QPolygonF({QPointF(14.5, 6), QPointF(8.5, 12), QPointF(14.5, 18)}));
}

QIcon chevronRight(const QColor &color)
{
    return chevron(color, QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
}

QIcon bin(const QColor &color)
{
    return painted(48, 1.0, [&](QPainter &painter) {
        painter.scale(48 / 24.0, 48 / 24.0);
        QPainterPath path;
        path.addRect(QRectF(5, 5.5, 14, 1.8));
        path.addRect(QRectF(9.5, 3.5, 5, 2));
        QPainterPath can;
        can.moveTo(6.5, 8);
        can.lineTo(17.5, 8);
        can.lineTo(16.5, 20.5);
        can.lineTo(7.5, 20.5);
        can.closeSubpath();
        QPainterPath slots;
        slots.addRect(QRectF(9.6, 10, 1.4, 8.5));
        slots.addRect(QRectF(13, 10, 1.4, 8.5));
        path.addPath(can.subtracted(slots));
        painter.fillPath(path, color);
    });
}

QIcon gear(const QColor &color)
{
    // 24 logical pixels at twice the resolution.
    const int side = 24;
    return painted(side * 2, 2.0, [&](QPainter &painter) {
        const QPointF centre(side / 2.0, side / 2.0);
        QPainterPath gear;
        const int teeth = 8;
        const qreal outer = 10.0;
        const qreal inner = 7.6;
        for (int i = 0; i < teeth * 4; ++i) {
            // Each tooth: rise, top, fall, gap, a quarter of its angle each.
            const qreal angle = (i * 2 * std::numbers::pi) / (teeth * 4) - std::numbers::pi / (teeth * 4);
            const qreal radius = (i % 4 == 1 || i % 4 == 2) ? outer : inner;
            const QPointF point(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
            if (i == 0) {
                gear.moveTo(point);
            } else {
                gear.lineTo(point);
            }
        }
        gear.closeSubpath();
        QPainterPath hole;
        hole.addEllipse(centre, 3.2, 3.2);
        painter.fillPath(gear.subtracted(hole), color);
    });
}

QIcon cross(const QColor &color)
{
    return painted(48, 1.0, [&](QPainter &painter) {
        painter.setPen(QPen(color, 4.5, Qt::SolidLine, Qt::SquareCap));
        painter.drawLine(QPointF(14, 14), QPointF(34, 34));
        painter.drawLine(QPointF(34, 14), QPointF(14, 34));
    });
}

} // namespace PaintedIcons
