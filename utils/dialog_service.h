#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>

// Shows error messages raised anywhere as modal dialogs, one at a time, in
// the order they were raised. Messages raised before the shell exists wait
// until it does.
class DialogService
{
public:
    static DialogService &instance();

    DialogService(const DialogService &) = delete;
    DialogService &operator=(const DialogService &) = delete;

    // Queues the message and returns at once.
    void error(const QString &message);

    // How long to wait before looking for the shell again, and the pause
    // between two dialogs.
    static constexpr std::chrono::milliseconds noContextRetry{500};
    static constexpr std::chrono::milliseconds betweenDialogs{200};

    bool isShowing() const { return _isShowing; }
    QStringList pending() const { return _errorQueue; }

    QCoro::Task<> _tryShowNextError();

private:
    DialogService() = default;

    QStringList _errorQueue;
    bool _isShowing = false;
};

extern DialogService &dialogService;
