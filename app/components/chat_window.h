#pragma once

#include "app/models/magic_eight_ball.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class ApiService;
class AppSettings;
class AvatarCircle;
class ChatBox;
class ChatHistory;
class ChatSidebar;
class ConversationFlow;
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

    // The flow is handed on to the conversation area, the update controller
    // to the footer. The service client makes the predictions and starts the
    // browser sign-in.
    ChatWindow(AppSettings &settings, ChatHistory &history, ApiService &api, ConversationFlow &flow,
               SelfUpdaterController &updaterController, Callback onEnterOverlay, Callback onOpenSettings,
               QWidget *parent = nullptr);

    QWidget *header() const { return _header; }
    // The notice on screen now (empty when none) and those waiting.
    QString currentNotice() const;
    int waitingNotices() const { return _eightBall.waitingNotices(); }

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class ChatWindowTestAccess;

    // The "Consult Magic 8 Ball" action; context is the header. A request
    // whose header is gone when it ends shows nothing.
    QCoro::Task<> _callPredict(QPointer<QWidget> context);
    // Opens the modal error dialog over the page; nothing when the page is
    // no longer shown.
    void _showErrorDialog(const QString &message);
    QWidget *_buildHeader();
    // The middle and the footer: each is made in exactly one place.
    ChatSidebar *_buildSidebar();
    ChatBox *_buildChatBox();
    QWidget *_buildFooter();

    void _applyHeaderState();
    void _applyColors();
    void _onAvatarTapped();
    void _runPredict();
    // Draws the eight ball's current notice, or hides the notice.
    void _renderNotice();
    void _placeNotice();

    AppSettings &_settings;
    ChatHistory &_history;
    ApiService &_api;
    ConversationFlow &_flow;
    SelfUpdaterController &_updaterController;
    Callback _onEnterOverlay;
    Callback _onOpenSettings;

    QWidget *_header = nullptr;
    QToolButton *_settingsButton = nullptr;
    QPushButton *_enterOverlayButton = nullptr;
    QPushButton *_predictButton = nullptr;
    QAbstractButton *_avatarButton = nullptr;
    AvatarCircle *_avatar = nullptr;

    MagicEightBall _eightBall;
    QLabel *_notice = nullptr;
};
