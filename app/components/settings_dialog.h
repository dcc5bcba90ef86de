#pragma once

#include "app/components/custom_close_dialog.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class ApiService;
class AvatarCircle;
class AppSettings;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The settings dialog: who is signed in with "Sign in" / "Sign out", the
// two switches of the settings model, the system prompt of the overlay and
// the folder of this run's log. Identity and switches take effect at once through the settings
// model and follow its notifications; the prompt is only handed back, as
// {"prompt": text}, when the dialog is closed with its close control.
// Any other way of closing it hands back nothing.
class SettingsDialog : public CustomCloseDialog
{
    Q_OBJECT

public:
    // Starts the browser sign-in; the dialog neither waits for it nor
    // catches its failure (which is logged).
    using SignIn = std::function<QCoro::Task<>()>;

    SettingsDialog(QString prompt, AppSettings &settings, ApiService &api, SignIn startSignIn, QWidget *parent = nullptr);

    // Shows the dialog over the parent's page and waits until it is closed
    // (or its parent is gone); yields its result.
    static QCoro::Task<std::optional<QVariantMap>> ask(QWidget *parent, QString prompt, AppSettings &settings,
                                                       ApiService &api, SignIn startSignIn);

    // {"prompt": text} after the close control, else none.
    const std::optional<QVariantMap> &closeResult() const { return _result; }

    QPlainTextEdit *promptField() const { return _promptController; }
    QCheckBox *autoSnapshotBox() const { return _autoSnapshotBox; }
    QCheckBox *realtimeInfoBox() const { return _realtimeInfoBox; }
    QPushButton *signButton() const { return _signButton; }
    QLabel *nameLabel() const { return _nameLabel; }
    QLabel *emailLabel() const { return _emailLabel; }
    AvatarCircle *avatar() const { return _avatar; }
    QLabel *logFolderLabel() const { return _logFolderLabel; }

protected:
    void changeEvent(QEvent *event) override;

private:
    // Clears the tokens, then the identity, each awaited.
    QCoro::Task<> _signOut();
    QWidget *_buildIdentityRow();
    void _applyPromptColors();
    QWidget *_buildSwitchRow(QCheckBox *&box, const QString &label, void (AppSettings::*write)(bool));
    QWidget *_buildPrompt(const QString &prompt);
    QWidget *_buildLogFolder();
    void _rebuildFromSettings();
    void _onSignButton();

    AppSettings &_settings;
    ApiService &_api;
    SignIn _startSignIn;
    std::optional<QVariantMap> _result;

    AvatarCircle *_avatar = nullptr;
    QWidget *_identityTexts = nullptr;
    QLabel *_nameLabel = nullptr;
    QLabel *_emailLabel = nullptr;
    QPushButton *_signButton = nullptr;
    QCheckBox *_autoSnapshotBox = nullptr;
    QCheckBox *_realtimeInfoBox = nullptr;
    QPlainTextEdit *_promptController = nullptr;
    QLabel *_logFolderLabel = nullptr;
};
