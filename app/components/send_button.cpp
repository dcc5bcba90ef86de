#include "app/components/send_button.h"

#include <QPainter>
#include <QPainterPath>

SendButton::SendButton(QWidget *parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("sendButton"));
    setAccessibleName(QStringLiteral("Send"));
    setToolTip(QStringLiteral("Send"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    _spin.setInterval(16);
    connect(&_spin, &QTimer::timeout, this, [this] {
        _angle = (_angle + 6) % 360;
        update();
    });
}

void SendButton::setBusy(bool busy)
{
    if (busy == _busy) {
        return;
    }
    _busy = busy;
    setEnabled(!busy);
    if (busy) {
        _spin.start();
    } else {
        _spin.stop();
    }
    update();
}

void SendButton::setColor(const QColor &color)
{
    _color = color;
    update();
}

QSize SendButton::sizeHint() const
{
    return QSize(iconSize + 16, iconSize + 16);
}

void SendButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = _color.isValid() ? _color : palette().color(QPalette::ButtonText);
    const QRectF box(QPointF((width() - iconSize) / 2.0, (height() - iconSize) / 2.0), QSizeF(iconSize, iconSize));

    if (_busy) {
        const qreal stroke = 4;
        QPen pen(color, stroke);
        pen.setCapStyle(Qt::SquareCap);
        painter.setPen(pen);
        painter.drawArc(box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2), -_angle * 16, 270 * 16);
        return;
    }

    if (underMouse() || hasFocus()) {
        QColor hover = color;
        hover.setAlpha(hasFocus() ? 30 : 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(hover);
        painter.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
    // A paper plane pointing right, on a 24-unit grid.
    QPainterPath plane;
    plane.moveTo(2.01, 21);
    plane.lineTo(23, 12);
    plane.lineTo(2.01, 3);
    plane.lineTo(2, 10);
    plane.lineTo(17, 12);
    plane.lineTo(2, 14);
    plane.closeSubpath();
    painter.translate(box.topLeft());
    painter.scale(iconSize / 24.0, iconSize / 24.0);
    painter.fillPath(plane, color);
}
