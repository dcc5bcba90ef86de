// The hotkey records and the program's hotkey service above a scripted
// platform backend: key names, the warning for a combination the platform
// refuses, handlers on key-down, and the "inapp" scope through real key
// events on an (offscreen) window.

#include "host/platform/hotkey_service.h"
#include "host/platform/platform_hotkey_service.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QDialog>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QUuid>
#include <QWidget>
#include <QWindow>
#include <QtTest>

namespace {

// A platform backend that refuses the combinations it is told to refuse
// and lets the test press the others. A press arriving after the grab was
// released (an event already on its way) is delivered all the same: the
// service must ignore it.
class ScriptedBackend final : public SystemHotKeyBackend
{
public:
    void grab(const HotKey &hotKey, std::function<void()> onKeyDown) override
    {
        const QString combination = hotKey.displayText();
        if (refused.contains(combination)) {
            throw HotKeyUnavailableError(hotKey, refused.value(combination));
        }
        grabbed << hotKey.identifier;
        callbacks[hotKey.identifier] = std::move(onKeyDown);
    }

    void release(const HotKey &hotKey) override
    {
        grabbed.removeAll(hotKey.identifier);
        released << hotKey.identifier;
    }

    void press(const QString &identifier)
    {
        if (const auto callback = callbacks.value(identifier)) {
            callback();
        }
    }

    QHash<QString, QString> refused;
    QStringList grabbed;
    QStringList released;
    QHash<QString, std::function<void()>> callbacks;
};

// The reason of a HotKeyUnavailableError from registering, or nothing when
// the registration went through. Any other failure passes on.
QCoro::Task<std::optional<QString>> unavailableReason(HotKeyService *service, HotKey hotKey)
{
    try {
        co_await service->registerHotKey(hotKey, [](const HotKey &) {});
    } catch (const HotKeyUnavailableError &error) {
        co_return error.reason();
    }
    co_return std::nullopt;
}

} // namespace

class TestHotKeyService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void namesCombinations_data();
    void namesCombinations();
    void recordsHaveNewVersion4Identifiers();

    void refusedCombinationWarnsAndReportsWhileOthersWork();
    void handlerRunsOnKeyDownUntilUnregistered();
    void registeringAnIdentifierAgainReplacesIt();
    void handlerMayUnregisterItselfAndAFailingHandlerIsLogged();

    void inAppFiresOnlyInTheFocusedWindowWithExactModifiers_data();
    void inAppFiresOnlyInTheFocusedWindowWithExactModifiers();

    void withoutX11NothingIsGrabbedAndOneWarningIsLogged();

private:
    QTemporaryDir _root;
    ScriptedBackend *_backend = nullptr;
    std::unique_ptr<PlatformHotKeyService> _service;
};

void TestHotKeyService::initTestCase()
{
    QVERIFY(_root.isValid());
    QVERIFY(installTestFolders(_root.path()));
}

void TestHotKeyService::init()
{
    auto backend = std::make_unique<ScriptedBackend>();
    _backend = backend.get();
    _service = std::make_unique<PlatformHotKeyService>(std::move(backend));
}

void TestHotKeyService::cleanup()
{
    _service.reset();
    _backend = nullptr;
}

void TestHotKeyService::namesCombinations_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("text");

    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    QTest::newRow("Ctrl+Space") << int(Qt::Key_Space) << ctrl << "Ctrl+Space";
    QTest::newRow("Ctrl+Esc") << int(Qt::Key_Escape) << ctrl << "Ctrl+Esc";
    QTest::newRow("Esc alone") << int(Qt::Key_Escape) << Qt::KeyboardModifiers() << "Esc";
    QTest::newRow("Ctrl+F1") << int(Qt::Key_F1) << ctrl << "Ctrl+F1";
    QTest::newRow("Ctrl+F12") << int(Qt::Key_F12) << ctrl << "Ctrl+F12";
    QTest::newRow("Ctrl+Minus") << int(Qt::Key_Minus) << ctrl << "Ctrl+Minus";
    QTest::newRow("Ctrl+Equal") << int(Qt::Key_Equal) << ctrl << "Ctrl+Equal";
    QTest::newRow("Ctrl+Shift+Equal") << int(Qt::Key_Equal) << (ctrl | Qt::ShiftModifier) << "Ctrl+Shift+Equal";
    QTest::newRow("Ctrl+[") << int(Qt::Key_BracketLeft) << ctrl << "Ctrl+BracketLeft";
    QTest::newRow("Ctrl+]") << int(Qt::Key_BracketRight) << ctrl << "Ctrl+BracketRight";
    QTest::newRow("modifiers in fixed order")
        << int(Qt::Key_K) << (Qt::MetaModifier | Qt::AltModifier | Qt::ShiftModifier | ctrl) << "Ctrl+Shift+Alt+Meta+K";
    QTest::newRow("digit") << int(Qt::Key_0) << Qt::KeyboardModifiers(Qt::AltModifier) << "Alt+0";
    QTest::newRow("keypad flag is no modifier")
        << int(Qt::Key_5) << (ctrl | Qt::KeypadModifier) << "Ctrl+5";
}

void TestHotKeyService::namesCombinations()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, text);
    QCOMPARE(HotKey::make(Qt::Key(key), modifiers, HotKeyScope::System).displayText(), text);
}

void TestHotKeyService::recordsHaveNewVersion4Identifiers()
{
    const HotKey first = HotKey::make(Qt::Key_Space, Qt::ControlModifier, HotKeyScope::System);
    const HotKey second = HotKey::make(Qt::Key_Space, Qt::ControlModifier, HotKeyScope::System);
    for (const HotKey &record : {first, second}) {
        const QUuid uuid(record.identifier);
        QCOMPARE(uuid.version(), QUuid::Random);
        QCOMPARE(uuid.variant(), QUuid::DCE);
        QCOMPARE(record.identifier, uuid.toString(QUuid::WithoutBraces));
    }
    QVERIFY(first.identifier != second.identifier);
}

void TestHotKeyService::refusedCombinationWarnsAndReportsWhileOthersWork()
{
    _backend->refused.insert(QStringLiteral("Ctrl+Space"), QStringLiteral("taken by another program"));
    LogTail log;
    log.mark();

    const HotKey space = HotKey::make(Qt::Key_Space, Qt::ControlModifier, HotKeyScope::System);
    const auto refused = runTask(unavailableReason(_service.get(), space));
    QVERIFY(refused.ok());
    QCOMPARE(refused.value->value_or(QStringLiteral("(registered)")), QStringLiteral("taken by another program"));

    const QStringList newLines = log.lines();
    QCOMPARE(newLines,
             QStringList{QStringLiteral("\u26A0\uFE0F WARNING: Hotkey Ctrl+Space is not available: taken by another program")});

    // The refusal touches nothing else: another hotkey registers and fires.
    int escapes = 0;
    const HotKey escape = HotKey::make(Qt::Key_Escape, Qt::ControlModifier, HotKeyScope::System);
    QVERIFY(runTask(_service->registerHotKey(escape, [&](const HotKey &) { ++escapes; })).ok());
    _backend->press(escape.identifier);
    QCOMPARE(escapes, 1);
    // Pressing the refused one does nothing, and unregistering it is harmless.
    _backend->press(space.identifier);
    QVERIFY(runTask(_service->unregisterHotKey(space)).ok());
    QCOMPARE(_backend->released, QStringList());
}

void TestHotKeyService::handlerRunsOnKeyDownUntilUnregistered()
{
    QList<HotKey> seen;
    const HotKey help = HotKey::make(Qt::Key_F1, Qt::ControlModifier, HotKeyScope::System);
    QVERIFY(runTask(_service->registerHotKey(help, [&](const HotKey &hotKey) { seen << hotKey; })).ok());
    QCOMPARE(_backend->grabbed, QStringList{help.identifier});

    _backend->press(help.identifier);
    _backend->press(help.identifier);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.first().identifier, help.identifier);
    QCOMPARE(seen.first().key, Qt::Key_F1);

    QVERIFY(runTask(_service->unregisterHotKey(help)).ok());
    QCOMPARE(_backend->released, QStringList{help.identifier});
    _backend->press(help.identifier);
    QCOMPARE(seen.size(), 2);
    // Once is enough: a second unregistration does not reach the backend.
    QVERIFY(runTask(_service->unregisterHotKey(help)).ok());
    QCOMPARE(_backend->released, QStringList{help.identifier});
}

void TestHotKeyService::registeringAnIdentifierAgainReplacesIt()
{
    QStringList calls;
    const HotKey record = HotKey::make(Qt::Key_Minus, Qt::ControlModifier, HotKeyScope::System);
    QVERIFY(runTask(_service->registerHotKey(record, [&](const HotKey &) { calls << QStringLiteral("first"); })).ok());
    QVERIFY(runTask(_service->registerHotKey(record, [&](const HotKey &) { calls << QStringLiteral("second"); })).ok());
    QCOMPARE(_backend->released, QStringList{record.identifier});
    QCOMPARE(_backend->grabbed, QStringList{record.identifier});
    _backend->press(record.identifier);
    QCOMPARE(calls, QStringList{QStringLiteral("second")});
}

void TestHotKeyService::handlerMayUnregisterItselfAndAFailingHandlerIsLogged()
{
    const HotKey once = HotKey::make(Qt::Key_F12, Qt::ControlModifier, HotKeyScope::System);
    int onceCalls = 0;
    auto unregisterSelf = [&](const HotKey &hotKey) {
        ++onceCalls;
        QVERIFY(runTask(_service->unregisterHotKey(hotKey)).ok());
    };
    QVERIFY(runTask(_service->registerHotKey(once, unregisterSelf)).ok());
    _backend->press(once.identifier);
    _backend->press(once.identifier);
    QCOMPARE(onceCalls, 1);

    const HotKey failing = HotKey::make(Qt::Key_BracketLeft, Qt::ControlModifier, HotKeyScope::System);
    int failingCalls = 0;
    QVERIFY(runTask(_service->registerHotKey(failing, [&](const HotKey &) {
                        ++failingCalls;
                        throw std::runtime_error("boom");
                    })).ok());
    LogTail log;
    log.mark();
    _backend->press(failing.identifier);
    _backend->press(failing.identifier);
    QCOMPARE(failingCalls, 2);
    const QString line = QStringLiteral("\u26D4 ERROR: the handler of hotkey Ctrl+BracketLeft failed: boom");
    QCOMPARE(log.lines(), (QStringList{line, line}));
}

void TestHotKeyService::inAppFiresOnlyInTheFocusedWindowWithExactModifiers_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("held");
    QTest::addColumn<bool>("autoRepeat");
    QTest::addColumn<bool>("toDialog");
    QTest::addColumn<int>("escapes");
    QTest::addColumn<int>("ctrlEscapes");

    const Qt::KeyboardModifiers none;
    QTest::newRow("Esc") << int(Qt::Key_Escape) << none << false << false << 1 << 0;
    QTest::newRow("Ctrl+Esc") << int(Qt::Key_Escape) << Qt::KeyboardModifiers(Qt::ControlModifier) << false << false
                              << 0 << 1;
    QTest::newRow("Shift+Esc: more modifiers than either record")
        << int(Qt::Key_Escape) << Qt::KeyboardModifiers(Qt::ShiftModifier) << false << false << 0 << 0;
    QTest::newRow("Ctrl+Alt+Esc") << int(Qt::Key_Escape) << (Qt::ControlModifier | Qt::AltModifier) << false << false
                                  << 0 << 0;
    QTest::newRow("auto-repeat of a held Esc") << int(Qt::Key_Escape) << none << true << false << 0 << 0;
    QTest::newRow("another key") << int(Qt::Key_Space) << none << false << false << 0 << 0;
    QTest::newRow("Esc in a dialog") << int(Qt::Key_Escape) << none << false << true << 0 << 0;
}

void TestHotKeyService::inAppFiresOnlyInTheFocusedWindowWithExactModifiers()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, held);
    QFETCH(bool, autoRepeat);
    QFETCH(bool, toDialog);
    QFETCH(int, escapes);
    QFETCH(int, ctrlEscapes);

    int escapeCalls = 0;
    int ctrlEscapeCalls = 0;
    const HotKey escape = HotKey::make(Qt::Key_Escape, {}, HotKeyScope::InApp);
    const HotKey ctrlEscape = HotKey::make(Qt::Key_Escape, Qt::ControlModifier, HotKeyScope::InApp);
    QVERIFY(runTask(_service->registerHotKey(escape, [&](const HotKey &) { ++escapeCalls; })).ok());
    QVERIFY(runTask(_service->registerHotKey(ctrlEscape, [&](const HotKey &) { ++ctrlEscapeCalls; })).ok());
    // "inapp" records never reach the system-wide backend.
    QCOMPARE(_backend->grabbed, QStringList());

    QWidget window;
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    QTRY_COMPARE(QGuiApplication::focusWindow(), window.windowHandle());
    QDialog dialog(&window);
    if (toDialog) {
        dialog.show();
        dialog.activateWindow();
        QTRY_COMPARE(QGuiApplication::focusWindow(), dialog.windowHandle());
    }

    QWindow *target = QGuiApplication::focusWindow();
    QVERIFY(target);
    QKeyEvent press(QEvent::KeyPress, key, held, QString(), autoRepeat);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, held, QString(), autoRepeat);
    QCoreApplication::sendEvent(target, &release);

    QCOMPARE(escapeCalls, escapes);
    QCOMPARE(ctrlEscapeCalls, ctrlEscapes);

    // Once unregistered, the same press fires nothing.
    QVERIFY(runTask(_service->unregisterHotKey(escape)).ok());
    QVERIFY(runTask(_service->unregisterHotKey(ctrlEscape)).ok());
    QKeyEvent again(QEvent::KeyPress, key, held, QString(), autoRepeat);
    QCoreApplication::sendEvent(target, &again);
    QCOMPARE(escapeCalls, escapes);
    QCOMPARE(ctrlEscapeCalls, ctrlEscapes);
}

void TestHotKeyService::withoutX11NothingIsGrabbedAndOneWarningIsLogged()
{
    // The service as the program makes it: the platform picks the backend.
    PlatformHotKeyService service;
    LogTail log;
    log.mark();
    const HotKey space = HotKey::make(Qt::Key_Space, Qt::ControlModifier, HotKeyScope::System);
    const HotKey escape = HotKey::make(Qt::Key_Escape, Qt::ControlModifier, HotKeyScope::System);
    QVERIFY(runTask(service.registerHotKey(space, [](const HotKey &) {})).ok());
    QVERIFY(runTask(service.registerHotKey(escape, [](const HotKey &) {})).ok());
    QVERIFY(runTask(service.unregisterHotKey(space)).ok());
    QCOMPARE(log.lines(),
             QStringList{QStringLiteral("\u26A0\uFE0F WARNING: System-wide hotkeys are not available: no X11 "
                                        "connection (platform \"offscreen\")")});
}

QTEST_MAIN(TestHotKeyService)
#include "tst_hotkey_service.moc"
