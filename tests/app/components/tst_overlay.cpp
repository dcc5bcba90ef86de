#include "app/components/overlay.h"
#include "app/components/overlay_answer.h"
#include "support/overlay_fakes.h"
#include "app/components/overlay_help_card.h"
#include "app/components/overlay_hint.h"
#include "app/components/overlay_minimap.h"
#include "app/components/overlay_rules.h"
#include "app/components/overlay_spinner.h"
#include "app/models/app_settings.h"
#include "host/image/png_encoder.h"
#include "host/platform/preference_store.h"
#include "support/fake_preference_store.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/posted_events.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <optional>

using Step = ScriptedScreenGrabber::Step;
using Answer = ScriptedAnalysis::Answer;

// The overlay page with a scripted hotkey service, capture platform and
// analysis: its start, its keys and limits, its layers and its capture
// loop, read back through its state, its layers and the log.
class TestOverlayView : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    LogTail _log;
    std::unique_ptr<FakeHotKeyService> _hotkeys;
    std::shared_ptr<ScriptedScreenGrabber> _grabber;
    std::shared_ptr<CountingGlassveil> _glassveil;
    std::unique_ptr<ScriptedAnalysis> _analysis;
    QByteArray _png;

    static const QStringList &keyTable()
    {
        static const QStringList keys = {QStringLiteral("Ctrl+F1"),          QStringLiteral("Ctrl+Space"),
                                         QStringLiteral("Ctrl+F12"),         QStringLiteral("Ctrl+Minus"),
                                         QStringLiteral("Ctrl+Shift+Equal"), QStringLiteral("Ctrl+Equal"),
                                         QStringLiteral("Ctrl+BracketLeft"), QStringLiteral("Ctrl+BracketRight")};
        return keys;
    }

    static QString info(const QString &line) { return AppLogger::formatRecord(AppLogger::Level::Info, line); }
    static QString error(const QString &line) { return AppLogger::formatRecord(AppLogger::Level::Error, line); }

    static QByteArray pngOf(int width, int height, QRgb color)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(color);
        return encodePng(image);
    }

    Step capture(qint64 width = 1920, qint64 height = 1080, std::chrono::milliseconds delay = 5ms) const
    {
        return Step{ScriptedScreenGrabber::capture(width, height, _png), std::nullopt, delay};
    }

    std::unique_ptr<OverlayView> makeView(const QString &displayState = QStringLiteral("none"))
    {
        auto view = std::make_unique<OverlayView>(appSettings, *_hotkeys, _analysis->function(),
                                                  QStringLiteral("the prompt"), displayState);
        view->resize(1280, 720);
        view->show();
        return view;
    }

    // Waits until no cycle runs and what the last one posted is handled.
    void settle(OverlayView *view)
    {
        QTRY_VERIFY(!view->isTakingScreenshot());
        QVERIFY(postedEventsHandled());
    }

    static QImage render(OverlayView *view)
    {
        QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(installTestFolders(_root.path()));
        _png = pngOf(64, 36, qRgb(10, 120, 200));
    }

    void init()
    {
        _hotkeys = std::make_unique<FakeHotKeyService>();
        _grabber = std::make_shared<ScriptedScreenGrabber>();
        ScreenGrabberPlatform::setInstance(_grabber);
        _glassveil = std::make_shared<CountingGlassveil>();
        GlassveilPlatform::setInstance(_glassveil);
        _analysis = std::make_unique<ScriptedAnalysis>();
        appSettings.setIsAutoSnapping(false);
        QFile::remove(OverlayView::debugCopyPath());
        _log.mark();
    }

    void startsWithItsInitialState()
    {
        auto view = makeView();
        QCOMPARE(view->analysis(), QString());
        QCOMPARE(view->isBusy(), false);
        QCOMPARE(view->fontSize(), 24);
        QCOMPARE(view->contrast(), 0);
        QCOMPARE(view->helpState(), QStringLiteral("none"));
        // Nothing has been read back yet: visible, until the system says
        // otherwise.
        QCOMPARE(view->hudMessage(),
                 std::optional<QString>(
                     QStringLiteral("Ctrl+Esc to exit overlay\nVisible to screen capture and sharing on this system")));
        QCOMPARE(view->isTakingScreenshot(), false);
        QVERIFY(!view->lastPng());
        QCOMPARE(_glassveil->calls, 1);

        QStringList combinations;
        QSet<QString> identifiers;
        for (const HotKey &hotKey : view->hotKeys()) {
            combinations << hotKey.displayText();
            QCOMPARE(hotKey.scope, HotKeyScope::System);
            QCOMPARE(QUuid::fromString(hotKey.identifier).version(), QUuid::Random);
            identifiers.insert(hotKey.identifier);
        }
        QCOMPARE(combinations, keyTable());
        QCOMPARE(identifiers.size(), 8);
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        QVERIFY(postedEventsHandled());
        // No capture without "Auto snapshot": the first is the one a press
        // starts.
        QCOMPARE(_grabber->calls, 0);
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QCOMPARE(_grabber->calls, 1);
        settle(view.get());
    }

    void autoSnapshotStartsTheFirstCycleAtOnce()
    {
        appSettings.setIsAutoSnapping(true);
        _grabber->steps = {capture()};
        auto view = makeView();
        QCOMPARE(_grabber->calls, 1);
        QVERIFY(!view->isBusy()); // no spinner with "Auto snapshot"
        settle(view.get());
        QVERIFY(_log.text().contains(
            info(QStringLiteral("initState: isAutoSnapping=true, so starting first screenshot."))));
    }

    void effectiveModeTable_data()
    {
        QTest::addColumn<QString>("displayState");
        QTest::addColumn<QString>("helpState");
        QTest::addColumn<QString>("mode");
        QTest::newRow("start screen") << "full" << "none" << "full";
        QTest::newRow("start screen wins over help") << "full" << "keys" << "full";
        QTest::newRow("answer") << "none" << "none" << "none";
        QTest::newRow("help asked for") << "none" << "keys" << "keys";
    }

    void effectiveModeTable()
    {
        QFETCH(QString, displayState);
        QFETCH(QString, helpState);
        QFETCH(QString, mode);
        QCOMPARE(overlay_rules::effectiveMode(displayState, helpState), mode);
    }

    void layersFollowTheMode()
    {
        auto view = makeView(QStringLiteral("full"));
        auto *answer = view->findChild<OverlayAnswer *>();
        auto *help = view->findChild<OverlayHelpCard *>();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        const QString helpText = overlay_rules::helpText();
        QVERIFY(helpText.startsWith(QStringLiteral("Ctrl + F1 to show this help screen\nCtrl + Esc to exit overlay\n")));

        QVERIFY(help->isVisible());
        QVERIFY(!answer->isVisible());
        QCOMPARE(help->text(), helpText + QStringLiteral("\n\nClick anywhere to begin."));

        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+F1"))); // nothing on the start screen
        QCOMPARE(view->helpState(), QStringLiteral("none"));

        view->setDisplayState(QStringLiteral("none")); // the first click elsewhere
        QVERIFY(!help->isVisible());
        QVERIFY(answer->isVisible());

        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+F1")));
        QCOMPARE(view->effectiveMode(), QStringLiteral("keys"));
        QVERIFY(help->isVisible());
        QVERIFY(!answer->isVisible());
        QCOMPARE(help->text(), helpText);

        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+F1")));
        QCOMPARE(view->effectiveMode(), QStringLiteral("none"));
        QVERIFY(!help->isVisible());
        QVERIFY(answer->isVisible());
    }

    void keysMoveWithinLimits_data()
    {
        QTest::addColumn<QString>("combination");
        QTest::addColumn<int>("presses");
        QTest::addColumn<int>("fontSize");
        QTest::addColumn<int>("contrast");
        QTest::newRow("smaller once") << "Ctrl+Minus" << 1 << 19 << 0;
        QTest::newRow("smallest is 14") << "Ctrl+Minus" << 2 << 14 << 0;
        QTest::newRow("not below 14") << "Ctrl+Minus" << 3 << 14 << 0;
        QTest::newRow("larger with plus") << "Ctrl+Shift+Equal" << 1 << 29 << 0;
        QTest::newRow("largest is 99") << "Ctrl+Equal" << 15 << 99 << 0;
        QTest::newRow("not above 99") << "Ctrl+Equal" << 16 << 99 << 0;
        QTest::newRow("plus not above 99") << "Ctrl+Shift+Equal" << 20 << 99 << 0;
        QTest::newRow("contrast not below 0") << "Ctrl+BracketLeft" << 1 << 24 << 0;
        QTest::newRow("contrast up") << "Ctrl+BracketRight" << 3 << 24 << 3;
        QTest::newRow("contrast up to 10") << "Ctrl+BracketRight" << 10 << 24 << 10;
        QTest::newRow("contrast not above 10") << "Ctrl+BracketRight" << 12 << 24 << 10;
    }

    void keysMoveWithinLimits()
    {
        QFETCH(QString, combination);
        QFETCH(int, presses);
        QFETCH(int, fontSize);
        QFETCH(int, contrast);
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        for (int i = 0; i < presses; ++i) {
            QVERIFY(_hotkeys->press(combination));
        }
        QCOMPARE(view->fontSize(), fontSize);
        QCOMPARE(view->contrast(), contrast);
        QCOMPARE(view->findChild<OverlayAnswer *>()->pixelSize(), fontSize);
    }

    void backdropDarkensWithContrast()
    {
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        QCOMPARE(qAlpha(render(view.get()).pixel(5, 5)), 0);
        for (int i = 0; i < 5; ++i) {
            _hotkeys->press(QStringLiteral("Ctrl+BracketRight"));
        }
        QCOMPARE(qAlpha(render(view.get()).pixel(5, 5)), 128);
        for (int i = 0; i < 5; ++i) {
            _hotkeys->press(QStringLiteral("Ctrl+BracketRight"));
        }
        const QRgb pixel = render(view.get()).pixel(5, 5);
        QCOMPARE(qAlpha(pixel), 255);
        QCOMPARE(qRed(pixel) + qGreen(pixel) + qBlue(pixel), 0);
    }

    void minimapHeightRule_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("full HD") << qint64(1920) << qint64(1080) << qint64(225);
        QTest::newRow("portrait") << qint64(1080) << qint64(1920) << qint64(711);
        QTest::newRow("rounds down") << qint64(3) << qint64(1) << qint64(133);
        QTest::newRow("just one pixel") << qint64(400) << qint64(1) << qint64(1);
        QTest::newRow("height times 400 below width") << qint64(401) << qint64(1) << qint64(0);
        QTest::newRow("no height") << qint64(1920) << qint64(0) << qint64(0);
        QTest::newRow("no width") << qint64(0) << qint64(1080) << qint64(0);
        QTest::newRow("negative width") << qint64(-5) << qint64(10) << qint64(0);
    }

    void minimapHeightRule()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(qint64, expected);
        QCOMPARE(overlay_rules::minimapHeight(width, height), expected);
    }

    void minimapBoxSitsBottomRight_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<QRectF>("box");
        QTest::newRow("landscape") << qint64(1920) << qint64(1080) << QRectF(864, 479, 400, 225);
        QTest::newRow("portrait, taller than the window") << qint64(1080) << qint64(1920) << QRectF(864, -7, 400, 711);
        QTest::newRow("height 0: empty") << qint64(4000) << qint64(1) << QRectF();
    }

    void minimapBoxSitsBottomRight()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(QRectF, box);
        _grabber->steps = {capture(width, height)};
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        settle(view.get());
        QVERIFY(view->lastPng());
        auto *minimap = view->findChild<OverlayMinimap *>();
        QVERIFY(minimap->isVisible());
        QCOMPARE(minimap->boxRect(), box);
        const QImage image = render(view.get());
        if (box.isEmpty()) {
            QCOMPARE(qAlpha(image.pixel(1280 - 16 - 200, 720 - 17)), 0);
        } else {
            // The picture (a flat blue) fills the box, the border is black.
            const QRgb inside = image.pixel(1280 - 16 - 200, 720 - 16 - 20);
            QCOMPARE(qBlue(inside), 200);
            QCOMPARE(qRed(inside), 10);
        }
    }

    void hintLastsThreeSecondsByDefault()
    {
        auto view = makeView();
        QCOMPARE(view->durations().hud, 3000ms);
    }

    // What the start hint and the log say about screen capture, after the
    // window was asked out of it: hidden only when the affinity read back
    // is not zero.
    void hintSaysWhetherCaptureSeesTheOverlay_data()
    {
        QTest::addColumn<qint64>("affinity");
        QTest::addColumn<QString>("readError");
        QTest::addColumn<QString>("blockError");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("logged");

        const QString hidden = QStringLiteral("Hidden from screen capture");
        const QString visible = QStringLiteral("Visible to screen capture and sharing on this system");
        QTest::newRow("read back 0x11") << qint64(0x11) << QString() << QString() << hidden
                                        << QStringLiteral(
                                               "Overlay: Hidden from screen capture (display affinity 0x11)");
        QTest::newRow("read back 0") << qint64(0) << QString() << QString() << visible
                                     << QStringLiteral("Overlay: ") + visible
                + QStringLiteral(" (display affinity 0x0)");
        QTest::newRow("read fails")
            << qint64(0x11) << QStringLiteral("ChannelError(no_window, There is no active window)") << QString()
            << QStringLiteral("Visible to screen capture and sharing on this system")
            << QStringLiteral("Overlay: Visible to screen capture and sharing on this system (display affinity not "
                              "read: ChannelError(no_window, There is no active window))");
        // A request that failed does not decide: what the system reports does.
        QTest::newRow("block fails, read back 0x11")
            << qint64(0x11) << QString() << QStringLiteral("no plug-in") << hidden
            << QStringLiteral("Overlay: Hidden from screen capture (display affinity 0x11)");
    }

    void hintSaysWhetherCaptureSeesTheOverlay()
    {
        QFETCH(qint64, affinity);
        QFETCH(QString, readError);
        QFETCH(QString, blockError);
        QFETCH(QString, line);
        QFETCH(QString, logged);
        _glassveil->affinity = affinity;
        if (!readError.isEmpty()) {
            _glassveil->readError = readError.toStdString();
        }
        if (!blockError.isEmpty()) {
            _glassveil->blockError = blockError.toStdString();
        }
        auto view = makeView();
        QTRY_COMPARE(_glassveil->reads, 1);
        QCOMPARE(_glassveil->calls, 1);
        const QString expected = QStringLiteral("Ctrl+Esc to exit overlay\n") + line;
        QTRY_COMPARE(view->hudMessage(), std::optional<QString>(expected));
        QCOMPARE(view->findChild<OverlayHint *>()->text(), expected);
        QCOMPARE(view->isHiddenFromCapture(), line.startsWith(QLatin1String("Hidden")));
        const QString log = _log.text();
        QCOMPARE(log.count(QStringLiteral("Overlay: ")), 1);
        QVERIFY2(log.contains(info(logged)), qPrintable(log));
        if (!blockError.isEmpty()) {
            QVERIFY2(log.contains(error(QStringLiteral("ERROR: _glassveil.block: ") + blockError)), qPrintable(log));
        }
    }

    void hintGoesAfterItsDuration()
    {
        auto view = makeView();
        auto *hint = view->findChild<OverlayHint *>();
        QVERIFY(hint->isVisible());
        QCOMPARE(hint->text(),
                 QStringLiteral("Ctrl+Esc to exit overlay\nVisible to screen capture and sharing on this system"));
        QElapsedTimer clock;
        clock.start();
        view->setDurations({100ms});
        QTRY_VERIFY(!view->hudMessage());
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(clock.elapsed() >= 95, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!hint->isVisible());
    }

    void refusedKeyIsNamedAndRestartsTheHint()
    {
        // Started before the view, this precise timer fires 600 ms on:
        // after the first hint, timed 400 ms from just after the start,
        // would have gone, and before the hint that the refusal (300 ms
        // after the start) times anew for 400 ms goes (coarse timers may
        // each fire 5 % early). Timers fire in the order they fall due, so
        // a loaded machine cannot turn that order round.
        QTimer pastTheFirstHint;
        pastTheFirstHint.setSingleShot(true);
        pastTheFirstHint.setTimerType(Qt::PreciseTimer);
        std::optional<bool> hintShownThen;
        std::unique_ptr<OverlayView> view;
        connect(&pastTheFirstHint, &QTimer::timeout, this, [&] { hintShownThen = view && view->hudMessage(); });
        pastTheFirstHint.start(600ms);
        _hotkeys->refusals.insert(QStringLiteral("Ctrl+Space"), 300ms);
        view = makeView();
        view->setDurations({400ms});

        QTRY_VERIFY(!view->unavailableHotKeys().isEmpty());
        QCOMPARE(view->unavailableHotKeys(), QStringList{QStringLiteral("Ctrl+Space is taken by another program")});
        QCOMPARE(
            view->hudMessage(),
            std::optional<QString>(QStringLiteral("Ctrl+Esc to exit overlay\nVisible to screen capture and sharing "
                                                  "on this system\nCtrl+Space is taken by another program")));
        // Past the first hint's time the hint is still there...
        QTRY_VERIFY(hintShownThen.has_value());
        QVERIFY(*hintShownThen);
        // ...and goes when the time the refusal gave it is over.
        QTRY_VERIFY(!view->hudMessage());
    }

    void refusedKeyLines_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("line");
        QTest::newRow("taken") << "taken by another program" << "Ctrl+Space is taken by another program";
        QTest::newRow("other reason") << "the key is not on the keyboard"
                                      << "Ctrl+Space is not available: the key is not on the keyboard";
        QTest::newRow("no reason") << "" << "Ctrl+Space is not available";
    }

    void refusedKeyLines()
    {
        QFETCH(QString, reason);
        QFETCH(QString, line);
        QCOMPARE(overlay_rules::unavailableKeyLine(QStringLiteral("Ctrl+Space"), reason), line);
    }

    void manualCycleAnalysesTheCapture()
    {
        _grabber->steps = {capture(1920, 1080, 20ms)};
        _analysis->answers = {Answer{QStringLiteral("Hello there"), std::nullopt, 400ms}};
        auto view = makeView();
        auto *spinner = view->findChild<OverlaySpinner *>();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);

        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QVERIFY(view->isTakingScreenshot());
        QVERIFY(view->isBusy());
        // The spinner turns once the screen is grabbed (nothing keeps the
        // overlay out of captures here, so it draws nothing until then).
        QVERIFY(view->isVeiledForCapture());
        QTRY_COMPARE(_analysis->calls.size(), 1);
        QVERIFY(spinner->isVisible());
        QVERIFY(spinner->isTurning());
        // A second press while the cycle runs is dropped.
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));

        settle(view.get());
        QCOMPARE(_grabber->calls, 1);
        QCOMPARE(_analysis->calls.size(), 1);
        QCOMPARE(_analysis->calls[0].prompt, QStringLiteral("the prompt"));
        QVERIFY(_analysis->calls[0].pngBytes == _png);
        QCOMPARE(view->analysis(), QStringLiteral("Hello there"));
        QVERIFY(view->lastPng()->pngBytes == _png);
        QCOMPARE(view->lastPng()->width, qint64(1920));
        QVERIFY(!view->isBusy());
        QVERIFY(!spinner->isVisible());
        QCOMPARE(view->findChild<OverlayAnswer *>()->text(), QStringLiteral("Hello there"));

        QFile copy(OverlayView::debugCopyPath());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == _png);
        QCOMPARE(copy.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());
        const QString log = _log.text();
        QVERIFY(log.contains(info(QStringLiteral("png.width = 1920")) + info(QStringLiteral("png.height = 1080"))));
        QVERIFY2(!log.contains(QStringLiteral("⛔")), qPrintable(log));
    }

    void loopStopsWhenACaptureYieldsNothing_data()
    {
        QTest::addColumn<bool>("failing");
        QTest::addColumn<QString>("errorLine");
        QTest::newRow("null reply") << false << QString();
        QTest::newRow("capture fails") << true << QStringLiteral("ERROR: _takeScreenshot: no display");
    }

    void loopStopsWhenACaptureYieldsNothing()
    {
        QFETCH(bool, failing);
        QFETCH(QString, errorLine);
        appSettings.setIsAutoSnapping(true);
        Step last;
        if (failing) {
            last.error = "no display";
        }
        _grabber->steps = {capture(), capture(), last, capture()};
        auto view = makeView();
        settle(view.get());
        QCOMPARE(_grabber->calls, 3);
        QCOMPARE(_analysis->calls.size(), 2);
        QVERIFY(!view->isBusy());
        const QString log = _log.text();
        QVERIFY(log.contains(info(QStringLiteral("  Grabbed PNG is null; exiting _takeScreenshot"))));
        if (!errorLine.isEmpty()) {
            QVERIFY2(log.contains(error(errorLine)), qPrintable(log));
        }
        // Ctrl+Space starts the loop again: the first capture since the
        // loop stopped.
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QCOMPARE(_grabber->calls, 4);
        settle(view.get());
    }

    // Where the system does not keep the window out of captures, the
    // overlay draws nothing while the screen is grabbed (no answer,
    // minimap, hint, spinner or backdrop) and everything again right
    // after, whatever the grab brought; where it does, nothing changes.
    void captureLeavesTheOverlayOutWhereTheSystemDoesNot_data()
    {
        QTest::addColumn<qint64>("affinity");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("veiled");
        QTest::newRow("visible to capture, a picture") << qint64(0) << "picture" << true;
        QTest::newRow("visible to capture, nothing captured") << qint64(0) << "nothing" << true;
        QTest::newRow("visible to capture, the capture fails") << qint64(0) << "error" << true;
        QTest::newRow("hidden from capture") << qint64(0x11) << "picture" << false;
    }

    void captureLeavesTheOverlayOutWhereTheSystemDoesNot()
    {
        QFETCH(qint64, affinity);
        QFETCH(QString, outcome);
        QFETCH(bool, veiled);
        _glassveil->affinity = affinity;
        Step second = capture();
        if (outcome == QLatin1String("nothing")) {
            second = Step{};
        } else if (outcome == QLatin1String("error")) {
            second.error = "no display";
        }
        _grabber->steps = {capture(), second};
        _analysis->answers = {Answer{QStringLiteral("Hello there"), std::nullopt},
                              Answer{QStringLiteral("Hello there"), std::nullopt}};
        auto view = makeView();
        view->setDurations({std::chrono::minutes(1)});
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        QTRY_COMPARE(_glassveil->reads, 1);
        QCOMPARE(view->isHiddenFromCapture(), !veiled);
        _hotkeys->press(QStringLiteral("Ctrl+BracketRight"));
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        QVERIFY(view->lastPng());

        // The answer, the minimap of the first picture, the hint, the
        // backdrop and (a manual cycle) the spinner are all up when the
        // second capture is asked for.
        QImage atGrab;
        bool layersUp = false;
        _grabber->onGrab = [&] {
            atGrab = render(view.get());
            layersUp = view->isBusy() && view->hudMessage().has_value();
        };
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        QCOMPARE(_grabber->calls, 2);
        QVERIFY(layersUp);
        qsizetype drawn = 0;
        for (int y = 0; y < atGrab.height(); ++y) {
            const QRgb *row = reinterpret_cast<const QRgb *>(atGrab.constScanLine(y));
            for (int x = 0; x < atGrab.width(); ++x) {
                drawn += qAlpha(row[x]) != 0;
            }
        }
        if (veiled) {
            QCOMPARE(drawn, qsizetype(0));
        } else {
            QVERIFY(drawn > 0);
        }

        // Everything is back as soon as the grab is over.
        QVERIFY(!view->isVeiledForCapture());
        QVERIFY(view->findChild<OverlayAnswer *>()->isVisible());
        QCOMPARE(view->findChild<OverlayAnswer *>()->text(), QStringLiteral("Hello there"));
        QVERIFY(view->findChild<OverlayMinimap *>()->isVisible());
        QVERIFY(view->findChild<OverlayHint *>()->isVisible());
        QCOMPARE(qAlpha(render(view.get()).pixel(2, 2)), overlay_rules::backdropAlpha(1));
    }

    void emptyPictureIsNoPicture()
    {
        _grabber->steps = {Step{ScriptedScreenGrabber::capture(1920, 1080, QByteArray()), std::nullopt, 5ms}};
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QVERIFY(view->isBusy());
        settle(view.get());
        QVERIFY(!view->isBusy());
        QVERIFY(!view->findChild<OverlaySpinner *>()->isVisible());
        QCOMPARE(_analysis->calls.size(), 0);
        QVERIFY(_log.text().contains(info(QStringLiteral("  Grabbed PNG is null; exiting _takeScreenshot"))));
    }

    void loopStopsWhenTheSettingIsOffAtTheEndOfACycle()
    {
        appSettings.setIsAutoSnapping(true);
        _grabber->steps = {capture(), capture(), capture()};
        _analysis->answers = {Answer{QStringLiteral("one"), std::nullopt, 600ms}};
        auto view = makeView();
        QTRY_COMPARE(_analysis->calls.size(), 1);
        appSettings.setIsAutoSnapping(false);
        settle(view.get());
        QCOMPARE(_grabber->calls, 1);
        QCOMPARE(view->analysis(), QStringLiteral("one"));
        QVERIFY(!view->isBusy());
        // The next capture is the one a press starts.
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+Space")));
        QCOMPARE(_grabber->calls, 2);
        settle(view.get());
    }

    void loopGoesOnAfterAFailedAnalysis()
    {
        appSettings.setIsAutoSnapping(true);
        _grabber->steps = {capture(), capture(), capture(), Step{}};
        _analysis->answers = {Answer{QStringLiteral("first"), std::nullopt},
                              Answer{std::nullopt, std::string("boom")},
                              Answer{std::nullopt, std::nullopt, 500ms}};
        auto view = makeView();
        QTRY_COMPARE(_analysis->finished, 2); // the third analysis is still under way
        // The failed analysis keeps the answer and the very same picture.
        QCOMPARE(view->analysis(), QStringLiteral("first"));
        const QByteArray firstBuffer = view->lastPng()->pngBytes;
        settle(view.get());
        QCOMPARE(_grabber->calls, 4);
        QVERIFY(_log.text().contains(error(QStringLiteral("ERROR: _analyzeImage: boom"))));
        // An analysis that yields nothing empties the answer and shows the new picture.
        QCOMPARE(view->analysis(), QString());
        QVERIFY(view->lastPng()->pngBytes.constData() != firstBuffer.constData());
    }

    void spinnerStaysUntilAFailedManualCycleEnds()
    {
        _grabber->steps = {capture()};
        _analysis->answers = {Answer{std::nullopt, std::string("Failed to perform multipart streamed POST request"), 50ms}};
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        QTRY_COMPARE(_analysis->calls.size(), 1);
        QVERIFY(view->isBusy());
        settle(view.get());
        QVERIFY(!view->isBusy());
        QVERIFY(!view->findChild<OverlaySpinner *>()->isVisible());
        QVERIFY(!view->lastPng());
    }

    void closingDuringAnalysisChangesNothingAndStopsTheLoop()
    {
        appSettings.setIsAutoSnapping(true);
        _grabber->steps = {capture(), capture()};
        _analysis->answers = {Answer{QStringLiteral("late"), std::nullopt, 600ms}};
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        QTRY_COMPARE(_analysis->calls.size(), 1);
        const QList<HotKey> hotKeys = view->hotKeys();
        view.reset();
        // All eight released at once.
        QStringList released;
        for (const HotKey &hotKey : hotKeys) {
            released << hotKey.identifier;
        }
        QCOMPARE(_hotkeys->unregistered, released);
        QVERIFY(_hotkeys->registered.isEmpty());
        // The cycle runs to its end, and no other starts.
        QTRY_COMPARE(_analysis->finished, 1);
        QVERIFY(postedEventsHandled());
        QCOMPARE(_grabber->calls, 1);
        QVERIFY(QFile::exists(OverlayView::debugCopyPath()));
    }

    void debugCopyNeverFollowsALink()
    {
        const QString victim = _root.filePath(QStringLiteral("victim.txt"));
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me");
        }
        QVERIFY(QFile::link(victim, OverlayView::debugCopyPath()));
        _grabber->steps = {capture()};
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
        const QFileInfo copy(OverlayView::debugCopyPath());
        QVERIFY(!copy.isSymLink());
        QFile written(copy.filePath());
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll() == _png);
    }

    void unwritableDebugCopyIsLoggedAndTheCycleGoesOn()
    {
        // A folder in the way: the copy cannot be put there.
        QVERIFY(QDir().mkpath(OverlayView::debugCopyPath() + QStringLiteral("/occupied")));
        _grabber->steps = {capture(), capture()};
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        QCOMPARE(_analysis->calls.size(), 1);
        QCOMPARE(view->analysis(), QStringLiteral("an answer"));
        const QString log = _log.text();
        static const QRegularExpression line(QStringLiteral("⛔ ERROR: _takeScreenshot: .*screen_grabber\\.png.*\n"));
        QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
        // The guard was cleared: the next press runs a cycle.
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        QCOMPARE(_grabber->calls, 2);
        QVERIFY(QDir(OverlayView::debugCopyPath()).removeRecursively());
    }

    void debugKeyOnlyLogs()
    {
        auto view = makeView();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        QVERIFY(_hotkeys->press(QStringLiteral("Ctrl+F12")));
        const QString log = _log.text();
        QVERIFY(log.contains(info(QStringLiteral("_takeScreenshotForDebugging()")) +
                             AppLogger::formatRecord(AppLogger::Level::Warning,
                                                     QStringLiteral("  screenshot not yet available for platform \"windows\""))));
        QCOMPARE(_grabber->calls, 0);
    }

    void longOrOddAnswersAreLaidOutOncePerChange_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("1 MB of words") << QStringLiteral("lorem ipsum dolor sit amet ").repeated(40000);
        QTest::newRow("1 MB without a space") << QString(1 << 20, QLatin1Char('x'));
        QTest::newRow("1 MB of line breaks") << QString(1 << 20, QLatin1Char('\n'));
        QByteArray noise(1 << 20, '\0');
        for (int i = 0; i < noise.size(); ++i) {
            noise[i] = char((i * 7919) & 0xff);
        }
        QTest::newRow("bytes that are not text") << QString::fromLatin1(noise);
    }

    void longOrOddAnswersAreLaidOutOncePerChange()
    {
        QFETCH(QString, text);
        _grabber->steps = {capture()};
        _analysis->answers = {Answer{text, std::nullopt}};
        auto view = makeView();
        auto *answer = view->findChild<OverlayAnswer *>();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        QCOMPARE(answer->text().size(), text.size());
        render(view.get());
        QCOMPARE(answer->layoutCount(), 1);
        // Frames that change nothing reuse the layout.
        for (int i = 0; i < 5; ++i) {
            render(view.get());
        }
        QCOMPARE(answer->layoutCount(), 1);
        QVERIFY(answer->textRect().top() >= 24);
        QVERIFY(answer->textRect().bottom() <= 720 - 24 + 0.5);
        _hotkeys->press(QStringLiteral("Ctrl+Minus"));
        render(view.get());
        QCOMPARE(answer->layoutCount(), 2);
    }

    void shortAnswerIsCentred()
    {
        _grabber->steps = {capture()};
        _analysis->answers = {Answer{QStringLiteral("Hi"), std::nullopt}};
        auto view = makeView();
        auto *answer = view->findChild<OverlayAnswer *>();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        // The answer layer alone: the hint lies over it for now.
        QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        answer->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const QRectF area = answer->textRect();
        QVERIFY(!area.isEmpty());
        QVERIFY(qAbs(area.center().x() - 640) < 1.0);
        QVERIFY(qAbs(area.center().y() - 360) < 1.0);
        // Drawn in #F57F17 somewhere in that area.
        bool orange = false;
        for (int y = int(area.top()); y < int(area.bottom()) && !orange; ++y) {
            for (int x = int(area.left()); x < int(area.right()) && !orange; ++x) {
                orange = image.pixel(x, y) == qRgb(0xF5, 0x7F, 0x17);
            }
        }
        QVERIFY(orange);
    }

    void minimapFadesForEachNewBufferOnly()
    {
        _grabber->steps = {capture(), capture()};
        auto view = makeView();
        auto *minimap = view->findChild<OverlayMinimap *>();
        QTRY_COMPARE(_hotkeys->registered.size(), 8);
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        QCOMPARE(minimap->fadeCount(), 0); // the first picture appears at once
        _hotkeys->press(QStringLiteral("Ctrl+Space"));
        settle(view.get());
        // The same content in a new buffer is a new picture.
        QCOMPARE(minimap->fadeCount(), 1);
        QTRY_VERIFY(!minimap->isFading());
        _hotkeys->press(QStringLiteral("Ctrl+Minus"));
        _hotkeys->press(QStringLiteral("Ctrl+F1"));
        QCOMPARE(minimap->fadeCount(), 1);
        QVERIFY(!minimap->isFading());
        QVERIFY(minimap->isVisible()); // above the help card too
    }
};

QTEST_MAIN(TestOverlayView)
#include "tst_overlay.moc"
