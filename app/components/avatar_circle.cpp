#include "app/components/avatar_circle.h"

#include "app/models/app_settings.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

#include <cmath>

namespace {

const QColor personBackground(0xE0, 0xE0, 0xE0);
const QColor personFigure(0x75, 0x75, 0x75);

// The first `count` user-perceived characters of the text.
QString leadingGraphemes(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) {
            break;
        }
        end = next;
    }
    return text.left(end);
}

// The standard person figure: a head and the rounded shoulders below it,
// filling a square of the given side.
void drawPerson(QPainter &painter, const QRectF &box)
{
    const qreal s = box.width();
    QPainterPath figure;
    figure.addEllipse(QPointF(box.center().x(), box.top() + s * 0.33), s * 0.2, s * 0.2);
    QPainterPath shoulders;
    const QRectF body(box.left() + s * 0.12, box.top() + s * 0.6, s * 0.76, s * 0.6);
    shoulders.moveTo(body.left(), box.bottom() - s * 0.08);
    shoulders.arcTo(body, 180, -180);
    shoulders.lineTo(body.right(), box.bottom() - s * 0.08);
    shoulders.closeSubpath();
    figure.addPath(shoulders);
    painter.fillPath(figure, personFigure);
}

} // namespace

AvatarCircle::AvatarCircle(AppSettings &settings, qreal size, QWidget *parent)
    : QWidget(parent), _settings(settings), _size(size)
{
    setObjectName(QStringLiteral("avatarCircle"));
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _reload();
    connect(&_settings, &AppSettings::changed, this, [this] {
        _reload();
        update();
    });
}

QSize AvatarCircle::sizeHint() const
{
    const int side = int(std::ceil(_size));
    return {side, side};
}

void AvatarCircle::_reload()
{
    // The picture is read afresh on every notification: a new download may
    // have replaced the file under the same name.
    const std::optional<QString> path = _settings.localAvatar();
    _picturePath = path.value_or(QString());
    _picture = QPixmap();
    if (!_picturePath.isEmpty()) {
        QImageReader reader(_picturePath);
        reader.setAutoTransform(true);
        const QImage image = reader.read();
        if (!image.isNull()) {
            _picture = QPixmap::fromImage(image);
        }
    }
}

AvatarCircle::Look AvatarCircle::look() const
{
    if (!_settings.email()) {
        return Look::Person;
    }
    // A picture that cannot be read falls back to the initials.
    if (_settings.localAvatar() && !_picture.isNull()) {
        return Look::Picture;
    }
    return Look::Initials;
}

QString AvatarCircle::initials() const
{
    return _buildInitials(_settings.name().value_or(QString()));
}

QString AvatarCircle::_buildInitials(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("?");
    }
    // Only the blank splits; two blanks in a row leave an empty part.
    const QStringList parts = trimmed.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (parts.size() == 1) {
        return leadingGraphemes(parts.first(), 2).toUpper();
    }
    return (leadingGraphemes(parts.first(), 1) + leadingGraphemes(parts.last(), 1)).toUpper();
}

void AvatarCircle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF circle((width() - _size) / 2.0, (height() - _size) / 2.0, _size, _size);
    QPainterPath clip;
    clip.addEllipse(circle);

    switch (look()) {
    case Look::Person: {
        painter.fillPath(clip, personBackground);
        const qreal icon = _size * 0.6;
        drawPerson(painter, QRectF(circle.center().x() - icon / 2, circle.center().y() - icon / 2, icon, icon));
        break;
    }
    case Look::Picture: {
        // Scaled to cover the circle, centred, and clipped to it.
        painter.setClipPath(clip);
        const QSizeF scaled = QSizeF(_picture.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(circle.center().x() - scaled.width() / 2, circle.center().y() - scaled.height() / 2,
                            scaled.width(), scaled.height());
        painter.drawPixmap(target, _picture, QRectF(_picture.rect()));
        break;
    }
    case Look::Initials: {
        // The theme's primary colour and the colour for text on it.
        painter.fillPath(clip, palette().color(QPalette::Highlight));
        QFont font = this->font();
        font.setPixelSize(std::max(1, int(std::lround(_size * 0.4))));
        font.setWeight(QFont::Bold);
        painter.setFont(font);
        painter.setPen(palette().color(QPalette::HighlightedText));
        painter.drawText(circle, Qt::AlignCenter, initials());
        break;
    }
    }
}
