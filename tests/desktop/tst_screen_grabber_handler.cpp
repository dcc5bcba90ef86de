#include "host/channels/messenger.h"
#include "host/channels/screen_grabber_handler.h"
#include "screen_grabber/method_channel_screen_grabber.h"
#include "screen_grabber/screen_grabber.h"
#include "support/task_runner.h"

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

// The real "screen_grabber" handler on the Xvfb screen (1920x1080), called
// through the client the overlay uses.
class TestScreenGrabberHandler : public QObject
{
    Q_OBJECT

    Messenger _messenger;

    TaskOutcome<std::optional<GrabbedPng>> grab()
    {
        return runTask(ScreenGrabber().grabScreen());
    }

private Q_SLOTS:
    void initTestCase()
    {
        registerScreenGrabberHandler(_messenger);
        Facility<ScreenGrabberPlatform>::set(std::make_shared<MethodChannelScreenGrabber>(&_messenger));
        QVERIFY(QGuiApplication::primaryScreen() != nullptr);
    }

    void capturesThePrimaryScreenWithoutAWindow()
    {
        const auto outcome = grab();
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(outcome.value->has_value());
        const GrabbedPng &png = **outcome.value;
        QCOMPARE(png.width, qint64(1920));
        QCOMPARE(png.height, qint64(1080));
        QVERIFY(png.pngBytes.startsWith("\x89PNG\r\n\x1a\n"));
        const QImage decoded = QImage::fromData(png.pngBytes, "PNG");
        QCOMPARE(decoded.size(), QSize(1920, 1080));
    }

    void capturesWhatIsOnTheScreen()
    {
        QWidget window;
        window.setWindowFlag(Qt::FramelessWindowHint);
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, QColor(12, 200, 34));
        window.setPalette(palette);
        window.setGeometry(300, 200, 400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Exposed is not yet drawn: wait until the screen shows the window.
        const QPoint centre = window.geometry().center();
        QTRY_COMPARE(
            QGuiApplication::primaryScreen()->grabWindow(0, centre.x(), centre.y(), 1, 1).toImage().pixelColor(0, 0),
            QColor(12, 200, 34));

        const auto outcome = grab();
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(outcome.value->has_value());
        const QImage decoded = QImage::fromData((*outcome.value)->pngBytes, "PNG");
        QCOMPARE(decoded.size(), QSize(1920, 1080));
        QCOMPARE(decoded.pixelColor(centre), QColor(12, 200, 34));
    }

    void otherMethodsAreNotImplemented()
    {
        MethodChannel channel("screen_grabber", &_messenger);
        const auto outcome = runTask(channel.invokeMethod("grabWindow"));
        QCOMPARE(outcome.error.value_or("<no error>"),
                 QStringLiteral("No implementation found for method grabWindow on channel screen_grabber"));
    }
};

QTEST_MAIN(TestScreenGrabberHandler)
#include "tst_screen_grabber_handler.moc"
