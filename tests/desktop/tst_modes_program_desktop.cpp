// The real program on an X display with a window manager, signed in against
// devhost, driven only from outside: keys and clicks with xdotool, buttons
// and texts through the accessibility tree, and checked with xprop and
// xwininfo, devhost's recorded requests, the debug copy and the log.
//
// - The window's two modes: chat mode is an ordinary framed 800x600 window;
//   overlay mode covers the screen without a frame and stays above, lets
//   clicks through to the window below (which ends the start screen), and
//   leaves for chat mode on Ctrl+Esc and when the window is activated.
// - The overlay's hotkeys: Ctrl+Space captures and analyses the screen
//   once however often it is pressed meanwhile; the font-size and contrast
//   keys stop at their limits; leaving the overlay releases all its keys.
// - A combination another X client holds is named in the hint and the log,
//   and the other keys still work.
//
// Started with "--hold-grab <keysym> <modifier mask> [...]", the test
// program is that other X client instead: it grabs each combination on the
// root window, prints "grabbed" (or "refused <keysym>" for the first it
// could not grab) and keeps its grabs until its standard input closes.

#include "support/desktop_program.h"
#include "support/x11_grab_holder.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <xcb/xcb.h>

namespace {

constexpr std::uint16_t controlMask = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t shiftMask = XCB_MOD_MASK_SHIFT;
constexpr std::uint32_t keysymSpace = 0x20;
constexpr std::uint32_t keysymBracketRight = 0x5d;

const QString startLine = QStringLiteral("Click anywhere to begin.");
const QString overlayName = QStringLiteral("Overlay");

using desktop::GrabHolder;
using desktop::run;
using desktop::xdotool;

bool pressKeys(const QString &keys, int times = 1)
{
    return xdotool({QStringLiteral("key"), QStringLiteral("--repeat"), QString::number(times), QStringLiteral("--delay"),
                    QStringLiteral("80"), keys});
}

// One number of xwininfo's report ("  Width: 800").
int xwininfoField(const QString &report, const QString &field)
{
    const QRegularExpression pattern(QStringLiteral("^\\s*%1:\\s+(-?\\d+)").arg(QRegularExpression::escape(field)),
                                     QRegularExpression::MultilineOption);
    const auto match = pattern.match(report);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

QSize screenSize()
{
    const QString report = run(QStringLiteral("xwininfo"), {QStringLiteral("-root")});
    return {xwininfoField(report, QStringLiteral("Width")), xwininfoField(report, QStringLiteral("Height"))};
}

// How the program's windows look to the X server and the window manager.
struct WindowLook
{
    QStringList windows; // the program's mapped top-level windows
    QRect geometry;      // of the first, without the frame
    QList<int> frame;    // _NET_FRAME_EXTENTS: left, right, top, bottom
    bool above = false;  // _NET_WM_STATE_ABOVE

    static WindowLook of(qint64 pid)
    {
        WindowLook look;
        look.windows = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                       QStringLiteral("--pid"), QString::number(pid)})
                           .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (look.windows.isEmpty()) {
            return look;
        }
        const QString window = look.windows.first();
        const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
        look.geometry = QRect(xwininfoField(info, QStringLiteral("Absolute upper-left X")),
                              xwininfoField(info, QStringLiteral("Absolute upper-left Y")),
                              xwininfoField(info, QStringLiteral("Width")), xwininfoField(info, QStringLiteral("Height")));
        const QString extents =
            run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")});
        if (extents.contains(u'=')) {
            for (const QString &value : extents.section(u'=', 1).split(u',')) {
                look.frame.append(value.trimmed().toInt());
            }
        }
        look.above = run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_STATE")})
                         .contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
        return look;
    }

    bool framed() const { return frame.size() == 4 && frame.at(2) > 0; }
    bool frameless() const { return frame == QList<int>{0, 0, 0, 0}; }

    bool isChatMode() const
    {
        return windows.size() == 1 && geometry.size() == QSize(800, 600) && framed() && !above;
    }
    bool isOverlayMode() const
    {
        return windows.size() == 1 && geometry == QRect(QPoint(0, 0), screenSize()) && frameless() && above;
    }

    QString toString() const
    {
        QStringList frameText;
        for (int value : frame) {
            frameText.append(QString::number(value));
        }
        return QStringLiteral("windows [%1], geometry %2x%3+%4+%5, frame [%6], %7")
            .arg(windows.join(u' '))
            .arg(geometry.width())
            .arg(geometry.height())
            .arg(geometry.x())
            .arg(geometry.y())
            .arg(frameText.join(u','), above ? QStringLiteral("above") : QStringLiteral("not above"));
    }
};

// The content of one field of a multipart/form-data body.
QByteArray multipartField(const QByteArray &contentType, const QByteArray &body, const QByteArray &name)
{
    QByteArray boundary = contentType.mid(contentType.indexOf("boundary=") + 9);
    if (boundary.startsWith('"')) {
        boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
    }
    const QByteArray delimiter = "--" + boundary;
    qsizetype start = body.indexOf(delimiter);
    while (start >= 0) {
        const qsizetype headEnd = body.indexOf("\r\n\r\n", start);
        const qsizetype next = body.indexOf("\r\n" + delimiter, start + delimiter.size());
        if (headEnd < 0 || next < 0) {
            break;
        }
        if (body.mid(start, headEnd - start).contains("name=\"" + name + "\"")) {
            return body.mid(headEnd + 4, next - headEnd - 4);
        }
        start = next + 2;
    }
    return {};
}

} // namespace

class TestModesProgramDesktop : public QObject
{
    Q_OBJECT

    desktop::DevhostDesktop _desktop;
    DevhostProcess &_devhost = _desktop.devhost();
    // Another program's window, below the overlay: it records the clicks
    // that reach it.
    QProcess _other;
    QString _otherWindow;
    QPoint _otherCentre;
    std::unique_ptr<ProgramRun> _program;

    QString _failure(const QString &what)
    {
        return desktop::failureReport(*_program, what + QStringLiteral("\n--- window: ")
                                                     + WindowLook::of(_program->pid()).toString());
    }

    // One step through the accessibility tree; the step's output, or
    // "FAILED" followed by it.
    QString _accessible(const QString &step, const QString &text)
    {
        int exitCode = -1;
        const QString output = desktop::runScript(QStringLiteral("showing_accessibility.py"),
                                                  {QString::number(_program->pid()), step, text}, &exitCode, 90000);
        return exitCode == 0 ? output : QStringLiteral("FAILED ") + output;
    }

    // Polls the program's windows until they look as asked.
    bool _waitForLook(bool (WindowLook::*condition)() const)
    {
        return ProgramRun::waitUntil([&] { return (WindowLook::of(_program->pid()).*condition)(); }, 15000);
    }

    int _analyzeRequests() { return static_cast<int>(_devhost.requestsFor("/api/analyze").size()); }

    // Waits until the overlay's description (its font size and contrast)
    // reads as given; what it read last otherwise.
    QString _waitForDescription(const QString &description)
    {
        QString read;
        ProgramRun::waitUntil(
            [&] {
                read = _accessible(QStringLiteral("description"), overlayName).trimmed();
                return read == description;
            },
            10000);
        return read;
    }

    int _capturesSince(qsizetype logStart)
    {
        return static_cast<int>(_program->logLines().mid(logStart).filter(QStringLiteral("png.width = ")).size());
    }

    // Overlay mode through its button, with the start screen showing.
    bool _enterOverlay(QString *problem)
    {
        const QString pressed = _accessible(QStringLiteral("press"), QStringLiteral("Enter overlay"));
        if (pressed.startsWith(QLatin1String("FAILED"))) {
            *problem = pressed;
            return false;
        }
        if (!_waitForLook(&WindowLook::isOverlayMode)) {
            *problem = QStringLiteral("no overlay look");
            return false;
        }
        const QString card = _accessible(QStringLiteral("shown"), startLine);
        if (card.startsWith(QLatin1String("FAILED"))) {
            *problem = card;
            return false;
        }
        return true;
    }

    // A click on the other program's window, through the overlay.
    bool _clickOther()
    {
        return xdotool({QStringLiteral("mousemove"), QString::number(_otherCentre.x()), QString::number(_otherCentre.y()),
                        QStringLiteral("click"), QStringLiteral("1")});
    }

    QString _activeWindow()
    {
        return run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).trimmed();
    }

    // Overlay mode with the start screen ended by a click through.
    bool _enterOverlayAndBegin(QString *problem)
    {
        if (!_enterOverlay(problem)) {
            return false;
        }
        if (!_clickOther()) {
            *problem = QStringLiteral("xdotool click failed");
            return false;
        }
        const QString gone = _accessible(QStringLiteral("gone"), startLine);
        if (gone.startsWith(QLatin1String("FAILED"))) {
            *problem = gone;
            return false;
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void windowModesFollowButtonClicksKeysAndActivation();
    void ctrlSpaceAnalysesTheScreenOnce();
    void stepKeysStayWithinTheirLimits_data();
    void stepKeysStayWithinTheirLimits();
    void leavingTheOverlayReleasesItsHotKeys();
    void takenHotKeyIsNamedAndTheOthersWork();
};

void TestModesProgramDesktop::initTestCase()
{
    const QString problem = _desktop.start();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // The other program's window, where nothing of ours will cover it in
    // chat mode.
    _other.start(QStringLiteral("xev"), {QStringLiteral("-event"), QStringLiteral("button"), QStringLiteral("-geometry"),
                                         QStringLiteral("300x200+1500+800")});
    QVERIFY(_other.waitForStarted());
    QVERIFY(ProgramRun::waitUntil(
        [&] {
            _otherWindow = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                           QStringLiteral("--name"), QStringLiteral("Event Tester")})
                               .section(QLatin1Char('\n'), 0, 0);
            return !_otherWindow.isEmpty();
        },
        10000));
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), _otherWindow});
    _otherCentre = QPoint(xwininfoField(info, QStringLiteral("Absolute upper-left X")) + 150,
                          xwininfoField(info, QStringLiteral("Absolute upper-left Y")) + 100);

    _program = _desktop.program();
    QVERIFY2(_program->setupError().isEmpty(), qPrintable(_program->setupError()));
    QVERIFY(_desktop.signInAhead(*_program));
    QVERIFY(_program->start());
    QVERIFY2(_waitForLook(&WindowLook::isChatMode), qPrintable(_failure(QStringLiteral("chat mode at start"))));
}

void TestModesProgramDesktop::init()
{
    // Every case starts in chat mode with no rules and no requests at devhost.
    QVERIFY(_program && _program->isRunning());
    if (!WindowLook::of(_program->pid()).isChatMode()) {
        QVERIFY(pressKeys(QStringLiteral("ctrl+Escape")));
        QVERIFY2(_waitForLook(&WindowLook::isChatMode), qPrintable(_failure(QStringLiteral("back to chat mode"))));
    }
    _devhost.reset();
}

void TestModesProgramDesktop::cleanupTestCase()
{
    if (_program) {
        _program->kill();
    }
    if (_other.state() != QProcess::NotRunning) {
        _other.terminate();
        _other.waitForFinished(2000);
    }
    _desktop.stop();
}

void TestModesProgramDesktop::windowModesFollowButtonClicksKeysAndActivation()
{
    QVERIFY2(WindowLook::of(_program->pid()).isChatMode(), qPrintable(_failure(QStringLiteral("chat mode"))));

    // The button: the whole screen, no frame, above, the start screen.
    QString problem;
    QVERIFY2(_enterOverlay(&problem), qPrintable(_failure(problem)));

    // A click where the other window lies reaches it through the overlay
    // and gives it the focus; the overlay stays, without its start screen.
    _other.readAllStandardOutput();
    QVERIFY(_clickOther());
    QVERIFY2(ProgramRun::waitUntil([&] { return _other.readAllStandardOutput().contains("ButtonPress"); }, 5000),
             "the click did not reach the window below the overlay");
    QVERIFY2(ProgramRun::waitUntil([&] { return _activeWindow() == _otherWindow; }, 5000),
             qPrintable(_failure(QStringLiteral("active window: ") + _activeWindow())));
    const QString gone = _accessible(QStringLiteral("gone"), startLine);
    QVERIFY2(!gone.startsWith(QLatin1String("FAILED")), qPrintable(_failure(gone)));
    QVERIFY2(WindowLook::of(_program->pid()).isOverlayMode(), qPrintable(_failure(QStringLiteral("still overlay"))));

    // Ctrl+Esc, pressed while the other window has the focus.
    QVERIFY(pressKeys(QStringLiteral("ctrl+Escape")));
    QVERIFY2(_waitForLook(&WindowLook::isChatMode), qPrintable(_failure(QStringLiteral("chat mode after Ctrl+Esc"))));

    // Activating the overlay window after the focus went elsewhere.
    QVERIFY2(_enterOverlayAndBegin(&problem), qPrintable(_failure(problem)));
    QVERIFY2(ProgramRun::waitUntil([&] { return _activeWindow() == _otherWindow; }, 5000),
             qPrintable(_failure(QStringLiteral("active window: ") + _activeWindow())));
    const WindowLook overlay = WindowLook::of(_program->pid());
    QVERIFY2(overlay.isOverlayMode(), qPrintable(_failure(QStringLiteral("overlay before activation"))));
    QVERIFY(xdotool({QStringLiteral("windowactivate"), overlay.windows.first()}));
    QVERIFY2(_waitForLook(&WindowLook::isChatMode), qPrintable(_failure(QStringLiteral("chat mode after activation"))));
}

void TestModesProgramDesktop::ctrlSpaceAnalysesTheScreenOnce()
{
    QString problem;
    QVERIFY2(_enterOverlayAndBegin(&problem), qPrintable(_failure(problem)));
    // A slow analysis: the second press comes while the first cycle waits.
    _devhost.addRule({{"path", "/api/analyze"}, {"delayMs", 3000}});
    const qsizetype logStart = _program->logLines().size();

    QVERIFY(pressKeys(QStringLiteral("ctrl+space")));
    // The capture is logged before the picture is sent.
    QVERIFY2(ProgramRun::waitUntil(
                 [&] { return !_program->logLines().mid(logStart).filter(QStringLiteral("png.width = ")).isEmpty(); },
                 10000),
             qPrintable(_failure(QStringLiteral("no capture"))));
    QVERIFY2(ProgramRun::waitUntil([&] { return _analyzeRequests() == 1; }, 10000),
             qPrintable(_failure(QStringLiteral("no analysis request"))));
    QVERIFY(pressKeys(QStringLiteral("ctrl+space")));

    const QSize screen = screenSize();
    const QString answer = QStringLiteral("The screenshot is %1x%2 pixels").arg(screen.width()).arg(screen.height());
    const QString shown = _accessible(QStringLiteral("shown"), answer);
    QVERIFY2(!shown.startsWith(QLatin1String("FAILED")), qPrintable(_failure(shown)));
    // Dropped, not queued: no second cycle follows the first. A queued one
    // would start as the first ends, before the program takes the next
    // key; it shows the spinner until it has captured and asked.
    QVERIFY(pressKeys(QStringLiteral("ctrl+bracketright")));
    const QString stepped = _waitForDescription(QStringLiteral("Font size 24, contrast 1"));
    QVERIFY2(stepped == QStringLiteral("Font size 24, contrast 1"), qPrintable(_failure(stepped)));
    const QString idle = _accessible(QStringLiteral("gone"), QStringLiteral("Analysing the screen"));
    QVERIFY2(!idle.startsWith(QLatin1String("FAILED")), qPrintable(_failure(idle)));
    QCOMPARE(_analyzeRequests(), 1);
    QCOMPARE(_capturesSince(logStart), 1);

    // The picture sent is the screen, and the debug copy holds its bytes.
    const DevhostProcess::json request = _devhost.lastRequest(QStringLiteral("/api/analyze"));
    QByteArray contentType;
    for (const auto &header : request["headers"]) {
        if (QString::fromStdString(header[0].get<std::string>()).compare(QLatin1String("content-type"),
                                                                          Qt::CaseInsensitive) == 0) {
            contentType = QByteArray::fromStdString(header[1].get<std::string>());
        }
    }
    const QByteArray body = QByteArray::fromBase64(QByteArray::fromStdString(request["body"].get<std::string>()));
    const QByteArray png = multipartField(contentType, body, "image_data");
    QVERIFY2(png.startsWith("\x89PNG"), contentType.constData());
    QCOMPARE(QImage::fromData(png, "PNG").size(), screen);
    QFile debugCopy(_program->temporaryFolder() + QStringLiteral("/screen_grabber.png"));
    QVERIFY(debugCopy.open(QIODevice::ReadOnly));
    QVERIFY(debugCopy.readAll() == png);

    // The guard is down again: the next press is a new cycle.
    QVERIFY(pressKeys(QStringLiteral("ctrl+space")));
    QVERIFY2(ProgramRun::waitUntil([&] { return _analyzeRequests() == 2; }, 10000),
             qPrintable(_failure(QStringLiteral("no second cycle"))));
}

void TestModesProgramDesktop::stepKeysStayWithinTheirLimits_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("presses");
    QTest::addColumn<QString>("description");
    // A key of the other value, pressed after them, and the description
    // it leads to.
    QTest::addColumn<QString>("otherKey");
    QTest::addColumn<QString>("afterOtherKey");

    // From font size 24 and contrast 0 on each entry.
    QTest::newRow("font size down to its floor")
        << QStringLiteral("ctrl+minus") << 3 << QStringLiteral("Font size 14, contrast 0")
        << QStringLiteral("ctrl+bracketright") << QStringLiteral("Font size 14, contrast 1");
    QTest::newRow("font size up to its ceiling")
        << QStringLiteral("ctrl+equal") << 16 << QStringLiteral("Font size 99, contrast 0")
        << QStringLiteral("ctrl+bracketright") << QStringLiteral("Font size 99, contrast 1");
    QTest::newRow("Ctrl+Plus raises the font size")
        << QStringLiteral("ctrl+plus") << 1 << QStringLiteral("Font size 29, contrast 0")
        << QStringLiteral("ctrl+bracketright") << QStringLiteral("Font size 29, contrast 1");
    QTest::newRow("contrast stays at zero")
        << QStringLiteral("ctrl+bracketleft") << 2 << QStringLiteral("Font size 24, contrast 0")
        << QStringLiteral("ctrl+minus") << QStringLiteral("Font size 19, contrast 0");
    QTest::newRow("contrast up to its ceiling")
        << QStringLiteral("ctrl+bracketright") << 12 << QStringLiteral("Font size 24, contrast 10")
        << QStringLiteral("ctrl+minus") << QStringLiteral("Font size 19, contrast 10");
}

void TestModesProgramDesktop::stepKeysStayWithinTheirLimits()
{
    QFETCH(QString, keys);
    QFETCH(int, presses);
    QFETCH(QString, description);
    QFETCH(QString, otherKey);
    QFETCH(QString, afterOtherKey);

    QString problem;
    QVERIFY2(_enterOverlayAndBegin(&problem), qPrintable(_failure(problem)));
    QVERIFY(pressKeys(keys, presses));
    const QString read = _waitForDescription(description);
    QVERIFY2(read == description, qPrintable(_failure(QStringLiteral("description: ") + read)));
    // No step is still on its way to go past the limit: the program takes
    // the keys in turn, and the other value's key, pressed last, changed
    // only its own value.
    QVERIFY(pressKeys(otherKey));
    const QString after = _waitForDescription(afterOtherKey);
    QVERIFY2(after == afterOtherKey, qPrintable(_failure(QStringLiteral("description: ") + after)));
}

void TestModesProgramDesktop::leavingTheOverlayReleasesItsHotKeys()
{
    QString problem;
    QVERIFY2(_enterOverlayAndBegin(&problem), qPrintable(_failure(problem)));
    QVERIFY(pressKeys(QStringLiteral("ctrl+Escape")));
    QVERIFY2(_waitForLook(&WindowLook::isChatMode), qPrintable(_failure(QStringLiteral("chat mode"))));

    // Ctrl+Space in chat mode captures nothing.
    const qsizetype logStart = _program->logLines().size();
    QVERIFY(pressKeys(QStringLiteral("ctrl+space")));

    // Another program can take every one of the overlay's eight keys.
    {
        GrabHolder holder;
        QCOMPARE(holder.start({{0xffbe, controlMask},
                               {keysymSpace, controlMask},
                               {0xffc9, controlMask},
                               {0x2d, controlMask},
                               {0x3d, controlMask | shiftMask},
                               {0x3d, controlMask},
                               {0x5b, controlMask},
                               {keysymBracketRight, controlMask}}),
                 QStringLiteral("grabbed"));
    }

    // Back in overlay mode, Ctrl+Space captures once: that capture is the
    // first since the press in chat mode, which the program took before it.
    QVERIFY2(_enterOverlayAndBegin(&problem), qPrintable(_failure(problem)));
    QVERIFY(pressKeys(QStringLiteral("ctrl+space")));
    QVERIFY2(ProgramRun::waitUntil([&] { return _analyzeRequests() >= 1; }, 10000),
             qPrintable(_failure(QStringLiteral("no capture in overlay mode"))));
    const QString idle = _accessible(QStringLiteral("gone"), QStringLiteral("Analysing the screen"));
    QVERIFY2(!idle.startsWith(QLatin1String("FAILED")), qPrintable(_failure(idle)));
    QCOMPARE(_analyzeRequests(), 1);
    QCOMPARE(_capturesSince(logStart), 1);
}

void TestModesProgramDesktop::takenHotKeyIsNamedAndTheOthersWork()
{
    GrabHolder holder;
    QCOMPARE(holder.start({{keysymSpace, controlMask}}), QStringLiteral("grabbed"));
    const qsizetype logStart = _program->logLines().size();

    const QString pressed = _accessible(QStringLiteral("press"), QStringLiteral("Enter overlay"));
    QVERIFY2(!pressed.startsWith(QLatin1String("FAILED")), qPrintable(_failure(pressed)));
    const QString hint = _accessible(QStringLiteral("shown"), QStringLiteral("Ctrl+Space is taken by another program"));
    QVERIFY2(!hint.startsWith(QLatin1String("FAILED")), qPrintable(_failure(hint)));
    const QStringList warnings = _program->logLines().mid(logStart).filter(QStringLiteral("WARNING: Hotkey "));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(QStringLiteral("WARNING: Hotkey Ctrl+Space is not available: ")),
             qPrintable(warnings.first()));

    // The other keys work.
    QVERIFY(pressKeys(QStringLiteral("ctrl+bracketright"), 2));
    QString read;
    QVERIFY2(ProgramRun::waitUntil(
                 [&] {
                     read = _accessible(QStringLiteral("description"), overlayName).trimmed();
                     return read == QStringLiteral("Font size 24, contrast 2");
                 },
                 10000),
             qPrintable(_failure(QStringLiteral("description: ") + read)));
    QVERIFY(pressKeys(QStringLiteral("ctrl+Escape")));
    QVERIFY2(_waitForLook(&WindowLook::isChatMode), qPrintable(_failure(QStringLiteral("chat mode"))));
}

int main(int argc, char **argv)
{
    if (const std::optional<int> held = desktop::holdGrabsIfAsked(argc, argv)) {
        return *held;
    }
    QApplication app(argc, argv);
    TestModesProgramDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_modes_program_desktop.moc"
