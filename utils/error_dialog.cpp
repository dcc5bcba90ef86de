#include "utils/error_dialog.h"

#include "utils/app_navigator.h"
#include "utils/async.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QColor errorRed(0xD3, 0x2F, 0x2F);

// The error-outline sign: a red ring with an exclamation mark.
class ErrorOutlineIcon : public QWidget
{
public:
    explicit ErrorOutlineIcon(QWidget *parent) : QWidget(parent) { setFixedSize(24, 24); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(errorRed, 2.0);
        painter.setPen(pen);
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawLine(QPointF(12, 7.5), QPointF(12, 13.5));
        painter.drawPoint(QPointF(12, 16.5));
    }
};

} // namespace

MessageDialogParts layOutMessageDialog(QDialog *dialog, const QString &names, const QString &message, QWidget *icon)
{
    auto *titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    if (icon) {
        titleRow->addWidget(icon);
    }
    auto *title = new QLabel(QStringLiteral("Error"), dialog);
    title->setObjectName(names + QStringLiteral("Title"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    title->setFont(titleFont);
    titleRow->addWidget(title);
    titleRow->addStretch();

    auto *content = new QLabel(message, dialog);
    content->setObjectName(names + QStringLiteral("Message"));
    content->setWordWrap(true);
    content->setTextFormat(Qt::PlainText);

    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);

    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);
    layout->addLayout(titleRow);
    layout->addWidget(content);
    layout->addWidget(buttons);
    dialog->setMinimumWidth(320);
    return {title, content, ok};
}

ErrorDialog::ErrorDialog(const QString &message, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("errorDialog"));
    setModal(true);
    setWindowTitle(QStringLiteral("Error"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    const MessageDialogParts parts =
        layOutMessageDialog(this, QStringLiteral("error"), message, new ErrorOutlineIcon(this));
    QPalette titlePalette = parts.title->palette();
    titlePalette.setColor(QPalette::WindowText, errorRed);
    parts.title->setPalette(titlePalette);
    parts.message->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void ErrorDialog::reject() {}

bool ErrorDialogPresenter::canShow() const
{
    return AppNavigator::context() != nullptr;
}

QCoro::Task<> ErrorDialogPresenter::show(QString message)
{
    QWidget *context = AppNavigator::context();
    if (!context) {
        co_return;
    }
    // Over the top-level window rather than the page in front: pages come
    // and go under an open dialog.
    QPointer<ErrorDialog> dialog = new ErrorDialog(message, context->window());
    dialog->open();
    co_await SignalOrDestroyed(dialog.data(), &QDialog::finished);
    if (dialog) {
        dialog->deleteLater();
    }
}
