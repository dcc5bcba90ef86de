// What RegisterHotKey is given for a hotkey record: the record's
// combination text read back into MOD_* flags (always with MOD_NOREPEAT)
// and a virtual-key code.

#include "host/platform/hotkey_service.h"
#include "host/platform/windows/win32_hotkey_mapping.h"

#include <QtTest>

using namespace win32_hotkeys;

class TestWin32HotkeyMapping : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mapsRecords_data();
    void mapsRecords();
    void refusesTextItCannotMap_data();
    void refusesTextItCannotMap();
};

void TestWin32HotkeyMapping::mapsRecords_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<uint>("mods");
    QTest::addColumn<uint>("virtualKey");

    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    QTest::newRow("Ctrl+Space") << int(Qt::Key_Space) << ctrl << (modControl | modNoRepeat) << 0x20u;
    QTest::newRow("Ctrl+Esc") << int(Qt::Key_Escape) << ctrl << (modControl | modNoRepeat) << 0x1Bu;
    QTest::newRow("Esc alone") << int(Qt::Key_Escape) << Qt::KeyboardModifiers() << modNoRepeat << 0x1Bu;
    QTest::newRow("Ctrl+F1") << int(Qt::Key_F1) << ctrl << (modControl | modNoRepeat) << 0x70u;
    QTest::newRow("Ctrl+F12") << int(Qt::Key_F12) << ctrl << (modControl | modNoRepeat) << 0x7Bu;
    QTest::newRow("F24") << int(Qt::Key_F24) << Qt::KeyboardModifiers() << modNoRepeat << 0x87u;
    QTest::newRow("Ctrl+Minus") << int(Qt::Key_Minus) << ctrl << (modControl | modNoRepeat) << 0xBDu;
    QTest::newRow("Ctrl+Equal") << int(Qt::Key_Equal) << ctrl << (modControl | modNoRepeat) << 0xBBu;
    QTest::newRow("Ctrl+Shift+Equal") << int(Qt::Key_Equal) << (ctrl | Qt::ShiftModifier)
                                      << (modControl | modShift | modNoRepeat) << 0xBBu;
    QTest::newRow("Ctrl+[") << int(Qt::Key_BracketLeft) << ctrl << (modControl | modNoRepeat) << 0xDBu;
    QTest::newRow("Ctrl+]") << int(Qt::Key_BracketRight) << ctrl << (modControl | modNoRepeat) << 0xDDu;
    QTest::newRow("all four modifiers and a letter")
        << int(Qt::Key_Q) << (ctrl | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier)
        << (modControl | modShift | modAlt | modWin | modNoRepeat) << uint('Q');
    QTest::newRow("Alt+digit") << int(Qt::Key_7) << Qt::KeyboardModifiers(Qt::AltModifier) << (modAlt | modNoRepeat)
                               << uint('7');
}

void TestWin32HotkeyMapping::mapsRecords()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(uint, mods);
    QFETCH(uint, virtualKey);

    const HotKey record = HotKey::make(Qt::Key(key), modifiers, HotKeyScope::System);
    const std::optional<Combination> combination = combinationFromText(record.displayText().toStdString());
    QVERIFY2(combination, qPrintable(record.displayText()));
    QCOMPARE(combination->modifiers, mods);
    QCOMPARE(combination->virtualKey, virtualKey);
}

void TestWin32HotkeyMapping::refusesTextItCannotMap_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QString();
    QTest::newRow("modifier without a key") << QStringLiteral("Ctrl+");
    QTest::newRow("modifier named twice") << QStringLiteral("Ctrl+Ctrl+A");
    QTest::newRow("unknown modifier") << QStringLiteral("Hyper+A");
    QTest::newRow("lower-case letter") << QStringLiteral("Ctrl+a");
    QTest::newRow("F0") << QStringLiteral("F0");
    QTest::newRow("F25: Windows has keys up to F24") << QStringLiteral("Ctrl+F25");
    QTest::newRow("F with leading zero") << QStringLiteral("F01");
    QTest::newRow("a key the records cannot name") << QStringLiteral("Ctrl+Key(0x1000061)");
    QTest::newRow("modifier as the key") << QStringLiteral("Ctrl+Shift");
}

void TestWin32HotkeyMapping::refusesTextItCannotMap()
{
    QFETCH(QString, text);
    QVERIFY(!combinationFromText(text.toStdString()));
}

QTEST_APPLESS_MAIN(TestWin32HotkeyMapping)
#include "tst_win32_hotkey_mapping.moc"
