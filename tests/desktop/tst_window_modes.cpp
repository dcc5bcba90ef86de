// The window-mode operations on a real X server with a real window manager
// (openbox), seen from outside with xprop, xwininfo and xdotool: a framed,
// clickable 800x600 window; after the overlay operations an undecorated,
// always-on-top window covering the screen that lets clicks through to the
// window below; after the chat operations the framed 800x600 window again,
// with its content. Through all of it the program has exactly one
// top-level window, and it is the same X window.

#include "host/platform/display_service.h"
#include "host/platform/window_manager.h"
#include "support/desktop_session.h"
#include "support/task_runner.h"

#include <QApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest>

namespace {

const QColor contentColor(200, 30, 40);

using desktop::run;

QString windowId()
{
    return QString::number(windowManager.window()->windowHandle()->winId());
}

// The frame the window manager drew around the window: left, right, top,
// bottom; all 0 for an undecorated window.
QList<int> frameExtents()
{
    const QString text = run(QStringLiteral("xprop"), {QStringLiteral("-id"), windowId(), QStringLiteral("_NET_FRAME_EXTENTS")});
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(text);
    if (!match.hasMatch()) {
        return {};
    }
    return {match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(), match.captured(4).toInt()};
}

QStringList netWmState()
{
    const QString text = run(QStringLiteral("xprop"), {QStringLiteral("-id"), windowId(), QStringLiteral("_NET_WM_STATE")});
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    if (equals < 0) {
        return {};
    }
    QStringList states = text.mid(equals + 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (QString &state : states) {
        state = state.trimmed();
    }
    return states;
}

// The client window's place and size on the screen, as xwininfo reports it.
QRect geometryOnScreen()
{
    const QString text = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), windowId()});
    auto number = [&](const QString &label) {
        const QRegularExpressionMatch match =
            QRegularExpression(QRegularExpression::escape(label) + QStringLiteral(":\\s+(-?\\d+)")).match(text);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return QRect(number(QStringLiteral("Absolute upper-left X")), number(QStringLiteral("Absolute upper-left Y")),
                 number(QStringLiteral("Width")), number(QStringLiteral("Height")));
}

// The program's top-level windows that are mapped, as the X server sees them.
QStringList mappedWindowsOfProgram()
{
    const QString text = run(QStringLiteral("xdotool"),
                             {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--pid"), QString::number(QCoreApplication::applicationPid()),
                              QStringLiteral("--name"), QStringLiteral(".*")});
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QColor screenPixel(QPoint point)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, point.x(), point.y(), 1, 1).toImage().pixelColor(0, 0);
}

// The page: a plain coloured widget that counts the mouse presses it gets.
class Content final : public QWidget
{
public:
    Content()
    {
        setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, contentColor);
        setPalette(palette);
    }

    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

} // namespace

class TestWindowModes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void chatModeIsFramedAndTakesClicks();
    void overlayModeCoversTheScreenOnTopAndLetsClicksThrough();
    void focusBringsTheOverlayBack();
    void chatModeComesBackFramedWithItsContent();

private:
    // The operations of each mode, in the order the main page runs them.
    static QCoro::Task<> enterOverlay();
    static QCoro::Task<> enterChat(QColor windowColor);

    void clickAt(QPoint point);
    // The clicks the window below has reported so far.
    int clicksBelow();
    // The clicks the window below has reported at that point of the screen.
    int clicksBelowAt(QPoint point);
    // Clicks the window below where the program's window is not, waits
    // until the window below reports that click and gives the program's
    // window the focus back. The window below reports the clicks in the
    // order it got them: an earlier click that reached it is reported by
    // then.
    void clickBelowBeside();
    void verifyOneTopLevelWindow();

    QProcess _below;
    QByteArray _belowOutput;
    Content *_content = nullptr;
    QString _firstWindowId;
    QPoint _clickPoint;
};

QCoro::Task<> TestWindowModes::enterOverlay()
{
    WindowOperations &window = windowManager;
    co_await window.setAsFrameless();
    co_await window.setHasShadow(false);
    co_await window.setBackgroundColor(QColor(0, 0, 0, 0));
    co_await window.setIgnoreMouseEvents(true, false);
    co_await window.setAlwaysOnTop(true);
    co_await window.maximize();
}

QCoro::Task<> TestWindowModes::enterChat(QColor windowColor)
{
    WindowOperations &window = windowManager;
    co_await window.setTitleBarStyle(WindowOperations::TitleBarStyle::Normal, false);
    co_await window.setHasShadow(true);
    co_await window.setBackgroundColor(windowColor);
    co_await window.setIgnoreMouseEvents(false, false);
    co_await window.setAlwaysOnTop(false);
    co_await window.unmaximize();
}

void TestWindowModes::clickAt(QPoint point)
{
    int exitCode = -1;
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()), QStringLiteral("click"),
         QStringLiteral("1")},
        &exitCode);
    QCOMPARE(exitCode, 0);
}

int TestWindowModes::clicksBelow()
{
    _belowOutput += _below.readAllStandardOutput();
    return int(_belowOutput.count("ButtonPress event"));
}

int TestWindowModes::clicksBelowAt(QPoint point)
{
    clicksBelow();
    // xev prints one paragraph per event; the press's names the point as
    // "root:(x,y)".
    const QString where = QStringLiteral("root:(%1,%2)").arg(point.x()).arg(point.y());
    int clicks = 0;
    for (const QString &event : QString::fromLocal8Bit(_belowOutput).split(QStringLiteral("\n\n"))) {
        clicks += event.trimmed().startsWith(QLatin1String("ButtonPress event")) && event.contains(where) ? 1 : 0;
    }
    return clicks;
}

void TestWindowModes::clickBelowBeside()
{
    // Left of the centred 800x600 window, below the window manager's frame.
    const QPoint beside(100, 900);
    const int before = clicksBelowAt(beside);
    clickAt(beside);
    QTRY_COMPARE(clicksBelowAt(beside), before + 1);
    QVERIFY(runTask(windowManager.focus()).ok());
    QTRY_VERIFY(windowManager.window()->isActiveWindow());
}

void TestWindowModes::verifyOneTopLevelWindow()
{
    QCOMPARE(mappedWindowsOfProgram(), QStringList{_firstWindowId});
    int visibleTopLevels = 0;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        visibleTopLevels += widget->isVisible() ? 1 : 0;
    }
    QCOMPARE(visibleTopLevels, 1);
}

void TestWindowModes::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    Facility<DisplayService>::install<ScreenDisplayService>();

    // Another program's window under everything, reporting the clicks it gets.
    // Line-buffered, so each event is seen when it happens.
    _below.start(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("xev"), QStringLiteral("-geometry"),
                                            QStringLiteral("1920x1080+0+0"), QStringLiteral("-event"),
                                            QStringLiteral("button")});
    QVERIFY(_below.waitForStarted());
    QTRY_VERIFY(!run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("Event Tester")})
                     .isEmpty());

    QVERIFY(runTask(windowManager.ensureInitialized()).ok());
    _content = new Content;
    windowManager.setContent(_content);
    // Prepared the way start-up does it, before the first show.
    QVERIFY(runTask(windowManager.setTitleBarStyle(WindowOperations::TitleBarStyle::Normal, false)).ok());
    windowManager.setSize(QSize(800, 600));
    windowManager.center();
    QVERIFY(runTask(windowManager.setBackgroundColor(Qt::transparent)).ok());
    windowManager.setTitle(QStringLiteral("Window modes"));
    QVERIFY(runTask(windowManager.show()).ok());
    QVERIFY(runTask(windowManager.focus()).ok());
    QVERIFY(QTest::qWaitForWindowExposed(windowManager.window()));
    QTRY_VERIFY(windowManager.window()->isActiveWindow());
    _firstWindowId = windowId();
    QTRY_COMPARE(mappedWindowsOfProgram(), QStringList{_firstWindowId});
}

void TestWindowModes::cleanupTestCase()
{
    _below.kill();
    _below.waitForFinished();
}

void TestWindowModes::chatModeIsFramedAndTakesClicks()
{
    QVERIFY(runTask(enterChat(QColor(30, 60, 120))).ok());
    QTRY_VERIFY(frameExtents().value(2) > 0);
    QVERIFY(!netWmState().contains(QStringLiteral("_NET_WM_STATE_ABOVE")));
    QTRY_COMPARE(geometryOnScreen().size(), QSize(800, 600));

    // A click on the window reaches the page, not the window below.
    _clickPoint = geometryOnScreen().center();
    clickAt(_clickPoint);
    QTRY_COMPARE(_content->presses, 1);
    clickBelowBeside();
    QCOMPARE(clicksBelow(), 1);
    verifyOneTopLevelWindow();
}

void TestWindowModes::overlayModeCoversTheScreenOnTopAndLetsClicksThrough()
{
    QSignalSpy blurred(&windowManager, &WindowManager::blurred);
    QVERIFY(runTask(enterOverlay()).ok());

    QTRY_COMPARE(frameExtents(), (QList<int>{0, 0, 0, 0}));
    QTRY_VERIFY(netWmState().contains(QStringLiteral("_NET_WM_STATE_ABOVE")));
    QVERIFY(netWmState().contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_VERT")));
    QVERIFY(netWmState().contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_HORZ")));
    QTRY_COMPARE(geometryOnScreen(), QRect(0, 0, 1920, 1080));
    QVERIFY(windowManager.window()->isVisible());
    verifyOneTopLevelWindow();

    // The same click now lands on the window below, which takes the focus.
    clickAt(_clickPoint);
    QTRY_COMPARE(clicksBelow(), 2);
    QCOMPARE(_content->presses, 1);
    QTRY_VERIFY(!blurred.isEmpty());
    QVERIFY(!windowManager.window()->isActiveWindow());
}

void TestWindowModes::focusBringsTheOverlayBack()
{
    QSignalSpy focused(&windowManager, &WindowManager::focused);
    QVERIFY(runTask(windowManager.setAlwaysOnTop(true)).ok());
    QVERIFY(runTask(windowManager.focus()).ok());
    QTRY_VERIFY(!focused.isEmpty());
    QVERIFY(windowManager.window()->isActiveWindow());
}

void TestWindowModes::chatModeComesBackFramedWithItsContent()
{
    QVERIFY(runTask(enterChat(QColor(30, 60, 120))).ok());

    QTRY_VERIFY(frameExtents().value(2) > 0);
    QTRY_VERIFY(!netWmState().contains(QStringLiteral("_NET_WM_STATE_ABOVE")));
    QVERIFY(!netWmState().contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_VERT")));
    QTRY_COMPARE(geometryOnScreen().size(), QSize(800, 600));
    verifyOneTopLevelWindow();

    // Shown with its content, and taking clicks again.
    const QRect onScreen = geometryOnScreen();
    QTRY_COMPARE(screenPixel(onScreen.center()), contentColor);
    clickAt(onScreen.center());
    QTRY_COMPARE(_content->presses, 2);
    clickBelowBeside();
    QCOMPARE(clicksBelow(), 3);
}

QTEST_MAIN(TestWindowModes)
#include "tst_window_modes.moc"
