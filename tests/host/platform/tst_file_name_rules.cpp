// Which names taken from outside input a file may be created under, by the
// rules of each system, and which rules the running system follows.

#include "host/platform/file_name_rules.h"

#include <QtTest>

class TestFileNameRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("posix");
        QTest::addColumn<bool>("windows");

        QTest::newRow("plain installer") << QStringLiteral("varnu-setup-1.4.0.exe") << true << true;
        QTest::newRow("blanks and accents inside") << QStringLiteral("Vārnu Setup 1.4.exe") << true << true;
        QTest::newRow("leading dot") << QStringLiteral(".setup.exe") << true << true;
        QTest::newRow("a device name inside a word") << QStringLiteral("console.exe") << true << true;
        QTest::newRow("COM with two digits") << QStringLiteral("COM10.exe") << true << true;
        QTest::newRow("255 characters") << QString(255, QLatin1Char('a')) << true << true;

        // Refused everywhere.
        QTest::newRow("empty") << QString() << false << false;
        QTest::newRow("dot") << QStringLiteral(".") << false << false;
        QTest::newRow("leading colon, a Qt resource path") << QStringLiteral(":42.000version") << false << false;
        QTest::newRow("colon inside") << QStringLiteral("a:b.exe") << true << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false << false;
        QTest::newRow("slash") << QStringLiteral("a/b.exe") << false << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b.exe") << false << false;
        QTest::newRow("NUL character") << QStringLiteral("setup") + QChar(0) + QStringLiteral(".exe") << false << false;
        QTest::newRow("line feed") << QStringLiteral("setup\n.exe") << false << false;
        QTest::newRow("escape") << QStringLiteral("setup\x1b.exe") << false << false;
        QTest::newRow("delete") << QStringLiteral("setup\x7f.exe") << false << false;
        QTest::newRow("256 characters") << QString(256, QLatin1Char('a')) << false << false;
        // 128 two-byte characters: 256 bytes, but 128 UTF-16 units.
        QTest::newRow("256 UTF-8 bytes") << QString(128, QChar(0x101)) << false << true;

        // Windows cannot create these.
        for (const char *c : {"<", ">", ":", "\"", "|", "?", "*"}) {
            QTest::addRow("%s", c) << QStringLiteral("set%1up.exe").arg(QLatin1String(c)) << true << false;
        }
        QTest::newRow("drive colon") << QStringLiteral("C:setup.exe") << true << false;
        QTest::newRow("stream colon") << QStringLiteral("setup.exe:payload") << true << false;
        QTest::newRow("trailing dot") << QStringLiteral("setup.exe.") << true << false;
        QTest::newRow("trailing blank") << QStringLiteral("setup.exe ") << true << false;
        QTest::newRow("dot dot and a blank") << QStringLiteral(".. ") << true << false;
        QTest::newRow("NUL") << QStringLiteral("NUL") << true << false;
        QTest::newRow("nul with an extension") << QStringLiteral("nul.exe") << true << false;
        QTest::newRow("CON.exe") << QStringLiteral("CON.exe") << true << false;
        QTest::newRow("CON with two extensions") << QStringLiteral("Con.tar.gz") << true << false;
        QTest::newRow("CON, blank, extension") << QStringLiteral("CON .exe") << true << false;
        QTest::newRow("PRN") << QStringLiteral("prn.txt") << true << false;
        QTest::newRow("AUX") << QStringLiteral("AUX") << true << false;
        QTest::newRow("com1.txt") << QStringLiteral("com1.txt") << true << false;
        QTest::newRow("COM0") << QStringLiteral("COM0") << true << false;
        QTest::newRow("LPT9.exe") << QStringLiteral("LPT9.exe") << true << false;
        QTest::newRow("COM superscript one") << QStringLiteral("COM") + QChar(0xB9) + QStringLiteral(".exe") << true << false;
        QTest::newRow("LPT superscript three") << QStringLiteral("lpt") + QChar(0xB3) << true << false;
        QTest::newRow("CONIN$") << QStringLiteral("CONIN$.exe") << true << false;
        QTest::newRow("conout$") << QStringLiteral("conout$") << true << false;
    }

    void rules()
    {
        QFETCH(QString, name);
        QFETCH(bool, posix);
        QFETCH(bool, windows);
        QCOMPARE(isSafeFileName(name, FileNameRules::posix), posix);
        QCOMPARE(isSafeFileName(name, FileNameRules::windows), windows);
    }

    void theRunningSystemsRules()
    {
#ifdef Q_OS_WIN
        QCOMPARE(hostFileNameRules(), FileNameRules::windows);
#else
        QCOMPARE(hostFileNameRules(), FileNameRules::posix);
#endif
    }
};

QTEST_GUILESS_MAIN(TestFileNameRules)
#include "tst_file_name_rules.moc"
