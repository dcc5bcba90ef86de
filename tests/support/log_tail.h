#pragma once

#include "utils/app_logger.h"

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

// The application log from a mark on: what a test step wrote.
class LogTail
{
public:
    // Everything written from now on counts.
    void mark() { _offset = QFileInfo(alog.logPath()).size(); }

    // The records written since the mark.
    QString text() const
    {
        QFile file(alog.logPath());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        file.seek(_offset);
        return QString::fromUtf8(file.readAll());
    }

    // The same, as lines without their ends.
    QStringList lines() const
    {
        QString all = text();
        if (all.endsWith(QLatin1Char('\n'))) {
            all.chop(1);
        }
        return all.isEmpty() ? QStringList() : all.split(QLatin1Char('\n'));
    }

private:
    qint64 _offset = 0;
};
