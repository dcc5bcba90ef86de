#include "host/platform/file_name_rules.h"

#include <QStringList>

namespace {

constexpr qsizetype maxNameUnits = 255;

bool isWindowsDeviceName(const QString &name)
{
    // Windows takes the part before the first dot, without trailing blanks,
    // as the device's name.
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (stem.endsWith(QLatin1Char(' '))) {
        stem.chop(1);
    }
    stem = stem.toUpper();
    static const QStringList devices = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                        QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (devices.contains(stem)) {
        return true;
    }
    if (stem.size() != 4 || !(stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))) {
        return false;
    }
    const QChar number = stem[3];
    return (number >= QLatin1Char('0') && number <= QLatin1Char('9')) || number == QChar(0xB9) ||
           number == QChar(0xB2) || number == QChar(0xB3);
}

} // namespace

bool isSafeFileName(const QString &name, FileNameRules rules)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.startsWith(QLatin1Char(':'))) {
        return false;
    }
    const qsizetype units = rules == FileNameRules::windows ? name.size() : name.toUtf8().size();
    if (units > maxNameUnits) {
        return false;
    }
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control) {
            return false;
        }
    }
    if (rules == FileNameRules::posix) {
        return true;
    }
    static const QString reserved = QStringLiteral("<>:\"|?*");
    for (const QChar c : name) {
        if (reserved.contains(c)) {
            return false;
        }
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) {
        return false;
    }
    return !isWindowsDeviceName(name);
}
