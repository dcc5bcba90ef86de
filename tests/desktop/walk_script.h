#pragma once

// Runs one of the walk scripts of tests/desktop through the program
// (/usr/bin/python3 <script> <build folder>) and shows its output as it
// comes, so a long walk's steps are seen while it runs.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTest>

#include <cstdio>

struct WalkScriptRun
{
    QString output;
    bool started = false;
    // False when the time ran out first (the script is then killed).
    bool finished = false;
    bool succeeded = false;  // ended normally with exit code 0
};

inline WalkScriptRun runWalkScript(const QString &script, int timeoutMs)
{
    WalkScriptRun result;
    QProcess walk;
    walk.setProcessChannelMode(QProcess::MergedChannels);
    walk.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/") + script, QStringLiteral(VARNU_BINARY_DIR)});
    result.started = walk.waitForStarted(10000);
    if (!result.started) {
        return result;
    }
    QByteArray printed;
    result.finished = QTest::qWaitFor(
        [&] {
            walk.waitForReadyRead(100);
            const QByteArray more = walk.readAll();
            if (!more.isEmpty()) {
                printed += more;
                std::fputs(more.constData(), stdout);
                std::fflush(stdout);
            }
            return walk.state() == QProcess::NotRunning;
        },
        timeoutMs);
    printed += walk.readAll();
    if (!result.finished) {
        walk.kill();
        walk.waitForFinished(5000);
    }
    result.output = QString::fromUtf8(printed);
    result.succeeded = result.finished && walk.exitStatus() == QProcess::NormalExit && walk.exitCode() == 0;
    return result;
}
