#include "utils/dialog_service.h"

#include "utils/app_navigator.h"
#include "utils/async.h"
#include "utils/error_dialog.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QPointer>

DialogService &DialogService::instance()
{
    static DialogService *const service = new DialogService();
    return *service;
}

DialogService &dialogService = DialogService::instance();

void DialogService::error(const QString &message)
{
    _errorQueue.append(message);
    launchDetached(_tryShowNextError(), QStringLiteral("DialogService._tryShowNextError"));
}

QCoro::Task<> DialogService::_tryShowNextError()
{
    if (_isShowing || _errorQueue.isEmpty()) {
        co_return;
    }
    QWidget *context = AppNavigator::context();
    if (!context) {
        co_await QCoro::sleepFor(noContextRetry);
        launchDetached(_tryShowNextError(), QStringLiteral("DialogService._tryShowNextError"));
        co_return;
    }

    _isShowing = true;
    const QString message = _errorQueue.takeFirst();
    // The dialog is freed only after its end has been awaited: the awaited
    // signal is delivered through the dialog's own event queue, which would
    // die with it.
    QPointer<ErrorDialog> dialog = new ErrorDialog(message, context);
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    if (dialog) {
        dialog->deleteLater();
    }
    _isShowing = false;

    if (!_errorQueue.isEmpty()) {
        co_await QCoro::sleepFor(betweenDialogs);
        launchDetached(_tryShowNextError(), QStringLiteral("DialogService._tryShowNextError"));
    }
}
