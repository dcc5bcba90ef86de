#include "utils/dialog_service.h"

#include "utils/app_navigator.h"
#include "utils/async.h"
#include "utils/error_dialog.h"

#include <QCoro/QCoroTimer>
#include <QPointer>

namespace {

// Marks the queue as showing for as long as it lives.
class ShowingFlag
{
public:
    explicit ShowingFlag(bool &flag) : _flag(flag) { _flag = true; }
    ~ShowingFlag() { _flag = false; }
    ShowingFlag(const ShowingFlag &) = delete;
    ShowingFlag &operator=(const ShowingFlag &) = delete;

private:
    bool &_flag;
};

} // namespace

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

    {
        // Whatever way the showing ends (the dialog closed, destroyed
        // unfinished, or this coroutine gone), the queue is free again.
        const ShowingFlag showing(_isShowing);
        const QString message = _errorQueue.takeFirst();
        // Over the top-level window rather than the page in front: pages
        // come and go under an open dialog.
        QPointer<ErrorDialog> dialog = new ErrorDialog(message, context->window());
        dialog->open();
        co_await SignalOrDestroyed(dialog.data(), &QDialog::finished);
        if (dialog) {
            dialog->deleteLater();
        }
    }

    if (!_errorQueue.isEmpty()) {
        co_await QCoro::sleepFor(betweenDialogs);
        launchDetached(_tryShowNextError(), QStringLiteral("DialogService._tryShowNextError"));
    }
}
