#include "host/platform/hotkey_service.h"

#include <QStringList>
#include <QUuid>

namespace {

QString keyName(Qt::Key key)
{
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return QStringLiteral("F%1").arg(int(key) - int(Qt::Key_F1) + 1);
    }
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
        return QString(QChar(int(key)));
    }
    switch (key) {
    case Qt::Key_Space: return QStringLiteral("Space");
    case Qt::Key_Escape: return QStringLiteral("Esc");
    case Qt::Key_Minus: return QStringLiteral("Minus");
    case Qt::Key_Equal: return QStringLiteral("Equal");
    case Qt::Key_BracketLeft: return QStringLiteral("BracketLeft");
    case Qt::Key_BracketRight: return QStringLiteral("BracketRight");
    default: return QStringLiteral("Key(0x%1)").arg(int(key), 0, 16);
    }
}

} // namespace

HotKey HotKey::make(Qt::Key key, Qt::KeyboardModifiers modifiers, HotKeyScope scope)
{
    return HotKey{key, modifiers, scope, QUuid::createUuid().toString(QUuid::WithoutBraces)};
}

QString HotKey::displayText() const
{
    QStringList parts;
    if (modifiers & Qt::ControlModifier) {
        parts << QStringLiteral("Ctrl");
    }
    if (modifiers & Qt::ShiftModifier) {
        parts << QStringLiteral("Shift");
    }
    if (modifiers & Qt::AltModifier) {
        parts << QStringLiteral("Alt");
    }
    if (modifiers & Qt::MetaModifier) {
        parts << QStringLiteral("Meta");
    }
    parts << keyName(key);
    return parts.join(QLatin1Char('+'));
}

HotKeyUnavailableError::HotKeyUnavailableError(const HotKey &hotKey, const QString &reason)
    : std::runtime_error(QStringLiteral("Hotkey %1 is not available: %2").arg(hotKey.displayText(), reason).toStdString()),
      _combination(hotKey.displayText()), _reason(reason)
{
}
