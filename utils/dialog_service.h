#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

// What shows the queued messages to the user: the views' error dialog,
// installed when the application shell attaches itself.
class ErrorPresenter
{
public:
    virtual ~ErrorPresenter() = default;
    // Whether there is a window to show a message over yet.
    virtual bool canShow() const = 0;
    // Shows one message; ends when the user has dismissed it or the dialog
    // is gone.
    virtual QCoro::Task<> show(QString message) = 0;
};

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

    // Installs what shows the messages; until then they wait in the queue.
    void setPresenter(std::shared_ptr<ErrorPresenter> presenter);

    // How long to wait before looking for the shell again, and the pause
    // between two dialogs.
    static constexpr std::chrono::milliseconds noContextRetry{500};
    static constexpr std::chrono::milliseconds betweenDialogs{200};

    // The times the queue keeps to; tests shorten them.
    struct Durations
    {
        std::chrono::milliseconds noContextRetry{DialogService::noContextRetry};
        std::chrono::milliseconds betweenDialogs{DialogService::betweenDialogs};
    };

    const Durations &durations() const { return _durations; }
    // Takes effect from the next wait on.
    void setDurations(const Durations &durations) { _durations = durations; }

    bool isShowing() const { return _isShowing; }
    QStringList pending() const { return _errorQueue; }

private:
    friend class DialogServiceTestAccess;

    DialogService() = default;

    // Shows the message at the head of the queue once there is a window to
    // show it over, then goes on with the next.
    QCoro::Task<> _tryShowNextError();

    QStringList _errorQueue;
    bool _isShowing = false;
    std::shared_ptr<ErrorPresenter> _presenter;
    Durations _durations;
};

extern DialogService &dialogService;
