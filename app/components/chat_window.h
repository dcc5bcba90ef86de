#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class AppSettings;
class AvatarCircle;
class ChatHistory;
class QLabel;
class QAbstractButton;
class QPushButton;
class QToolButton;
class SelfUpdaterController;

// The page of chat mode: a header bar with the four top-level controls
// (settings, "Enter overlay", "Consult Magic 8 Ball", the avatar), the
// conversation sidebar beside the conversation area, and the footer.
// The header follows the settings model: the two raised buttons are enabled
// only while a user is signed in.
class ChatWindow : public QWidget
{
    Q_OBJECT

public:
    using Callback = std::function<void()>;

    // How long a prediction stays on screen.
    static constexpr int noticeMilliseconds = 2000;

    // The update controller is handed on to the footer.
    ChatWindow(AppSettings &settings, ChatHistory &history, SelfUpdaterController &updaterController,
               Callback onEnterOverlay, Callback onOpenSettings, QWidget *parent = nullptr);

    // The "Consult Magic 8 Ball" action; context is the header. A request
    // whose header is gone when it ends shows nothing.
    QCoro::Task<> _callPredict(QPointer<QWidget> context);
    // Opens the modal error dialog over the page; nothing when the page is
    // no longer shown.
    void _showErrorDialog(const QString &message);

    QWidget *header() const { return _header; }
    // The notice on screen now (empty when none) and those waiting.
    QString currentNotice() const;
    int waitingNotices() const { return int(_notices.size()); }

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *_buildHeader();
    // The middle and the footer: each is made in exactly one place.
    QWidget *_buildSidebar();
    QWidget *_buildChatBox();
    QWidget *_buildFooter();

    void _applyHeaderState();
    void _applyColors();
    void _onAvatarTapped();
    void _runPredict();
    void _showNotice(const QString &text);
    void _showNextNotice();
    void _placeNotice();

    AppSettings &_settings;
    ChatHistory &_history;
    SelfUpdaterController &_updaterController;
    Callback _onEnterOverlay;
    Callback _onOpenSettings;

    QWidget *_header = nullptr;
    QToolButton *_settingsButton = nullptr;
    QPushButton *_enterOverlayButton = nullptr;
    QPushButton *_predictButton = nullptr;
    QAbstractButton *_avatarButton = nullptr;
    AvatarCircle *_avatar = nullptr;

    QLabel *_notice = nullptr;
    QQueue<QString> _notices;
};
