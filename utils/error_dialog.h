#pragma once

#include "utils/dialog_service.h"

#include <QDialog>

class QLabel;
class QPushButton;

// The parts of a message dialog: its title, the message and the "OK" button.
struct MessageDialogParts
{
    QLabel *title;
    QLabel *message;
    QPushButton *ok;
};

// Lays a message dialog out: a title row ("Error" in a larger font, after
// the icon when there is one), the message as plain, wrapping text, and
// one default "OK" button that accepts the dialog. The parts are named
// "<names>Title", "<names>Message" and "okButton".
MessageDialogParts layOutMessageDialog(QDialog *dialog, const QString &names, const QString &message,
                                       QWidget *icon = nullptr);

// The modal error dialog: a red error icon and "Error" as its title, the
// message as its content and one "OK" button, the only way to close it.
class ErrorDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ErrorDialog(const QString &message, QWidget *parent = nullptr);

    // Escape and the window's close button do nothing; only "OK" closes.
    void reject() override;
};

// Shows the error-dialog queue's messages as ErrorDialogs over the
// navigator's shell.
class ErrorDialogPresenter final : public ErrorPresenter
{
public:
    bool canShow() const override;
    QCoro::Task<> show(QString message) override;
};
