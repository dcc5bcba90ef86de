// System-wide hotkeys on a real X server: keys pressed with xdotool reach
// the handlers once per press, also while NumLock or CapsLock is on and
// while X11 auto-repeats a held key; a combination another X client holds
// is reported with the warning line and leaves the other hotkeys working.
//
// Started with "--hold-grab <keysym> <modifier mask>", the program is the
// other X client instead: it grabs that combination on the root window,
// prints "grabbed" (or "refused <error code>") and keeps the grab until its
// standard input closes.

#include "host/platform/hotkey_service.h"
#include "host/platform/platform_hotkey_service.h"
#include "support/desktop_session.h"
#include "support/x11_grab_holder.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QWidget>
#include <QtTest>

#include <xcb/xcb.h>

using desktop::GrabHolder;
using desktop::keycodeOf;

namespace {

// Keys are pressed while this process's event loop stands still; what they
// cause is handled once xdotool has ended, as the checks expect.
bool xdotool(const QStringList &arguments)
{
    return desktop::xdotool(arguments, desktop::WhileRunning::Block);
}

constexpr std::uint32_t keysymF2 = 0xffbf;
constexpr std::uint32_t keysymF12 = 0xffc9;
constexpr std::uint32_t keysymSpace = 0x20;

// Counts the key presses the X server sends for one key to the root window
// (where the hotkeys are grabbed), auto-repeats included. Installed after
// the hotkey backend, it sees each event before the backend takes it.
class RootKeyPressCounter final : public QAbstractNativeEventFilter
{
public:
    explicit RootKeyPressCounter(xcb_keycode_t keycode) : _keycode(keycode) {}

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType == "xcb_generic_event_t") {
            const auto *event = static_cast<const xcb_generic_event_t *>(message);
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS &&
                reinterpret_cast<const xcb_key_press_event_t *>(event)->detail == _keycode) {
                ++presses;
            }
        }
        return false;
    }

    int presses = 0;

private:
    xcb_keycode_t _keycode;
};

// "caps", "num", both or "" from xset's keyboard report; a missing xset
// fails the test instead of reading as "no lock on".
QString lockState()
{
    const QString text = desktop::run(QStringLiteral("xset"), {QStringLiteral("q")});
    const bool caps = text.contains(QRegularExpression(QStringLiteral("Caps Lock:\\s+on")));
    const bool num = text.contains(QRegularExpression(QStringLiteral("Num Lock:\\s+on")));
    return QStringLiteral("%1%2").arg(caps ? "caps " : "", num ? "num" : "").trimmed();
}

QCoro::Task<std::optional<QString>> unavailableReason(HotKeyService *service, HotKey hotKey,
                                                      HotKeyService::Handler handler)
{
    try {
        co_await service->registerHotKey(hotKey, std::move(handler));
    } catch (const HotKeyUnavailableError &error) {
        co_return error.reason();
    }
    co_return std::nullopt;
}

} // namespace

class TestX11HotKeys : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void aPressFiresOnce_data();
    void aPressFiresOnce();
    void aHeldKeyFiresOnceThroughAutoRepeat();
    void theFocusedWindowKeepsTheFocusWhileAHotKeyIsHeld();
    void modifiersMustMatchExactly();
    void aCombinationAnotherClientHoldsIsReportedAndTheOthersWork();
    void unregisteringGivesTheCombinationBack();

private:
    QTemporaryDir _root;
    std::unique_ptr<PlatformHotKeyService> _service;
    QList<HotKey> _registered;
    bool _sentinelRegistered = false;
    int _sentinelPresses = 0;

    HotKey _register(Qt::Key key, Qt::KeyboardModifiers modifiers, int *counter);
    // Presses Ctrl+F9, a hotkey registered for this alone, and waits for
    // its handler. The X server sends the key events in the order the keys
    // were pressed, so every key pressed before it has been handled by
    // then: what those keys did not cause by now, they never cause.
    void _pressSentinel();
};

HotKey TestX11HotKeys::_register(Qt::Key key, Qt::KeyboardModifiers modifiers, int *counter)
{
    const HotKey hotKey = HotKey::make(key, modifiers, HotKeyScope::System);
    const auto outcome = runTask(_service->registerHotKey(hotKey, [counter](const HotKey &) { ++*counter; }));
    if (!outcome.ok()) {
        qWarning("registering %s failed: %s", qPrintable(hotKey.displayText()), qPrintable(outcome.error.value_or("")));
    }
    _registered << hotKey;
    return hotKey;
}

void TestX11HotKeys::_pressSentinel()
{
    if (!_sentinelRegistered) {
        _register(Qt::Key_F9, Qt::ControlModifier, &_sentinelPresses);
        _sentinelRegistered = true;
    }
    const int before = _sentinelPresses;
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+F9")}));
    QTRY_COMPARE(_sentinelPresses, before + 1);
}

void TestX11HotKeys::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(_root.isValid());
    QVERIFY(installTestFolders(_root.path()));
    _service = std::make_unique<PlatformHotKeyService>();
}

void TestX11HotKeys::cleanup()
{
    for (const HotKey &hotKey : std::as_const(_registered)) {
        QVERIFY(runTask(_service->unregisterHotKey(hotKey)).ok());
    }
    _registered.clear();
    _sentinelRegistered = false;
    // Leave both locks off for the next test.
    const QString locks = lockState();
    if (locks.contains(QStringLiteral("caps"))) {
        xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});
    }
    if (locks.contains(QStringLiteral("num"))) {
        xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")});
    }
    QTRY_COMPARE(lockState(), QString());
}

void TestX11HotKeys::aPressFiresOnce_data()
{
    QTest::addColumn<QStringList>("locks");
    QTest::addColumn<QString>("lockState");

    QTest::newRow("no lock") << QStringList() << QString();
    QTest::newRow("NumLock on") << QStringList{QStringLiteral("Num_Lock")} << QStringLiteral("num");
    QTest::newRow("CapsLock on") << QStringList{QStringLiteral("Caps_Lock")} << QStringLiteral("caps");
    QTest::newRow("both on") << QStringList{QStringLiteral("Num_Lock"), QStringLiteral("Caps_Lock")}
                             << QStringLiteral("caps num");
}

void TestX11HotKeys::aPressFiresOnce()
{
    QFETCH(QStringList, locks);
    QFETCH(QString, lockState);

    for (const QString &lock : std::as_const(locks)) {
        QVERIFY(xdotool({QStringLiteral("key"), lock}));
    }
    QTRY_COMPARE(::lockState(), lockState);

    int spaces = 0;
    int escapes = 0;
    _register(Qt::Key_Space, Qt::ControlModifier, &spaces);
    _register(Qt::Key_Escape, Qt::ControlModifier, &escapes);

    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+space")}));
    QTRY_COMPARE(spaces, 1);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Escape")}));
    QTRY_COMPARE(escapes, 1);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+space")}));
    QTRY_COMPARE(spaces, 2);
    // Nothing more arrives later.
    _pressSentinel();
    QCOMPARE(spaces, 2);
    QCOMPARE(escapes, 1);
}

void TestX11HotKeys::aHeldKeyFiresOnceThroughAutoRepeat()
{
    int spaces = 0;
    _register(Qt::Key_Space, Qt::ControlModifier, &spaces);

    const xcb_keycode_t space =
        keycodeOf(qApp->nativeInterface<QNativeInterface::QX11Application>()->connection(), keysymSpace);
    RootKeyPressCounter counter(space);
    qApp->installNativeEventFilter(&counter);
    // The X server repeats a held key after 660 ms, 25 times a second.
    QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl+space"), QStringLiteral("sleep"),
                     QStringLiteral("1.5"), QStringLiteral("keyup"), QStringLiteral("ctrl+space")}));
    _pressSentinel();
    qApp->removeNativeEventFilter(&counter);
    QVERIFY2(counter.presses >= 5, qPrintable(QString::number(counter.presses)));
    QCOMPARE(spaces, 1);

    // The next press after the release fires again.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+space")}));
    QTRY_COMPARE(spaces, 2);
}

void TestX11HotKeys::theFocusedWindowKeepsTheFocusWhileAHotKeyIsHeld()
{
    // A hotkey pressed while a window of the program has the focus: the
    // keys belong to the hotkey, and while they are down the X server moves
    // the keyboard to the grab; the focused window must not take that for
    // a loss of the focus (the overlay would leave its start screen, or go
    // back to chat mode when the focus "returns").
    QWidget window;
    window.resize(300, 200);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(QGuiApplication::focusWindow(), window.windowHandle());
    QSignalSpy focusChanges(qApp, &QGuiApplication::focusWindowChanged);

    int spaces = 0;
    _register(Qt::Key_Space, Qt::ControlModifier, &spaces);
    QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl+space"), QStringLiteral("sleep"),
                     QStringLiteral("1"), QStringLiteral("keyup"), QStringLiteral("ctrl+space")}));
    QTRY_COMPARE(spaces, 1);
    QTest::qWait(600);
    QCOMPARE(focusChanges.count(), 0);
    QCOMPARE(QGuiApplication::focusWindow(), window.windowHandle());
    // The hotkey, not the focused window, got the keys: the next press
    // fires again.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+space")}));
    QTRY_COMPARE(spaces, 2);
}

void TestX11HotKeys::modifiersMustMatchExactly()
{
    // One key, two combinations: the modifiers held pick the record.
    int equal = 0;
    int shiftEqual = 0;
    int space = 0;
    _register(Qt::Key_Equal, Qt::ControlModifier, &equal);
    _register(Qt::Key_Equal, Qt::ControlModifier | Qt::ShiftModifier, &shiftEqual);
    _register(Qt::Key_Space, Qt::ControlModifier, &space);

    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+equal")}));
    QTRY_COMPARE(shiftEqual, 1);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+equal")}));
    QTRY_COMPARE(equal, 1);
    // Combinations nobody registered.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+space")}));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
    _pressSentinel();
    QCOMPARE(equal, 1);
    QCOMPARE(shiftEqual, 1);
    QCOMPARE(space, 0);
}

void TestX11HotKeys::aCombinationAnotherClientHoldsIsReportedAndTheOthersWork()
{
    GrabHolder other;
    QCOMPARE(other.start({{keysymF12, XCB_MOD_MASK_CONTROL}}), QStringLiteral("grabbed"));

    int spaces = 0;
    int helps = 0;
    int debugs = 0;
    _register(Qt::Key_Space, Qt::ControlModifier, &spaces);

    LogTail log;
    log.mark();
    const HotKey debug = HotKey::make(Qt::Key_F12, Qt::ControlModifier, HotKeyScope::System);
    const auto refused =
        runTask(unavailableReason(_service.get(), debug, [&debugs](const HotKey &) { ++debugs; }));
    QVERIFY2(refused.ok(), qPrintable(refused.error.value_or(QString())));
    QCOMPARE(refused.value->value_or(QStringLiteral("(registered)")), QStringLiteral("taken by another program"));
    QCOMPARE(log.lines(),
             QStringList{QStringLiteral("\u26A0\uFE0F WARNING: Hotkey Ctrl+F12 is not available: taken by another program")});

    _register(Qt::Key_F1, Qt::ControlModifier, &helps);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+F1")}));
    QTRY_COMPARE(helps, 1);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+space")}));
    QTRY_COMPARE(spaces, 1);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+F12")}));
    _pressSentinel();
    QCOMPARE(debugs, 0);
}

void TestX11HotKeys::unregisteringGivesTheCombinationBack()
{
    int counter = 0;
    const HotKey hotKey = HotKey::make(Qt::Key_F2, Qt::ControlModifier, HotKeyScope::System);
    QVERIFY(runTask(_service->registerHotKey(hotKey, [&counter](const HotKey &) { ++counter; })).ok());
    {
        GrabHolder whileHeld;
        QCOMPARE(whileHeld.start({{keysymF2, XCB_MOD_MASK_CONTROL}}), QStringLiteral("refused 10"));
    }
    QVERIFY(runTask(_service->unregisterHotKey(hotKey)).ok());
    // Every lock variant is released: another client gets each of them.
    for (const int locks : {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
        GrabHolder afterwards;
        QCOMPARE(afterwards.start({{keysymF2, std::uint16_t(XCB_MOD_MASK_CONTROL | locks)}}), QStringLiteral("grabbed"));
    }
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+F2")}));
    _pressSentinel();
    QCOMPARE(counter, 0);
}

int main(int argc, char **argv)
{
    if (const std::optional<int> held = desktop::holdGrabsIfAsked(argc, argv)) {
        return *held;
    }
    QApplication application(argc, argv);
    TestX11HotKeys test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_x11_hotkeys.moc"
