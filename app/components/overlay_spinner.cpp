#include "app/components/overlay_spinner.h"

#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

OverlaySpinner::OverlaySpinner(QWidget *parent) : QWidget(parent), _turn(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("overlaySpinner"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Analysing the screen"));
    setFixedSize(boxSize);
    _turn->setStartValue(0.0);
    _turn->setEndValue(1.0);
    _turn->setDuration(1333);
    _turn->setLoopCount(-1);
    connect(_turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

bool OverlaySpinner::isTurning() const
{
    return _turn->state() == QAbstractAnimation::Running;
}

void OverlaySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _turn->start();
}

void OverlaySpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _turn->stop();
}

void OverlaySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal progress = _turn->currentValue().toReal();
    // The arc turns once per period and grows and shrinks as it goes.
    const qreal sweep = 30.0 + 240.0 * (0.5 - 0.5 * std::cos(progress * 2 * M_PI));
    const qreal start = -360.0 * progress * 2;
    const qreal diameter = std::min(width(), height()) - strokeWidth;
    const QRectF circle((width() - diameter) / 2, (height() - diameter) / 2, diameter, diameter);
    QPen pen(color, strokeWidth);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.drawArc(circle, static_cast<int>(start * 16), static_cast<int>(-sweep * 16));
}
