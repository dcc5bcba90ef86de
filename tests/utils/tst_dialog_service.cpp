#include "support/dialog_service_test_access.h"
#include "support/posted_events.h"
#include "support/task_runner.h"
#include "utils/app_navigator.h"
#include "utils/dialog_service.h"
#include "utils/error_dialog.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

// The error dialogs, counting how often the queue asks whether it can
// show one.
class CountingPresenter final : public ErrorPresenter
{
public:
    bool canShow() const override
    {
        ++asked;
        return _dialogs.canShow();
    }
    QCoro::Task<> show(QString message) override { return _dialogs.show(std::move(message)); }

    mutable int asked = 0;

private:
    ErrorDialogPresenter _dialogs;
};

} // namespace

class TestDialogService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void productDurations_data();
    void productDurations();
    void emptyQueueShowsNothing();
    void waitsForTheShellThenShowsInOrder();
    void onlyOkClosesTheDialog();
    void dialogOutlivesThePageItWasRaisedOver();
    void queueGoesOnWhenADialogIsDestroyedUnfinished();

private:
    // The error dialogs open over the shell, oldest first.
    QList<ErrorDialog *> _openDialogs() const;
    static QString _messageOf(ErrorDialog *dialog);
    static void _pressOk(ErrorDialog *dialog);
    // A new shown window as the navigator's context.
    void _newShell();

    std::unique_ptr<QWidget> _shell;
    DialogService::Durations _productDurations;
};

QList<ErrorDialog *> TestDialogService::_openDialogs() const
{
    QList<ErrorDialog *> open;
    if (_shell) {
        for (ErrorDialog *dialog : _shell->findChildren<ErrorDialog *>()) {
            if (dialog->isVisible()) {
                open.append(dialog);
            }
        }
    }
    return open;
}

QString TestDialogService::_messageOf(ErrorDialog *dialog)
{
    return dialog->findChild<QLabel *>(QStringLiteral("errorMessage"))->text();
}

void TestDialogService::_pressOk(ErrorDialog *dialog)
{
    auto *ok = dialog->findChild<QPushButton *>(QStringLiteral("okButton"));
    QVERIFY(ok);
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QTest::mouseClick(ok, Qt::LeftButton);
}

void TestDialogService::_newShell()
{
    _shell = std::make_unique<QWidget>();
    _shell->resize(400, 300);
    _shell->show();
    AppNavigator::navigatorKey().attach(_shell.get());
}

void TestDialogService::initTestCase()
{
    _productDurations = dialogService.durations();
    // Short waits: the cases wait for what the waits lead to.
    dialogService.setDurations({20ms, 50ms});
}

void TestDialogService::productDurations_data()
{
    QTest::addColumn<qint64>("actual");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("looking for the shell again") << qint64(_productDurations.noContextRetry.count()) << qint64(500);
    QTest::newRow("pause between dialogs") << qint64(_productDurations.betweenDialogs.count()) << qint64(200);
}

void TestDialogService::productDurations()
{
    QFETCH(qint64, actual);
    QFETCH(qint64, expected);
    QCOMPARE(actual, expected);
}

void TestDialogService::emptyQueueShowsNothing()
{
    _shell = std::make_unique<QWidget>();
    _shell->show();
    AppNavigator::navigatorKey().attach(_shell.get());
    QVERIFY(runTask(DialogServiceTestAccess::tryShowNextError()).ok());
    QVERIFY(!dialogService.isShowing());
    QVERIFY(_openDialogs().isEmpty());
    _shell.reset();
}

void TestDialogService::waitsForTheShellThenShowsInOrder()
{
    QVERIFY(AppNavigator::context() == nullptr);
    const auto presenter = std::make_shared<CountingPresenter>();
    dialogService.setPresenter(presenter);
    dialogService.error(QStringLiteral("first"));
    dialogService.error(QStringLiteral("second"));

    // No shell yet: nothing can be shown, the messages wait. The queue has
    // looked for the shell again a few times.
    QTRY_VERIFY(presenter->asked >= 4);
    QVERIFY(!dialogService.isShowing());
    QCOMPARE(dialogService.pending(), (QStringList{QStringLiteral("first"), QStringLiteral("second")}));

    _shell = std::make_unique<QWidget>();
    _shell->resize(400, 300);
    _shell->show();
    AppNavigator::navigatorKey().attach(_shell.get());

    QTRY_COMPARE(_openDialogs().size(), 1);
    ErrorDialog *first = _openDialogs().first();
    QCOMPARE(_messageOf(first), QStringLiteral("first"));
    QVERIFY(first->isModal());
    QCOMPARE(first->windowTitle(), QStringLiteral("Error"));

    // A message raised while a dialog is open waits behind the others.
    dialogService.error(QStringLiteral("third"));
    QVERIFY(postedEventsHandled());
    QCOMPARE(_openDialogs().size(), 1);

    QElapsedTimer sincePressed;
    _pressOk(first);
    sincePressed.start();
    QTRY_COMPARE(_openDialogs().size(), 1);
    // The next dialog follows after the pause between dialogs, not at once.
    QVERIFY2(sincePressed.elapsed() >= dialogService.durations().betweenDialogs.count() - 5,
             qPrintable(QString::number(sincePressed.elapsed())));
    ErrorDialog *second = _openDialogs().first();
    QCOMPARE(_messageOf(second), QStringLiteral("second"));

    _pressOk(second);
    QTRY_COMPARE(_openDialogs().size(), 1);
    ErrorDialog *third = _openDialogs().first();
    QCOMPARE(_messageOf(third), QStringLiteral("third"));
    _pressOk(third);
    QTRY_VERIFY(_openDialogs().isEmpty());
    QTRY_VERIFY(!dialogService.isShowing());
    // Nothing waits any more, so no dialog can follow.
    QVERIFY(dialogService.pending().isEmpty());
}

void TestDialogService::onlyOkClosesTheDialog()
{
    dialogService.error(QStringLiteral("stays"));
    QTRY_COMPARE(_openDialogs().size(), 1);
    ErrorDialog *dialog = _openDialogs().first();

    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    QTest::mouseClick(_shell.get(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(postedEventsHandled());
    QVERIFY(dialog->isVisible());
    QVERIFY(dialogService.isShowing());

    _pressOk(dialog);
    QTRY_VERIFY(!dialogService.isShowing());
}

void TestDialogService::dialogOutlivesThePageItWasRaisedOver()
{
    // The navigator's context is a page inside the window; the page is
    // replaced while its dialog is open.
    _newShell();
    auto *page = new QWidget(_shell.get());
    page->show();
    AppNavigator::navigatorKey().attach(page);
    dialogService.error(QStringLiteral("over the page"));
    QTRY_COMPARE(_openDialogs().size(), 1);
    ErrorDialog *dialog = _openDialogs().first();
    QCOMPARE(dialog->parentWidget(), _shell.get());

    delete page;
    QVERIFY(postedEventsHandled());
    QCOMPARE(_openDialogs().size(), 1);
    QVERIFY(dialogService.isShowing());
    _pressOk(dialog);
    QTRY_VERIFY(!dialogService.isShowing());
    QTRY_VERIFY(_shell->findChildren<ErrorDialog *>().isEmpty());
}

void TestDialogService::queueGoesOnWhenADialogIsDestroyedUnfinished()
{
    _newShell();
    dialogService.error(QStringLiteral("lost with its window"));
    dialogService.error(QStringLiteral("shown next"));
    QTRY_COMPARE(_openDialogs().size(), 1);
    QCOMPARE(_messageOf(_openDialogs().first()), QStringLiteral("lost with its window"));

    // The window goes away and takes the open dialog with it.
    _shell.reset();
    QTRY_VERIFY(!dialogService.isShowing());
    QCOMPARE(dialogService.pending(), QStringList{QStringLiteral("shown next")});

    _newShell();
    QTRY_COMPARE(_openDialogs().size(), 1);
    ErrorDialog *next = _openDialogs().first();
    QCOMPARE(_messageOf(next), QStringLiteral("shown next"));
    _pressOk(next);
    QTRY_VERIFY(!dialogService.isShowing());
    QVERIFY(dialogService.pending().isEmpty());
}

QTEST_MAIN(TestDialogService)
#include "tst_dialog_service.moc"
