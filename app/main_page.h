#pragma once

#include "app/models/self_updater_controller.h"
#include "host/platform/hotkey_service.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class FirstFrameWatcher;

class ApiService;
class AppSettings;
class ChatHistory;
class ChatWindow;
class ConversationFlow;
class WindowEvents;
class WindowOperations;

// The single page of the program. It owns the window mode: chat mode shows
// the chat window in an ordinary framed window; overlay mode shows the
// overlay in a frameless, transparent, click-through window that covers the
// screen and stays on top. It registers the hotkeys that leave overlay mode
// or quit, reacts to the window gaining and losing the focus, and keeps the
// system prompt that the overlay sends and the settings dialog edits.
class MainPage : public QWidget
{
    Q_OBJECT

public:
    static const QString defaultPrompt;

    // Starts the page: subscribes to the window's focus events, puts the
    // window into chat mode and registers the two hotkeys. The service
    // client and the conversation flow are handed on to the pages it shows;
    // the flow outlives each of them.
    MainPage(WindowOperations &window, WindowEvents &windowEvents, HotKeyService &hotkeys, AppSettings &settings,
             ChatHistory &history, ApiService &api, ConversationFlow &flow, QColor windowColor,
             QWidget *parent = nullptr);
    // Unregisters the hotkeys, then unsubscribes from the window's events.
    ~MainPage() override;

    QColor windowColor() const { return _windowColor; }
    bool isOverlay() const { return _isOverlay; }
    QString displayState() const { return _displayState; }
    QString prompt() const { return _prompt; }
    const HotKey &exitHotKey() const { return _exitHotKey; }
    const HotKey &escapeHotKey() const { return _escapeHotKey; }
    // Whether Ctrl+Esc is registered; when it is not, entering the overlay
    // asks for it again.
    bool holdsExitHotKey() const { return _exitHotKeyHeld; }
    // The page shown now: the chat window or the overlay.
    QWidget *content() const { return _content; }
    ChatWindow *chatWindow() const;
    SelfUpdaterController &updater() { return _updater; }

Q_SIGNALS:
    // The window holding the page has shown its first frame (once per page).
    void firstFrameShown();

protected:
    // Asks the platform to end the program.
    virtual void _quitApplication();
    // The settings dialog over the page: the prompt it returns, or none.
    virtual QCoro::Task<std::optional<QString>> _runSettingsDialog(QString prompt);

private:
    friend class MainPageTestAccess;
    FirstFrameWatcher *_firstFrame = nullptr;

    // Switches the mode: the state first (the page is rebuilt at once),
    // then the six window operations of the mode, each awaited.
    QCoro::Task<> _setIsOverlay(bool value);
    // Both hotkeys: back to chat mode from the overlay, else quit. Esc in
    // chat mode does nothing here when the control with the keyboard takes
    // Esc itself (the sidebar's search field while it holds text).
    void _exitOverlayThenApp(const HotKey &hotKey);
    void onWindowFocus();
    void onWindowBlur();
    // Opens the settings dialog with the prompt and adopts the prompt it
    // returns; closing it without a result changes nothing.
    QCoro::Task<> _openSettings();
    void _rebuild();
    QWidget *_buildChatWindow();
    QWidget *_buildOverlay();
    void _updateOverlay();
    void _registerHotKey(const HotKey &hotKey);
    // Registers Ctrl+Esc unless it is held or being asked for; what comes
    // of it is handed to the overlay's hint.
    QCoro::Task<> _registerExitHotKey();
    HotKeyService::Handler _exitHandler();

    WindowOperations &_window;
    WindowEvents &_windowEvents;
    HotKeyService &_hotkeys;
    AppSettings &_settings;
    ChatHistory &_history;
    ApiService &_api;
    ConversationFlow &_flow;
    const QColor _windowColor;

    bool _isOverlay = false;
    // How many entries into overlay mode are still reshaping the window,
    // and whether the window has lost the focus since the last entry.
    int _overlayOperationsRunning = 0;
    bool _blurredInOverlay = false;
    QString _displayState = QStringLiteral("none");
    QString _prompt = defaultPrompt;
    // The one update controller: handed to the chat window's footer, its
    // check started once by the constructor.
    SelfUpdaterController _updater;
    HotKey _exitHotKey;
    HotKey _escapeHotKey;
    bool _exitHotKeyHeld = false;
    bool _exitHotKeyRegistering = false;
    // The hint's line for Ctrl+Esc while the program does not hold it.
    std::optional<QString> _exitHotKeyProblem;

    QPointer<QWidget> _content;
    bool _contentIsOverlay = false;
};
