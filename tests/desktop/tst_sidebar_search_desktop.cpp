// Searching and exporting conversations in the real program on an X
// display, as a keyboard and screen-reader user does it
// (tests/desktop/search_accessibility.py): typing into "Search chats"
// narrows the list to the found conversation with its snippet, Esc
// empties the field (and does not quit), the whole list comes back with
// its selection; Ctrl+E on a found conversation opens the save dialog in
// the documents folder, which says the copy is not encrypted, and saving
// writes the conversation as an owner-only Markdown file. Under Qt's GTK
// platform theme the export works too, in GTK's dialog or, where that would
// end the program, in Qt's.

#include "support/desktop_program.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using desktop::failureReport;
using desktop::runScript;

class TestSidebarSearchDesktop : public QObject
{
    Q_OBJECT

    desktop::DevhostDesktop _desktop;

    static QString step(ProgramRun &program, const QString &name, bool *passed)
    {
        int exitCode = -1;
        const QString output = runScript(QStringLiteral("search_accessibility.py"),
                                         {name, QString::number(program.pid())}, &exitCode, 240000);
        *passed = exitCode == 0;
        return output;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = _desktop.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { _desktop.stop(); }

    void searchThenExport()
    {
        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        QVERIFY(_desktop.signInAhead(program));
        QVERIFY(program.start());

        bool passed = false;
        QString steps = step(program, QStringLiteral("search"), &passed);
        QVERIFY2(passed, qPrintable(failureReport(program, steps)));
        qInfo().noquote() << steps;
        // Esc in the search field emptied it; the program is still there.
        QTest::qWait(500);
        QVERIFY2(program.isRunning(), qPrintable(failureReport(program, steps)));

        steps = step(program, QStringLiteral("export"), &passed);
        QVERIFY2(passed, qPrintable(failureReport(program, steps)));
        qInfo().noquote() << steps;
        QVERIFY2(steps.contains(QStringLiteral("DIALOG: Export as Markdown (not encrypted)\n")), qPrintable(steps));
        const QString name = QStringLiteral("Where is the best café.md");
        QVERIFY2(steps.contains(QStringLiteral("PROPOSED: ") + name + u'\n'), qPrintable(steps));

        const QString path = QDir(program.root()).filePath(QStringLiteral("home/Documents/") + name);
        QTRY_VERIFY2(QFileInfo::exists(path), qPrintable(failureReport(program, steps)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString markdown = QString::fromUtf8(file.readAll());
        QVERIFY2(markdown.startsWith(QStringLiteral("# Where is the best café\n\nLast changed ")),
                 qPrintable(markdown));
        QVERIFY2(markdown.contains(QStringLiteral("\n## User\n\nWhere is the best café in Lisbon\n")),
                 qPrintable(markdown));
        // The reply holds a heading of its own, so it is kept whole as a
        // fenced block and cannot pass for one of the file's.
        QVERIFY2(markdown.contains(QStringLiteral("\n## Assistant\n\n```markdown\n## devhost reply\n")),
                 qPrintable(markdown));
        QCOMPARE(markdown.count(QStringLiteral("\n## User\n")), 1);
        QCOMPARE(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        const QString log = program.logLines().join(u'\n');
        QVERIFY2(log.contains(QStringLiteral("Exported a conversation as Markdown to \"%1\"").arg(path)),
                 qPrintable(log));
        QVERIFY(program.isRunning());
        program.kill();
    }

    // Exporting under Qt's GTK platform theme, as the README suggests for
    // dark desktops: GTK's own save dialog where it works, Qt's where
    // GTK's would end the program (GTK aborts when it finds no settings
    // schemas, here because the data folders hold none).
    void exportUnderTheGtkTheme_data()
    {
        QTest::addColumn<bool>("schemas");
        QTest::newRow("GTK's save dialog") << true;
        QTest::newRow("no settings schemas, Qt's save dialog") << false;
    }

    void exportUnderTheGtkTheme()
    {
        QFETCH(bool, schemas);
        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        QVERIFY(_desktop.signInAhead(program));
        program.environment().insert(QStringLiteral("QT_QPA_PLATFORMTHEME"), QStringLiteral("gtk3"));
        if (!schemas) {
            // The system's icons, fonts and file types, but none of its
            // settings schemas.
            const QDir data(QDir(program.root()).filePath(QStringLiteral("system-data")));
            QVERIFY(data.mkpath(QStringLiteral(".")));
            for (const char *folder : {"icons", "fonts", "mime"}) {
                QVERIFY(QFile::link(QStringLiteral("/usr/share/") + QLatin1String(folder),
                                    data.filePath(QLatin1String(folder))));
            }
            program.environment().insert(QStringLiteral("XDG_DATA_DIRS"), data.path());
        }
        QVERIFY(program.start());

        bool passed = false;
        const QString steps = step(program, QStringLiteral("save"), &passed);
        QVERIFY2(passed, qPrintable(failureReport(program, steps)));
        qInfo().noquote() << steps;
        QVERIFY2(steps.contains(QStringLiteral("DIALOG: Export as Markdown (not encrypted)\n")), qPrintable(steps));

        const QString path = QDir(program.root()).filePath(QStringLiteral("home/Documents/Where is the best café.md"));
        QTRY_VERIFY2(QFileInfo::exists(path), qPrintable(failureReport(program, steps)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.readAll().startsWith("# Where is the best café\n\nLast changed "), qPrintable(path));
        const QString log = program.logLines().join(u'\n');
        QVERIFY2(log.contains(QStringLiteral("Exported a conversation as Markdown to \"%1\"").arg(path)),
                 qPrintable(log));
        // Qt's dialog stands in only where GTK's cannot work, and the log
        // says why.
        QCOMPARE(log.contains(QStringLiteral("WARNING: The system's save dialog cannot be used (")), !schemas);
        QVERIFY2(program.isRunning(), qPrintable(failureReport(program, steps)));
        program.kill();
    }
};

QTEST_MAIN(TestSidebarSearchDesktop)
#include "tst_sidebar_search_desktop.moc"
