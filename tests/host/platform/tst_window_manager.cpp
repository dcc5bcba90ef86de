#include "host/platform/display_service.h"
#include "host/platform/window_manager.h"
#include "support/posted_events.h"
#include "support/task_runner.h"

#include <QtTest>

namespace {

// Two displays side by side; the pointer is wherever the test puts it.
class FakeDisplayService final : public DisplayService
{
public:
    DisplayInfo primaryDisplay() const override { return displays().at(1); }

    QList<DisplayInfo> displays() const override
    {
        DisplayInfo left;
        left.id = 0;
        left.name = QStringLiteral("left");
        left.geometry = QRect(0, 0, 1920, 1080);
        left.size = QSizeF(1920, 1080);
        left.visiblePosition = QPointF(0, 0);
        left.visibleSize = QSizeF(1920, 1040);
        DisplayInfo right;
        right.id = 1;
        right.name = QStringLiteral("right");
        right.geometry = QRect(1920, 0, 1280, 1024);
        right.size = QSizeF(1280, 1024);
        right.visiblePosition = QPointF(1920, 24);
        right.visibleSize = QSizeF(1280, 1000);
        right.scaleFactor = 1.5;
        return {left, right};
    }

    QPoint cursorPosition() const override { return pointer; }

    QPoint pointer;
};

} // namespace

class TestWindowManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void centresOnTheDisplayUnderThePointer_data();
    void centresOnTheDisplayUnderThePointer();
    void describesDisplays();
    void firstFrameFollowsTheFirstShow();

private:
    FakeDisplayService *_displays = nullptr;
};

void TestWindowManager::initTestCase()
{
    _displays = Facility<DisplayService>::install<FakeDisplayService>();
    QVERIFY(runTask(windowManager.ensureInitialized()).ok());
    QVERIFY(windowManager.window());
    QVERIFY(!windowManager.window()->isVisible());
}

void TestWindowManager::centresOnTheDisplayUnderThePointer_data()
{
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QPoint>("topLeft");

    // Centred in the visible area, not the whole display.
    QTest::newRow("pointer on the left display") << QPoint(100, 100) << QPoint((1920 - 800) / 2, (1040 - 600) / 2);
    QTest::newRow("pointer on the right display")
        << QPoint(2000, 500) << QPoint(1920 + (1280 - 800) / 2, 24 + (1000 - 600) / 2);
    QTest::newRow("pointer outside every display: the primary one")
        << QPoint(-500, 5000) << QPoint(1920 + (1280 - 800) / 2, 24 + (1000 - 600) / 2);
}

void TestWindowManager::centresOnTheDisplayUnderThePointer()
{
    QFETCH(QPoint, pointer);
    QFETCH(QPoint, topLeft);
    _displays->pointer = pointer;
    windowManager.setSize(QSize(800, 600));
    windowManager.center();
    QCOMPARE(windowManager.window()->pos(), topLeft);
    QCOMPARE(windowManager.size(), QSize(800, 600));
}

void TestWindowManager::describesDisplays()
{
    QCOMPARE(_displays->displays().at(1).description(),
             QStringLiteral("{id: 1, name: right, size: {width: 1280.0, height: 1024.0}, visiblePosition: "
                            "{dx: 1920.0, dy: 24.0}, visibleSize: {width: 1280.0, height: 1000.0}, scaleFactor: 1.5}"));
}

// Work held back for the first frame waits for the window to be shown
// and exposed, then is told once.
void TestWindowManager::firstFrameFollowsTheFirstShow()
{
    FirstFrameWatcher *frame = windowManager.firstFrame();
    QVERIFY(frame);
    QSignalSpy shown(frame, &FirstFrameWatcher::shown);
    QVERIFY(postedEventsHandled());
    QVERIFY(!frame->hasShown());
    QCOMPARE(shown.size(), 0);

    QVERIFY(runTask(windowManager.show()).ok());
    QVERIFY(shown.wait());
    QVERIFY(frame->hasShown());
    QVERIFY(windowManager.window()->windowHandle()->isExposed());

    windowManager.window()->hide();
    QVERIFY(runTask(windowManager.show()).ok());
    QVERIFY(postedEventsHandled());
    QCOMPARE(shown.size(), 1);
}

QTEST_MAIN(TestWindowManager)
#include "tst_window_manager.moc"
