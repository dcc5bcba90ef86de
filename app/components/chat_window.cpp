#include "app/components/chat_window.h"

#include "app/components/avatar_circle.h"
#include "app/components/chat_box.h"
#include "app/components/chat_footer.h"
#include "app/components/chat_sidebar.h"
#include "app/components/painted_icons.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/components/theme.h"
#include "utils/async.h"
#include "utils/error_dialog.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int headerSpacing = 12;
constexpr qreal avatarSize = 40;

// The avatar as a round button: the circle inside, a ring around it while
// it has the keyboard focus.
class AvatarButton : public QAbstractButton
{
public:
    AvatarButton(AppSettings &settings, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("avatarButton"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        const int side = int(avatarSize);
        setFixedSize(side, side);
        circle = new AvatarCircle(settings, avatarSize, this);
        circle->move(0, 0);
    }

    AvatarCircle *circle;

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!hasFocus()) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2.0));
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }

    bool hitButton(const QPoint &pos) const override
    {
        const QPointF d = QPointF(pos) - QRectF(rect()).center();
        return std::hypot(d.x(), d.y()) <= width() / 2.0;
    }
};

// The page's alert: title "Error", the message and one "OK" button. It is
// modal while it is open, and a click anywhere outside it closes it, like
// the "OK" button does.
class AlertDialog : public QDialog
{
public:
    AlertDialog(const QString &message, QWidget *page) : QDialog(page, Qt::Popup)
    {
        setObjectName(QStringLiteral("alertDialog"));
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_NoMouseReplay);
        setAccessibleName(QStringLiteral("Error"));
        setAutoFillBackground(true);
        layOutMessageDialog(this, QStringLiteral("alert"), message).ok->setFlat(true);
        adjustSize();
        // Centred over the page's window.
        QWidget *window = page->window();
        const QPoint middle = window->mapToGlobal(window->rect().center());
        move(middle - QPoint(width() / 2, height() / 2));
    }
};

} // namespace

ChatWindow::ChatWindow(AppSettings &settings, ChatHistory &history, ApiService &api, ConversationFlow &flow,
                       SelfUpdaterController &updaterController, Callback onEnterOverlay, Callback onOpenSettings,
                       QWidget *parent)
    : QWidget(parent),
      _settings(settings),
      _history(history),
      _api(api),
      _flow(flow),
      _updaterController(updaterController),
      _onEnterOverlay(std::move(onEnterOverlay)),
      _onOpenSettings(std::move(onOpenSettings)),
      _eightBall(api)
{
    setObjectName(QStringLiteral("chatWindow"));
    setAutoFillBackground(true);

    _header = _buildHeader();

    auto *middle = new QHBoxLayout();
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    ChatSidebar *sidebar = _buildSidebar();
    ChatBox *chatBox = _buildChatBox();
    middle->addWidget(sidebar);
    middle->addWidget(chatBox, 1);
    // A conversation opened from a search shows the words found.
    connect(sidebar, &ChatSidebar::searchWordsChanged, chatBox, &ChatBox::setMarkedWords);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_header);
    layout->addLayout(middle, 1);
    layout->addWidget(_buildFooter());

    // The notice floats over the bottom of the page.
    _notice = new QLabel(this);
    _notice->setObjectName(QStringLiteral("notice"));
    _notice->setTextFormat(Qt::PlainText);
    _notice->setWordWrap(true);
    _notice->setContentsMargins(16, 14, 16, 14);
    _notice->setAutoFillBackground(true);
    _notice->hide();

    connect(&_eightBall, &MagicEightBall::noticeChanged, this, &ChatWindow::_renderNotice);

    _applyColors();
    _applyHeaderState();
    connect(&_settings, &AppSettings::changed, this, &ChatWindow::_applyHeaderState);
}

QWidget *ChatWindow::_buildHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("chatHeader"));
    header->setAutoFillBackground(true);

    _settingsButton = new QToolButton(header);
    _settingsButton->setObjectName(QStringLiteral("settingsButton"));
    _settingsButton->setAccessibleName(QStringLiteral("Settings"));
    _settingsButton->setToolTip(QStringLiteral("Settings"));
    _settingsButton->setAutoRaise(true);
    _settingsButton->setIconSize(QSize(24, 24));
    _settingsButton->setCursor(Qt::PointingHandCursor);
    connect(_settingsButton, &QToolButton::clicked, this, [this] {
        if (_onOpenSettings) {
            _onOpenSettings();
        }
    });

    _enterOverlayButton = new QPushButton(QStringLiteral("Enter overlay"), header);
    _enterOverlayButton->setObjectName(QStringLiteral("enterOverlayButton"));
    _enterOverlayButton->setAccessibleName(_enterOverlayButton->text());
    connect(_enterOverlayButton, &QPushButton::clicked, this, [this] {
        if (_onEnterOverlay) {
            _onEnterOverlay();
        }
    });

    _predictButton = new QPushButton(QStringLiteral("Consult Magic 8 Ball"), header);
    _predictButton->setObjectName(QStringLiteral("predictButton"));
    _predictButton->setAccessibleName(_predictButton->text());
    connect(_predictButton, &QPushButton::clicked, this, &ChatWindow::_runPredict);

    auto *avatar = new AvatarButton(_settings, header);
    _avatar = avatar->circle;
    _avatarButton = avatar;
    connect(_avatarButton, &QAbstractButton::clicked, this, &ChatWindow::_onAvatarTapped);

    // Spread across the bar: first at the left edge, last at the right,
    // the free room shared out between them.
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(headerSpacing);
    row->addWidget(_settingsButton);
    row->addStretch(1);
    row->addWidget(_enterOverlayButton);
    row->addStretch(1);
    row->addWidget(_predictButton);
    row->addStretch(1);
    row->addWidget(_avatarButton);
    return header;
}

ChatSidebar *ChatWindow::_buildSidebar()
{
    return new ChatSidebar(_history, this);
}

ChatBox *ChatWindow::_buildChatBox()
{
    return new ChatBox(_history, _flow, this);
}

QWidget *ChatWindow::_buildFooter()
{
    return new ChatFooter(_updaterController, this);
}

void ChatWindow::_applyHeaderState()
{
    // Read afresh on every notification of the settings model.
    const bool signedIn = _settings.email().has_value();
    _enterOverlayButton->setEnabled(signedIn);
    _predictButton->setEnabled(signedIn);
    const QString avatarName = signedIn ? QStringLiteral("Account") : QStringLiteral("Sign in");
    _avatarButton->setAccessibleName(avatarName);
    _avatarButton->setToolTip(avatarName);
    // What the circle shows, for those who cannot see it.
    switch (_avatar->look()) {
    case AvatarCircle::Look::Person: _avatarButton->setAccessibleDescription(QString()); break;
    case AvatarCircle::Look::Picture: _avatarButton->setAccessibleDescription(QStringLiteral("Picture")); break;
    case AvatarCircle::Look::Initials: _avatarButton->setAccessibleDescription(_avatar->initials()); break;
    }
}

void ChatWindow::_applyColors()
{
    // The shell's theme reaches this window as the palette it inherits.
    const Brightness brightness = brightnessOf(palette());
    const SchemeColors scheme = schemeFromSeed(mainSeedColor, brightness);

    QPalette headerColors = _header->palette();
    headerColors.setColor(QPalette::Window, scheme.primaryContainer);
    headerColors.setColor(QPalette::WindowText, scheme.onPrimaryContainer);
    _header->setPalette(headerColors);
    _settingsButton->setIcon(PaintedIcons::gear(scheme.onPrimaryContainer));

    QPalette noticeColors = _notice->palette();
    noticeColors.setColor(QPalette::Window, scheme.inverseSurface);
    noticeColors.setColor(QPalette::WindowText, scheme.onInverseSurface);
    _notice->setPalette(noticeColors);
}

void ChatWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange) {
        // The shell's theme decides the header's colours; palettes set here
        // do not propagate back up, so this does not loop.
        if (_header && _notice) {
            _applyColors();
        }
    }
    QWidget::changeEvent(event);
}

void ChatWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _placeNotice();
}

void ChatWindow::_onAvatarTapped()
{
    if (_settings.email()) {
        if (_onOpenSettings) {
            _onOpenSettings();
        }
        return;
    }
    // Not awaited; its failure is logged, not shown.
    launchDetached(_api.startSignIn(), QStringLiteral("startSignIn"));
}

void ChatWindow::_runPredict()
{
    launchDetached(_callPredict(QPointer<QWidget>(_header)), QStringLiteral("_callPredict"));
}

QCoro::Task<> ChatWindow::_callPredict(QPointer<QWidget> context)
{
    if (!context || !context->isVisible()) {
        co_return;
    }
    QPointer<ChatWindow> self(this);
    auto consulting = _eightBall.consult();
    const MagicEightBall::Answer answer = co_await std::move(consulting);
    if (!self) {
        co_return;
    }
    if (!answer.prediction) {
        _showErrorDialog(answer.error);
    } else if (context && context->isVisible()) {
        _eightBall.showNotice(*answer.prediction);
    }
}

void ChatWindow::_showErrorDialog(const QString &message)
{
    if (!isVisible()) {
        return;
    }
    // Shown as a pop-up: it takes the input while open, and a click
    // anywhere else closes it.
    auto *dialog = new AlertDialog(message, this);
    dialog->show();
}

QString ChatWindow::currentNotice() const
{
    return _eightBall.currentNotice().value_or(QString());
}

void ChatWindow::_renderNotice()
{
    const std::optional<QString> &text = _eightBall.currentNotice();
    if (!text) {
        _notice->hide();
        return;
    }
    _notice->setText(*text);
    _notice->setAccessibleName(*text);
    _placeNotice();
    _notice->show();
    _notice->raise();
}

void ChatWindow::_placeNotice()
{
    if (!_notice) {
        return;
    }
    const int width = this->width();
    _notice->setFixedWidth(width);
    _notice->adjustSize();
    _notice->move(0, height() - _notice->height());
}
