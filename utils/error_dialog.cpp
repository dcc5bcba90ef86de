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

ErrorDialog::ErrorDialog(const QString &message, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("errorDialog"));
    setModal(true);
    setWindowTitle(QStringLiteral("Error"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    auto *titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    titleRow->addWidget(new ErrorOutlineIcon(this));
    auto *title = new QLabel(QStringLiteral("Error"), this);
    title->setObjectName(QStringLiteral("errorTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    title->setFont(titleFont);
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, errorRed);
    title->setPalette(titlePalette);
    titleRow->addWidget(title);
    titleRow->addStretch();

    auto *content = new QLabel(message, this);
    content->setObjectName(QStringLiteral("errorMessage"));
    content->setWordWrap(true);
    content->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content->setTextFormat(Qt::PlainText);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);
    layout->addLayout(titleRow);
    layout->addWidget(content);
    layout->addWidget(buttons);
    setMinimumWidth(320);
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
