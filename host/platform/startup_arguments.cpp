#include "host/platform/startup_arguments.h"

#include <QCoreApplication>

namespace {

QStringList &rawCommandLine()
{
    static QStringList arguments;
    return arguments;
}

} // namespace

void recordRawCommandLine(int argc, char **argv)
{
    QStringList &arguments = rawCommandLine();
    arguments.clear();
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
}

QStringList toolkitOptions()
{
    // What is left after the toolkit has read its options, in order; the
    // raw arguments not matched by it are the toolkit's.
    const QStringList remaining = QCoreApplication::arguments().mid(1);
    QStringList consumed;
    qsizetype next = 0;
    for (const QString &argument : rawCommandLine()) {
        if (next < remaining.size() && remaining.at(next) == argument) {
            ++next;
        } else {
            consumed.append(argument);
        }
    }
    return consumed;
}
