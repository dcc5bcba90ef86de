#pragma once

#include "utils/dialog_service.h"

#include <QDialog>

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
