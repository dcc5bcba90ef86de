#include "host/platform/display_service.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace {

// A number the way the log shows it: shortest form, always with a point.
QString decimal(double value)
{
    QString text = QString::number(value, 'g', 17);
    const QString shortest = QString::number(value);
    if (shortest.toDouble() == value) {
        text = shortest;
    }
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

DisplayInfo describeScreen(const QScreen *screen, int id)
{
    DisplayInfo info;
    info.id = id;
    info.name = screen->name();
    info.geometry = screen->geometry();
    info.size = screen->size();
    const QRect available = screen->availableGeometry();
    info.visiblePosition = available.topLeft();
    info.visibleSize = available.size();
    info.scaleFactor = screen->devicePixelRatio();
    return info;
}

} // namespace

QString DisplayInfo::description() const
{
    return QStringLiteral("{id: %1, name: %2, size: {width: %3, height: %4}, visiblePosition: {dx: %5, dy: %6}, "
                          "visibleSize: {width: %7, height: %8}, scaleFactor: %9}")
        .arg(QString::number(id), name, decimal(size.width()), decimal(size.height()), decimal(visiblePosition.x()),
             decimal(visiblePosition.y()), decimal(visibleSize.width()), decimal(visibleSize.height()),
             decimal(scaleFactor));
}

DisplayInfo ScreenDisplayService::primaryDisplay() const
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    const QScreen *primary = QGuiApplication::primaryScreen();
    const int id = static_cast<int>(screens.indexOf(const_cast<QScreen *>(primary)));
    return primary ? describeScreen(primary, id) : DisplayInfo{};
}

QList<DisplayInfo> ScreenDisplayService::displays() const
{
    QList<DisplayInfo> result;
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        result.append(describeScreen(screens.at(i), i));
    }
    return result;
}

QPoint ScreenDisplayService::cursorPosition() const
{
    return QCursor::pos();
}
