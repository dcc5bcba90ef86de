// The program's window as the X server sees it, from the moment the program
// starts: one window titled "Vārnu", mapped at 800x600 in the middle of the
// display and never at any other size or place; and no window at all when
// the environment names no host.

#include "support/program_run.h"

#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

const QString title = QStringLiteral("V\u0101rnu");

struct WindowSeen
{
    QString id;
    QString name; // empty when not asked
    QPoint position;
    QSize size;
};

// One X window as `xdotool getwindowgeometry` prints it:
// "Window <id>", "  Position: <x>,<y> (screen: 0)", "  Geometry: <w>x<h>".
bool parseGeometry(const QStringList &block, WindowSeen &window)
{
    static const QRegularExpression windowLine(QStringLiteral("^Window (\\d+)$"));
    static const QRegularExpression positionLine(QStringLiteral("^\\s*Position: (-?\\d+),(-?\\d+)"));
    static const QRegularExpression geometryLine(QStringLiteral("^\\s*Geometry: (\\d+)x(\\d+)$"));
    const auto id = windowLine.match(block.value(0));
    const auto position = positionLine.match(block.value(1));
    const auto geometry = geometryLine.match(block.value(2));
    if (!id.hasMatch() || !position.hasMatch() || !geometry.hasMatch()) {
        return false;
    }
    window.id = id.captured(1);
    window.position = QPoint(position.captured(1).toInt(), position.captured(2).toInt());
    window.size = QSize(geometry.captured(1).toInt(), geometry.captured(2).toInt());
    return true;
}

QStringList outputLines(QProcess &process)
{
    process.waitForFinished(5000);
    QString text = QString::fromUtf8(process.readAllStandardOutput());
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// One look at the X server: the mapped windows of the process (with their
// names) and every window titled "Vārnu", mapped or not. The two queries
// run side by side to keep the look short.
struct Look
{
    QList<WindowSeen> mappedOfProcess;
    QList<WindowSeen> titled;
    bool ok = true;
};

Look lookAt(qint64 pid)
{
    QProcess mapped;
    QProcess titled;
    mapped.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"), QStringLiteral(".*"),
                  QStringLiteral("getwindowname"), QStringLiteral("%@"), QStringLiteral("getwindowgeometry"),
                  QStringLiteral("%@")});
    titled.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), title,
                                             QStringLiteral("getwindowgeometry"), QStringLiteral("%@")});

    Look look;
    // Names first, one line per window, then three geometry lines per window.
    const QStringList mappedLines = outputLines(mapped);
    look.ok = mappedLines.size() % 4 == 0;
    const qsizetype count = mappedLines.size() / 4;
    for (qsizetype i = 0; look.ok && i < count; ++i) {
        WindowSeen window;
        look.ok = parseGeometry(mappedLines.mid(count + 3 * i, 3), window);
        window.name = mappedLines.at(i);
        look.mappedOfProcess.append(window);
    }
    const QStringList titledLines = outputLines(titled);
    look.ok = look.ok && titledLines.size() % 3 == 0;
    for (qsizetype i = 0; look.ok && i < titledLines.size() / 3; ++i) {
        WindowSeen window;
        look.ok = parseGeometry(titledLines.mid(3 * i, 3), window);
        window.name = title;
        look.titled.append(window);
    }
    return look;
}

QString describe(const WindowSeen &window)
{
    return QStringLiteral("window %1 \"%2\" %3x%4 at %5,%6")
        .arg(window.id, window.name)
        .arg(window.size.width())
        .arg(window.size.height())
        .arg(window.position.x())
        .arg(window.position.y());
}

QSize displaySize()
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), {QStringLiteral("getdisplaygeometry")});
    const QStringList parts = outputLines(process).value(0).split(QLatin1Char(' '));
    return parts.size() == 2 ? QSize(parts.at(0).toInt(), parts.at(1).toInt()) : QSize();
}

std::unique_ptr<ProgramRun> desktopRun(const QByteArray &release)
{
    auto run = std::make_unique<ProgramRun>();
    run->environment().remove(QStringLiteral("QT_QPA_PLATFORM"));
    run->setAsset(QStringLiteral(".env"), "VARNU_HOST=dev.example.test\n");
    run->setAsset(QStringLiteral(".env.release"), release);
    return run;
}

} // namespace

class TestStartupWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void windowAppearsSizedCentredAndTitled();
    void noWindowWithoutHost_data();
    void noWindowWithoutHost();
};

void TestStartupWindow::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "needs an X display (run under run-in-desktop.sh)");
    QCOMPARE(displaySize(), QSize(1920, 1080));
}

void TestStartupWindow::windowAppearsSizedCentredAndTitled()
{
    auto run = desktopRun("VARNU_HOST=api.example.test\n");
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    QVERIFY(run->start());

    // Look from the start until the window is mapped, and after that for a
    // second and at least ten looks (each look runs xdotool, which is slow
    // on a loaded machine), but never longer than 30 s after mapping.
    QList<WindowSeen> seen;
    QSet<QString> titledIds;
    QElapsedTimer clock;
    clock.start();
    qint64 mappedAt = -1;
    int looksAfterMapping = 0;
    while (mappedAt < 0 ? clock.elapsed() < 30000
                        : (clock.elapsed() - mappedAt < 1000 || looksAfterMapping < 10)
                              && clock.elapsed() - mappedAt < 30000) {
        QVERIFY2(run->isRunning(), qPrintable(QStringLiteral("the program ended (exit code %1): %2")
                                                  .arg(run->process().exitCode())
                                                  .arg(run->standardError())));
        const Look look = lookAt(run->pid());
        QVERIFY2(look.ok, "could not read xdotool's answer");
        for (const WindowSeen &window : look.titled) {
            titledIds.insert(window.id);
        }
        seen += look.mappedOfProcess;
        seen += look.titled;
        if (mappedAt < 0 && !look.mappedOfProcess.isEmpty()) {
            mappedAt = clock.elapsed();
        } else if (mappedAt >= 0) {
            ++looksAfterMapping;
        }
        QThread::msleep(10);
    }
    QVERIFY2(mappedAt >= 0, "no window was mapped within 30 s");
    QVERIFY2(looksAfterMapping >= 10, qPrintable(QString::number(looksAfterMapping)));

    QCOMPARE(titledIds.size(), 1);
    const QPoint centred((1920 - 800) / 2, (1080 - 600) / 2);
    for (const WindowSeen &window : seen) {
        QVERIFY2(window.name == title && window.size == QSize(800, 600) && window.position == centred,
                 qPrintable(describe(window)));
        QCOMPARE(window.id, *titledIds.cbegin());
    }
    run->kill();
}

void TestStartupWindow::noWindowWithoutHost_data()
{
    QTest::addColumn<QByteArray>("release");
    QTest::newRow("host missing") << QByteArray("OTHER=1\n");
    QTest::newRow("host empty") << QByteArray("VARNU_HOST=\n");
}

void TestStartupWindow::noWindowWithoutHost()
{
    QFETCH(QByteArray, release);
    auto run = desktopRun(release);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    QVERIFY(run->start());

    QElapsedTimer clock;
    clock.start();
    int looks = 0;
    while (run->isRunning() && clock.elapsed() < 20000) {
        const Look look = lookAt(run->pid());
        QVERIFY2(look.ok, "could not read xdotool's answer");
        for (const WindowSeen &window : look.mappedOfProcess + look.titled) {
            QFAIL(qPrintable(QStringLiteral("a window appeared: ") + describe(window)));
        }
        ++looks;
    }
    QVERIFY2(run->waitForFinished(1000), "the program did not end");
    QCOMPARE(run->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run->process().exitCode(), 1);
    QVERIFY2(run->logLines().value(run->logLines().size() - 1).endsWith(QStringLiteral("ERROR: VARNU_HOST is empty.")),
             qPrintable(run->logLines().join(QLatin1Char('\n'))));
    qInfo("looked %d times while the program ran", looks);
}

QTEST_GUILESS_MAIN(TestStartupWindow)
#include "tst_startup_window.moc"
