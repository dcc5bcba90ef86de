#include "app/components/settings_dialog.h"

#include "app/components/avatar_circle.h"
#include "app/components/chat_colors.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/components/theme.h"
#include "utils/app_logger.h"
#include "utils/async.h"

#include <QCheckBox>
#include <QEvent>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr qreal avatarSize = 64;

} // namespace

SettingsDialog::SettingsDialog(QString prompt, AppSettings &settings, ApiService &api, SignIn startSignIn,
                               QWidget *parent)
    : CustomCloseDialog(parent), _settings(settings), _api(api), _startSignIn(std::move(startSignIn))
{
    setObjectName(QStringLiteral("settingsDialog"));
    setAccessibleName(QStringLiteral("Settings"));

    auto *content = new QWidget(this);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    column->addWidget(_buildIdentityRow());
    column->addWidget(_buildSwitchRow(_autoSnapshotBox, QStringLiteral("Auto snapshot"), &AppSettings::setIsAutoSnapping));
    column->addWidget(_buildSwitchRow(_realtimeInfoBox, QStringLiteral("Has realtime info"), &AppSettings::setHasRealtimeInfo));
    column->addWidget(_buildPrompt(prompt));
    column->addWidget(_buildLogFolder());
    setContent(content);

    // Only the close control hands the prompt back.
    connect(this, &CustomCloseDialog::closeRequested, this, [this] {
        _result = QVariantMap{{QStringLiteral("prompt"), _promptController->toPlainText()}};
    });
    connect(&_settings, &AppSettings::changed, this, &SettingsDialog::_rebuildFromSettings);
    _rebuildFromSettings();
    _promptController->setFocus();
}

QWidget *SettingsDialog::_buildIdentityRow()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    // Shown for who is signed in; taps do nothing here.
    _avatar = new AvatarCircle(_settings, avatarSize, row);
    _avatar->setObjectName(QStringLiteral("settingsAvatar"));
    layout->addWidget(_avatar);

    _identityTexts = new QWidget(row);
    auto *texts = new QVBoxLayout(_identityTexts);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    _nameLabel = new QLabel(_identityTexts);
    _nameLabel->setObjectName(QStringLiteral("nameLabel"));
    _nameLabel->setTextFormat(Qt::PlainText);
    _emailLabel = new QLabel(_identityTexts);
    _emailLabel->setObjectName(QStringLiteral("emailLabel"));
    _emailLabel->setTextFormat(Qt::PlainText);
    texts->addWidget(_nameLabel);
    texts->addWidget(_emailLabel);
    layout->addWidget(_identityTexts);

    _signButton = new QPushButton(row);
    _signButton->setObjectName(QStringLiteral("signButton"));
    _signButton->setAutoDefault(false);  // Enter in the dialog never signs in or out
    _signButton->setCursor(Qt::PointingHandCursor);
    connect(_signButton, &QPushButton::clicked, this, &SettingsDialog::_onSignButton);
    layout->addWidget(_signButton);
    layout->addStretch(1);
    return row;
}

QWidget *SettingsDialog::_buildSwitchRow(QCheckBox *&box, const QString &label, void (AppSettings::*write)(bool))
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // The box alone reacts; the label beside it is plain text. Clicks,
    // the keyboard and assistive technology's toggle action all arrive as
    // toggled(); the redraw from the model is silenced.
    box = new QCheckBox(row);
    box->setAccessibleName(label);
    box->setCursor(Qt::PointingHandCursor);
    connect(box, &QCheckBox::toggled, this, [this, write](bool checked) { (_settings.*write)(checked); });
    auto *text = new QLabel(label, row);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(box);
    layout->addWidget(text);
    layout->addStretch(1);
    return row;
}

QWidget *SettingsDialog::_buildPrompt(const QString &prompt)
{
    auto *block = new QWidget(this);
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto *title = new QLabel(QStringLiteral("System prompt:"), block);
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setPixelSize(16);  // the theme's medium title
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    layout->addWidget(title);

    _promptController = new QPlainTextEdit(block);
    _promptController->setObjectName(QStringLiteral("promptField"));
    _promptController->setAccessibleName(QStringLiteral("System prompt:"));
    _promptController->setPlaceholderText(QStringLiteral("Enter prompt."));
    _promptController->setPlainText(prompt);
    _promptController->setTabChangesFocus(true);  // Enter makes a line break, Tab moves on
    _promptController->setMinimumSize(480, 140);
    title->setBuddy(_promptController);
    _applyPromptColors();
    layout->addWidget(_promptController);
    return block;
}

QWidget *SettingsDialog::_buildLogFolder()
{
    // Where this run's log is, for a user who is asked for it (on Windows
    // the program has no console to print it on).
    const QString logPath = alog.logPath();
    const QString folder = logPath.isEmpty() ? QStringLiteral("no log is written")
                                             : QDir::toNativeSeparators(QFileInfo(logPath).absolutePath());
    _logFolderLabel = new QLabel(QStringLiteral("Log folder: ") + folder, this);
    _logFolderLabel->setObjectName(QStringLiteral("logFolder"));
    _logFolderLabel->setTextFormat(Qt::PlainText);
    _logFolderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _logFolderLabel->setWordWrap(true);
    _logFolderLabel->setAccessibleName(QStringLiteral("Log folder"));
    _logFolderLabel->setAccessibleDescription(folder);
    if (!logPath.isEmpty()) {
        _logFolderLabel->setToolTip(QDir::toNativeSeparators(logPath));
    }
    return _logFolderLabel;
}

void SettingsDialog::_applyPromptColors()
{
    // Filled with the surface container colour, outlined.
    const SchemeColors scheme = schemeFromSeed(mainSeedColor, brightnessOf(surroundingPalette(this)));
    const QString style = QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                         "border-radius: 4px; padding: 8px; }")
                              .arg(scheme.surfaceContainer.name(), palette().color(QPalette::Text).name(),
                                   scheme.outline.name());
    if (_promptController->styleSheet() != style) {
        _promptController->setStyleSheet(style);
    }
}

void SettingsDialog::changeEvent(QEvent *event)
{
    CustomCloseDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && _promptController) {
        _applyPromptColors();
    }
}

void SettingsDialog::_rebuildFromSettings()
{
    const bool signedIn = _settings.email().has_value();
    _identityTexts->setVisible(signedIn);
    _nameLabel->setText(_settings.name().value_or(QString()));
    _emailLabel->setText(_settings.email().value_or(QString()));
    const QString action = signedIn ? QStringLiteral("Sign out") : QStringLiteral("Sign in");
    _signButton->setText(action);
    _signButton->setAccessibleName(action);

    const QSignalBlocker autoBlocker(_autoSnapshotBox);
    _autoSnapshotBox->setChecked(_settings.isAutoSnapping());
    const QSignalBlocker realtimeBlocker(_realtimeInfoBox);
    _realtimeInfoBox->setChecked(_settings.hasRealtimeInfo());
}

void SettingsDialog::_onSignButton()
{
    if (_settings.email().has_value()) {
        launchDetached(_signOut(), QStringLiteral("_signOut"));
    } else if (_startSignIn) {
        launchDetached(_startSignIn(), QStringLiteral("startSignIn"));
    }
}

QCoro::Task<> SettingsDialog::_signOut()
{
    // Clears the tokens, then the identity held by the settings model.
    return _api.signOut();
}

QCoro::Task<std::optional<QVariantMap>> SettingsDialog::ask(QWidget *parent, QString prompt, AppSettings &settings,
                                                            ApiService &api, SignIn startSignIn)
{
    auto *dialog = new SettingsDialog(std::move(prompt), settings, api, std::move(startSignIn), parent);
    std::optional<QVariantMap> result;
    // The wait ends on the next turn of the event loop after the dialog has
    // finished or was destroyed with its parent, never inside either.
    QTimer ended;
    ended.setSingleShot(true);
    QObject::connect(dialog, &QDialog::finished, &ended, [dialog, &result, &ended] {
        result = dialog->closeResult();
        dialog->release();  // releases the prompt field
        ended.start(0);
    });
    QObject::connect(dialog, &QObject::destroyed, &ended, [&ended] {
        if (!ended.isActive()) {
            ended.start(0);
        }
    });
    dialog->show();
    co_await qCoro(&ended, &QTimer::timeout);
    co_return result;
}
