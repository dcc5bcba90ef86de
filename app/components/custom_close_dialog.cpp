#include "app/components/custom_close_dialog.h"

#include "app/components/chat_colors.h"
#include "app/components/painted_icons.h"
#include "app/components/theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace {

QPainterPath roundedPath(const QRectF &rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, CustomCloseDialog::radius, CustomCloseDialog::radius);
    return path;
}

// The dimming layer over the page behind the dialog; a press on it ends
// the dialog without a result.
class Barrier : public QWidget
{
public:
    Barrier(QWidget *window, QDialog *dialog) : QWidget(window), _dialog(dialog)
    {
        setObjectName(QStringLiteral("dialogBarrier"));
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(window->rect());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, 0x8A));
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (_dialog) {
            _dialog->reject();
        }
    }

private:
    QPointer<QDialog> _dialog;
};

} // namespace

CustomCloseDialog::CustomCloseDialog(QWidget *parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_WindowPropagation);  // the page's palette and font
#ifdef Q_OS_WIN
    // The corners are left out by transparency; elsewhere a mask cuts them,
    // as X11 without a compositing manager has no transparency.
    setAttribute(Qt::WA_TranslucentBackground);
#endif
    setModal(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);

    _closeButton = new QToolButton(this);
    _closeButton->setObjectName(QStringLiteral("closeButton"));
    _closeButton->setAccessibleName(QStringLiteral("Close"));
    _closeButton->setToolTip(QStringLiteral("Close"));
    _closeButton->setAutoRaise(true);
    _closeButton->setIconSize(QSize(24, 24));
    _closeButton->setFixedSize(40, 40);
    _closeButton->setCursor(Qt::PointingHandCursor);
    connect(_closeButton, &QToolButton::clicked, this, [this] {
        Q_EMIT closeRequested();
        accept();
    });
    _applyColors();
}

CustomCloseDialog::~CustomCloseDialog()
{
    _removeBarrier();
}

void CustomCloseDialog::setContent(QWidget *content)
{
    if (_content) {
        layout()->removeWidget(_content);
        _content->deleteLater();
    }
    _content = content;
    layout()->addWidget(content);
    _closeButton->raise();
}

void CustomCloseDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(QRectF(rect())), palette().color(QPalette::Window));
}

void CustomCloseDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    _closeButton->move(width() - _closeButton->width() - 4, 4);
#ifndef Q_OS_WIN
    setMask(QRegion(roundedPath(QRectF(rect())).toFillPolygon().toPolygon()));
#endif
    if (isVisible()) {
        _placeOverParent();
    }
}

void CustomCloseDialog::showEvent(QShowEvent *event)
{
    QWidget *window = parentWidget() ? parentWidget()->window() : nullptr;
    if (window && !_barrier) {
        _parentWindow = window;
        _barrier = new Barrier(window, this);
        _barrier->show();
        _barrier->raise();
        window->installEventFilter(this);
        // Keys for the page are caught before anything else sees them (an
        // application's filters run newest first).
        QCoreApplication::instance()->installEventFilter(this);
        _focusConnection = connect(qGuiApp, &QGuiApplication::focusWindowChanged, this,
                                   &CustomCloseDialog::_onFocusWindowChanged);
        _ownWindowFocused = windowHandle() && QGuiApplication::focusWindow() == windowHandle();
    }
    _placeOverParent();
    QDialog::showEvent(event);
}

void CustomCloseDialog::hideEvent(QHideEvent *event)
{
    _removeBarrier();
    QDialog::hideEvent(event);
}

void CustomCloseDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange) {
        _applyColors();
    }
    QDialog::changeEvent(event);
}

bool CustomCloseDialog::_isInParentWindow(QObject *object) const
{
    if (!_parentWindow || !object) {
        return false;
    }
    if (object->isWindowType()) {
        return object == _parentWindow->windowHandle();
    }
    if (object->isWidgetType()) {
        return static_cast<QWidget *>(object)->window() == _parentWindow;
    }
    return false;
}

void CustomCloseDialog::_onFocusWindowChanged(QWindow *window)
{
    // The toolkit tells the windows that gained and lost the keyboard only
    // after every listener of this change has run; until then the dialog
    // must stay, whatever those listeners do.
    if (QWindow *own = windowHandle(); own && (window == own || _ownWindowFocused)) {
        ++_focusChangesInFlight;
        connect(own, &QWindow::activeChanged, this, &CustomCloseDialog::_onOwnWindowActiveChanged, Qt::UniqueConnection);
    }
    _ownWindowFocused = window && window == windowHandle();
    if (!window || !_parentWindow || window != _parentWindow->windowHandle() || _reactivationPending) {
        return;
    }
    // The page's window got the keyboard while the dialog is open: hand it
    // back, once the window system has finished this activation.
    _reactivationPending = true;
    QTimer::singleShot(0, this, [this] {
        _reactivationPending = false;
        if (isVisible()) {
            raise();
            activateWindow();
        }
    });
}

bool CustomCloseDialog::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
        if (isVisible() && _isInParentWindow(watched)) {
            const auto *key = event->type() == QEvent::KeyPress ? static_cast<QKeyEvent *>(event) : nullptr;
            if (key && key->key() == Qt::Key_Escape && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
                reject();
            }
            return true;
        }
        break;
    default:
        break;
    }
    // The dialog and the barrier follow the page's window.
    if (watched == _parentWindow && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        if (_barrier) {
            _barrier->setGeometry(_parentWindow->rect());
        }
        _placeOverParent();
    }
    return QDialog::eventFilter(watched, event);
}

void CustomCloseDialog::_applyColors()
{
    if (_applyingColors || !_closeButton) {
        // setPalette below reports a palette change of its own; the page's
        // palette also arrives while the frame is being built.
        return;
    }
    _applyingColors = true;
    // The frame sets colours of its own: the page's palette says light or
    // dark.
    const SchemeColors scheme = schemeFromSeed(mainSeedColor, brightnessOf(surroundingPalette(this)));
    QPalette colors = palette();
    colors.setColor(QPalette::Window, scheme.secondaryContainer);
    colors.setColor(QPalette::WindowText, scheme.onSecondaryContainer);
    setPalette(colors);
    _closeButton->setIcon(PaintedIcons::cross(scheme.onSecondaryContainer));
    _applyingColors = false;
    update();
}

void CustomCloseDialog::_placeOverParent()
{
    if (!_parentWindow) {
        return;
    }
    const QRect area = _parentWindow->geometry();
    const QSize size = sizeHint().expandedTo(minimumSizeHint()).expandedTo(this->size());
    move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

void CustomCloseDialog::_removeBarrier()
{
    if (_parentWindow) {
        _parentWindow->removeEventFilter(this);
    }
    if (QCoreApplication *application = QCoreApplication::instance()) {
        application->removeEventFilter(this);
    }
    disconnect(_focusConnection);
    if (_barrier) {
        // Later: the barrier may be inside its own mouse handler right now.
        _barrier->hide();
        _barrier->deleteLater();
        _barrier = nullptr;
    }
}

void CustomCloseDialog::release()
{
    hide();
    if (_focusChangesInFlight > 0) {
        _releaseRequested = true;
    } else {
        deleteLater();
    }
}

void CustomCloseDialog::_onOwnWindowActiveChanged()
{
    // The last the toolkit does with the window for one change of focus.
    _focusChangesInFlight = std::max(0, _focusChangesInFlight - 1);
    if (_releaseRequested && _focusChangesInFlight == 0) {
        _releaseRequested = false;
        deleteLater();
    }
}
