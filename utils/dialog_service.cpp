#include "utils/dialog_service.h"

#include "utils/async.h"

#include <QCoro/QCoroTimer>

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

void DialogService::setPresenter(std::shared_ptr<ErrorPresenter> presenter)
{
    _presenter = std::move(presenter);
}

QCoro::Task<> DialogService::_tryShowNextError()
{
    if (_isShowing || _errorQueue.isEmpty()) {
        co_return;
    }
    const std::shared_ptr<ErrorPresenter> presenter = _presenter;
    if (!presenter || !presenter->canShow()) {
        co_await QCoro::sleepFor(_durations.noContextRetry);
        launchDetached(_tryShowNextError(), QStringLiteral("DialogService._tryShowNextError"));
        co_return;
    }

    {
        // Whatever way the showing ends (the dialog closed, destroyed
        // unfinished, or this coroutine gone), the queue is free again.
        const ShowingFlag showing(_isShowing);
        co_await presenter->show(_errorQueue.takeFirst());
    }

    if (!_errorQueue.isEmpty()) {
        co_await QCoro::sleepFor(_durations.betweenDialogs);
        launchDetached(_tryShowNextError(), QStringLiteral("DialogService._tryShowNextError"));
    }
}
