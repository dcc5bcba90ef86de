#include "app/components/overlay.h"
#include "app/components/overlay_answer.h"
#include "support/overlay_fakes.h"
#include "app/components/overlay_help_card.h"
#include "app/components/overlay_minimap.h"
#include "app/components/overlay_rules.h"
#include "app/components/overlay_spinner.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/environment.h"
#include "host/channels/messenger.h"
#include "host/channels/screen_grabber_handler.h"
#include "host/network/http_session.h"
#include "host/platform/preference_store.h"
#include "host/platform/secure_store.h"
#include "screen_grabber/method_channel_screen_grabber.h"
#include "support/api_service_test_access.h"
#include "support/devhost_process.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/posted_events.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>

using json = nlohmann::ordered_json;

// The real capture channel forwards a given number of captures, then
// reports that nothing was captured (as with no display).
class CountedScreenGrabber final : public ScreenGrabberPlatform
{
public:
    explicit CountedScreenGrabber(int captures) : _left(captures) {}

    QCoro::Task<codec::Value> grabScreen() override
    {
        if (_left <= 0) {
            co_return codec::Value();
        }
        --_left;
        auto grab = _channel.grabScreen();
        co_return co_await std::move(grab);
    }

private:
    int _left;
    MethodChannelScreenGrabber _channel;
};

// The overlay page on a real X screen (1920x1080), capturing through the
// real "screen_grabber" handler and sending to devhost over TLS. Keys are
// pressed through a scripted hotkey service.
//
// With VARNU_DESKTOP_SCREENSHOTS naming a folder, the screen with the
// answer shown is saved there as overlay-answer.png, for a person to look at.
class TestOverlayDesktop : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    DevhostProcess _devhost;
    std::unique_ptr<FakeHotKeyService> _hotkeys;
    std::unique_ptr<QWidget> _window;
    OverlayView *_view = nullptr;

    // A window shaped as in overlay mode: frameless, transparent, on top,
    // click-through and maximised, with the overlay page in it.
    void openOverlay(const QString &displayState = QStringLiteral("none"))
    {
        _hotkeys = std::make_unique<FakeHotKeyService>();
        _window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                         Qt::WindowTransparentForInput);
        _window->setAttribute(Qt::WA_TranslucentBackground);
        auto *layout = new QVBoxLayout(_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        _view = new OverlayView(appSettings, *_hotkeys, OverlayView::serviceAnalyzeImage(apiService),
                                QStringLiteral("What is on the screen?"), displayState);
        layout->addWidget(_view);
        _window->setGeometry(QGuiApplication::primaryScreen()->geometry());
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
    }

    void saveScreenshot(const QString &name)
    {
        const QByteArray folder = qgetenv("VARNU_DESKTOP_SCREENSHOTS");
        if (!folder.isEmpty()) {
            // Painted and sent to the X server now, before the grab asks
            // it for the screen over the same connection.
            _window->repaint();
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name);
        }
    }

    // The names of the objects AT-SPI shows as showing, read by a screen
    // reader's library (pyatspi) in another process while this one answers.
    QStringList showingAccessibleNames()
    {
        QProcess reader;
        reader.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/accessible_names.py"),
                      QString::number(QCoreApplication::applicationPid())});
        // Waits with the event loop running: this process must answer.
        if (!QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 20000)) {
            reader.kill();
            reader.waitForFinished(2000);
        }
        QStringList names;
        const QStringList lines = QString::fromUtf8(reader.readAllStandardOutput()).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            const QStringList fields = line.trimmed().split(QLatin1Char('|'));
            if (fields.size() >= 3 && fields[1] == QLatin1String("showing")) {
                names << fields.mid(2).join(QLatin1Char('|')).replace(QLatin1String("\\n"), QLatin1String("\n"));
            }
        }
        if (names.isEmpty()) {
            qWarning().noquote() << reader.readAllStandardError();
        }
        return names;
    }

    // The pixels of exactly that colour.
    static qsizetype countColor(const QImage &image, const QColor &color)
    {
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        const QRgb wanted = color.rgb();
        qsizetype count = 0;
        for (int y = 0; y < rgb.height(); ++y) {
            const QRgb *row = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
            for (int x = 0; x < rgb.width(); ++x) {
                count += row[x] == wanted;
            }
        }
        return count;
    }

    // The file part "image_data" of the last analysis request.
    QByteArray uploadedPicture()
    {
        const json request = _devhost.lastRequest(QStringLiteral("/api/analyze"));
        const QByteArray body = QByteArray::fromBase64(QByteArray::fromStdString(request["body"].get<std::string>()));
        const qsizetype name = body.indexOf("name=\"image_data\"");
        const qsizetype start = body.indexOf("\r\n\r\n", name) + 4;
        const qsizetype end = body.lastIndexOf("\r\n--");
        return name < 0 || start < 4 || end < start ? QByteArray() : body.mid(start, end - start);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        Facility<SecureStore>::install<FakeSecureStore>();
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(installTestFolders(_root.path()));
        registerScreenGrabberHandler(Messenger::instance());

        _devhost.start(_root.path() + QStringLiteral("/devhost-state"));
        qputenv(HttpSession::extraCaVariable, _devhost.caPath().toUtf8());
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), _devhost.host()}});
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(idToken, refreshToken)).ok());
    }

    void init()
    {
        _devhost.reset();
        appSettings.setIsAutoSnapping(false);
        ScreenGrabberPlatform::setInstance(std::make_shared<MethodChannelScreenGrabber>());
        QFile::remove(OverlayView::debugCopyPath());
    }

    void cleanup()
    {
        _window.reset();
        _view = nullptr;
    }

    void ctrlSpaceAnalysesTheScreen()
    {
        openOverlay();
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QTRY_VERIFY_WITH_TIMEOUT(!_view->analysis().isEmpty(), 15000);
        QTRY_VERIFY(!_view->isBusy());

        QCOMPARE(_devhost.requestsFor("/api/analyze").size(), 1u);
        const QByteArray picture = uploadedPicture();
        const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
        QCOMPARE(QImage::fromData(picture, "PNG").size(), screen);
        QFile copy(OverlayView::debugCopyPath());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == picture);
        QVERIFY2(_view->analysis().contains(QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height())),
                 qPrintable(_view->analysis()));

        auto *answer = _view->findChild<OverlayAnswer *>();
        QVERIFY(answer->isVisible());
        QCOMPARE(answer->text(), _view->analysis());
        QVERIFY(_view->findChild<OverlayMinimap *>()->isVisible());

        if (qEnvironmentVariableIsSet("VARNU_DESKTOP_SCREENSHOTS")) {
            // The answer without the hint over it.
            _view->setDurations({1ms});
            QTRY_VERIFY(!_view->hudMessage());
            _hotkeys->press(QStringLiteral("Ctrl+BracketRight"));
            _hotkeys->press(QStringLiteral("Ctrl+BracketRight"));
            _hotkeys->press(QStringLiteral("Ctrl+BracketRight"));
            saveScreenshot(QStringLiteral("overlay-answer.png"));
        }
    }

    // Nothing keeps the window out of captures here, so the overlay leaves
    // its own drawing out of the picture itself: the second capture, taken
    // while the first answer, its minimap and the hint are on screen,
    // holds only what lies below (one plain colour: a window of it under
    // the overlay, or black where no compositor blends the transparent
    // overlay in). The answer is back on screen right after.
    void secondCaptureHoldsNoneOfTheOverlay()
    {
        QWidget below(nullptr, Qt::Window | Qt::FramelessWindowHint);
        below.setAutoFillBackground(true);
        QPalette palette = below.palette();
        palette.setColor(QPalette::Window, QColor(0x1b, 0x5e, 0x20));
        below.setPalette(palette);
        below.setGeometry(QGuiApplication::primaryScreen()->geometry());
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below));

        openOverlay();
        _view->setDurations({std::chrono::minutes(1)});
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QTRY_VERIFY_WITH_TIMEOUT(!_view->analysis().isEmpty(), 15000);
        QTRY_VERIFY(!_view->isTakingScreenshot());
        QVERIFY(_view->hudMessage());
        QVERIFY(_view->findChild<OverlayMinimap *>()->isVisible());
        // What the overlay draws reaches the screen: the answer's orange.
        _window->repaint();
        const QColor answerColor = OverlayAnswer::color;
        QVERIFY(countColor(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), answerColor) > 0);

        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QTRY_COMPARE_WITH_TIMEOUT(_devhost.requestsFor("/api/analyze").size(), 2u, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!_view->isTakingScreenshot(), 15000);
        const QImage picture = QImage::fromData(uploadedPicture(), "PNG").convertToFormat(QImage::Format_RGB32);
        QCOMPARE(picture.size(), QGuiApplication::primaryScreen()->geometry().size());
        const qsizetype orange = countColor(picture, answerColor);
        const QRgb plain = picture.pixel(0, 0);
        qsizetype other = 0;
        for (int y = 0; y < picture.height(); ++y) {
            const QRgb *row = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
            for (int x = 0; x < picture.width(); ++x) {
                other += row[x] != plain;
            }
        }
        QVERIFY2(orange == 0 && other == 0,
                 qPrintable(QStringLiteral("%1 pixels of the answer's colour, %2 not the plain colour #%3")
                                .arg(orange)
                                .arg(other)
                                .arg(plain & 0xFFFFFF, 6, 16, QLatin1Char('0'))));
        QCOMPARE(uploadedPicture(), [] {
            QFile copy(OverlayView::debugCopyPath());
            return copy.open(QIODevice::ReadOnly) ? copy.readAll() : QByteArray();
        }());

        // Drawn again at once.
        QVERIFY(!_view->isVeiledForCapture());
        QVERIFY(_view->findChild<OverlayAnswer *>()->isVisible());
        QVERIFY(_view->findChild<OverlayMinimap *>()->isVisible());
        _window->repaint();
        QVERIFY(countColor(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), answerColor) > 0);
    }

    void startScreenShowsTheHelpCardAndTheSpinnerRuns()
    {
        _devhost.addRule({{"path", "/api/analyze"}, {"delayMs", 1500}});
        openOverlay(QStringLiteral("full"));
        auto *help = _view->findChild<OverlayHelpCard *>();
        QVERIFY(help->isVisible());
        QVERIFY(help->text().endsWith(QStringLiteral("\n\nClick anywhere to begin.")));
        QVERIFY(!_view->findChild<OverlayAnswer *>()->isVisible());
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        // While the service works on the picture, the spinner turns.
        QTRY_COMPARE(_devhost.requestsFor("/api/analyze").size(), 1u);
        auto *spinner = _view->findChild<OverlaySpinner *>();
        QVERIFY(spinner->isVisible());
        QVERIFY(spinner->isTurning());
        saveScreenshot(QStringLiteral("overlay-start.png"));
        QTRY_VERIFY_WITH_TIMEOUT(!_view->isBusy(), 15000);
    }

    void textsAreReadableThroughAccessibility()
    {
        openOverlay();
        // The bridge to the accessibility bus comes up shortly after start.
        if (!QTest::qWaitFor([] { return QAccessible::isActive(); }, 2000)) {
            QSKIP("no accessibility bus in this session (at-spi-bus-launcher, QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1)");
        }
        QStringList names = showingAccessibleNames();
        // No plug-in here: nothing keeps the overlay out of captures.
        QVERIFY2(names.contains(
                     QStringLiteral("Ctrl+Esc to exit overlay\nVisible to screen capture and sharing on this system")),
                 qPrintable(names.join(QLatin1Char('/'))));

        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QTRY_VERIFY_WITH_TIMEOUT(!_view->analysis().isEmpty(), 15000);
        names = showingAccessibleNames();
        QVERIFY2(names.contains(_view->analysis()), qPrintable(names.join(QLatin1Char('/'))));

        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+F1")));
        names = showingAccessibleNames();
        QVERIFY2(names.contains(overlay_rules::helpText()), qPrintable(names.join(QLatin1Char('/'))));
        QVERIFY(!names.contains(_view->analysis())); // hidden under the help card
    }

    void secondPressDuringASlowAnalysisIsDropped()
    {
        _devhost.addRule({{"path", "/api/analyze"}, {"delayMs", 1500}});
        openOverlay();
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        // The second press comes while the service works on the picture.
        QTRY_COMPARE(_devhost.requestsFor("/api/analyze").size(), 1u);
        QVERIFY(_view->isTakingScreenshot());
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QTRY_VERIFY_WITH_TIMEOUT(!_view->isTakingScreenshot(), 15000);
        // A queued press would start its cycle as the first one ends.
        QVERIFY(postedEventsHandled());
        QVERIFY(!_view->isTakingScreenshot());
        QCOMPARE(_devhost.requestsFor("/api/analyze").size(), 1u);
    }

    void autoSnapshotRunsUntilACaptureYieldsNothing()
    {
        ScreenGrabberPlatform::setInstance(std::make_shared<CountedScreenGrabber>(3));
        appSettings.setIsAutoSnapping(true);
        openOverlay();
        QTRY_VERIFY_WITH_TIMEOUT(!_view->isTakingScreenshot() && _view->lastPng(), 30000);
        QVERIFY(postedEventsHandled());
        QVERIFY(!_view->isTakingScreenshot());
        QCOMPARE(_devhost.requestsFor("/api/analyze").size(), 3u);
        QVERIFY(!_view->isBusy());
    }
};

QTEST_MAIN(TestOverlayDesktop)
#include "tst_overlay_desktop.moc"
