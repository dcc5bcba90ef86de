// What RegisterHotKey is given for a hotkey record: MOD_* flags (always
// with MOD_NOREPEAT) and a virtual-key code, from the record's key in a
// keyboard layout, or from its combination text as the test hosts write it.

#include "host/platform/hotkey_service.h"
#include "host/platform/windows/win32_hotkey_mapping.h"

#include <QtTest>

using namespace win32_hotkeys;

class TestWin32HotKeyMapping : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mapsRecords_data();
    void mapsRecords();
    void refusesTextItCannotMap_data();
    void refusesTextItCannotMap();
    void mapsKeysInTheLayout_data();
    void mapsKeysInTheLayout();
    void refusesKeysItCannotMap_data();
    void refusesKeysItCannotMap();
};

namespace {

// Two keyboard layouts as VkKeyScanExW reports them, for the characters
// the rows use. On the German one "[" and "]" are AltGr+8 and AltGr+9,
// "-" is the key left of the right Shift and "=" is Shift+0.
std::optional<unsigned> usLayout(char16_t character)
{
    switch (character) {
    case u'[': return 0xDB;
    case u']': return 0xDD;
    case u'-': return 0xBD;
    case u'=': return 0xBB;
    case u'q': return 'Q';
    case u'7': return '7';
    default: return std::nullopt;
    }
}

std::optional<unsigned> germanLayout(char16_t character)
{
    switch (character) {
    case u'[': return '8';
    case u']': return '9';
    case u'-': return 0xBD;
    case u'=': return '0';
    case u'q': return 'Q';
    case u'y': return 'Y';
    case u'z': return 'Z';
    case u'7': return '7';
    default: return std::nullopt;
    }
}

LayoutLookup layoutNamed(const QString &name)
{
    return name == QLatin1String("de") ? LayoutLookup(germanLayout) : LayoutLookup(usLayout);
}

} // namespace

static_assert(qtShiftModifier == unsigned(Qt::ShiftModifier) && qtControlModifier == unsigned(Qt::ControlModifier)
              && qtAltModifier == unsigned(Qt::AltModifier) && qtMetaModifier == unsigned(Qt::MetaModifier));

void TestWin32HotKeyMapping::mapsRecords_data()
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

void TestWin32HotKeyMapping::mapsRecords()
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

void TestWin32HotKeyMapping::refusesTextItCannotMap_data()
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

void TestWin32HotKeyMapping::refusesTextItCannotMap()
{
    QFETCH(QString, text);
    QVERIFY(!combinationFromText(text.toStdString()));
}

void TestWin32HotKeyMapping::mapsKeysInTheLayout_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<uint>("mods");
    QTest::addColumn<uint>("virtualKey");

    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const uint ctrlMods = modControl | modNoRepeat;
    QTest::newRow("us Ctrl+Space") << "us" << int(Qt::Key_Space) << ctrl << ctrlMods << 0x20u;
    QTest::newRow("de Ctrl+Space") << "de" << int(Qt::Key_Space) << ctrl << ctrlMods << 0x20u;
    QTest::newRow("de Ctrl+Esc") << "de" << int(Qt::Key_Escape) << ctrl << ctrlMods << 0x1Bu;
    QTest::newRow("de Ctrl+F1") << "de" << int(Qt::Key_F1) << ctrl << ctrlMods << 0x70u;
    QTest::newRow("de Ctrl+F12") << "de" << int(Qt::Key_F12) << ctrl << ctrlMods << 0x7Bu;
    QTest::newRow("F24") << "us" << int(Qt::Key_F24) << Qt::KeyboardModifiers() << uint(modNoRepeat) << 0x87u;
    QTest::newRow("Esc alone") << "us" << int(Qt::Key_Escape) << Qt::KeyboardModifiers() << uint(modNoRepeat)
                               << 0x1Bu;
    QTest::newRow("us Ctrl+[") << "us" << int(Qt::Key_BracketLeft) << ctrl << ctrlMods << 0xDBu;
    QTest::newRow("us Ctrl+]") << "us" << int(Qt::Key_BracketRight) << ctrl << ctrlMods << 0xDDu;
    // The key that carries the character, with the record's modifiers
    // only (not the AltGr the character needs), as on X11.
    QTest::newRow("de Ctrl+[ is Ctrl+8") << "de" << int(Qt::Key_BracketLeft) << ctrl << ctrlMods << uint('8');
    QTest::newRow("de Ctrl+] is Ctrl+9") << "de" << int(Qt::Key_BracketRight) << ctrl << ctrlMods << uint('9');
    QTest::newRow("us Ctrl+Equal") << "us" << int(Qt::Key_Equal) << ctrl << ctrlMods << 0xBBu;
    QTest::newRow("de Ctrl+Equal is Ctrl+0") << "de" << int(Qt::Key_Equal) << ctrl << ctrlMods << uint('0');
    QTest::newRow("de Ctrl+Shift+Equal") << "de" << int(Qt::Key_Equal) << (ctrl | Qt::ShiftModifier)
                                         << (modControl | modShift | modNoRepeat) << uint('0');
    QTest::newRow("de Ctrl+Minus") << "de" << int(Qt::Key_Minus) << ctrl << ctrlMods << 0xBDu;
    QTest::newRow("a letter, looked up in lower case")
        << "de" << int(Qt::Key_Y) << ctrl << ctrlMods << uint('Y');
    QTest::newRow("all four modifiers and a letter")
        << "us" << int(Qt::Key_Q) << (ctrl | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier)
        << (modControl | modShift | modAlt | modWin | modNoRepeat) << uint('Q');
    QTest::newRow("Alt+digit") << "us" << int(Qt::Key_7) << Qt::KeyboardModifiers(Qt::AltModifier)
                               << (modAlt | modNoRepeat) << uint('7');
}

void TestWin32HotKeyMapping::mapsKeysInTheLayout()
{
    QFETCH(QString, layout);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(uint, mods);
    QFETCH(uint, virtualKey);

    const std::optional<Combination> combination =
        combinationForKey(unsigned(key), unsigned(modifiers.toInt()), layoutNamed(layout));
    QVERIFY(combination);
    QCOMPARE(combination->modifiers, mods);
    QCOMPARE(combination->virtualKey, virtualKey);
}

void TestWin32HotKeyMapping::refusesKeysItCannotMap_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("key");

    QTest::newRow("a character the layout lacks") << "us" << int(Qt::Key_Z);
    QTest::newRow("a key beyond F24") << "us" << int(Qt::Key_F25);
    QTest::newRow("a key beyond ASCII") << "de" << int(Qt::Key_Adiaeresis);
    QTest::newRow("unknown") << "us" << int(Qt::Key_unknown);
    QTest::newRow("a modifier as the key") << "us" << int(Qt::Key_Shift);
}

void TestWin32HotKeyMapping::refusesKeysItCannotMap()
{
    QFETCH(QString, layout);
    QFETCH(int, key);
    QVERIFY(!combinationForKey(unsigned(key), unsigned(Qt::ControlModifier), layoutNamed(layout)));
}

QTEST_APPLESS_MAIN(TestWin32HotKeyMapping)
#include "tst_win32_hotkey_mapping.moc"
