#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class SelfUpdaterController;

// The thin bar along the bottom of the chat window: the program's version
// and, while an update is downloading or ready, the update prompt on the
// left; the copyright line on the right. The prompt follows the update
// controller (shared, not owned) and is rebuilt on each of its
// notifications.
class ChatFooter : public QWidget
{
    Q_OBJECT

public:
    static constexpr int barHeight = 40;
    static constexpr int progressWidth = 120;
    static constexpr int installButtonHeight = 28;
    static const QString copyright;

    explicit ChatFooter(SelfUpdaterController &controller, QWidget *parent = nullptr);

    QLabel *versionLabel() const { return _versionLabel; }
    QLabel *promptLabel() const { return _promptLabel; }
    QProgressBar *progressBar() const { return _progressBar; }
    QPushButton *installButton() const { return _installButton; }
    QLabel *copyrightLabel() const { return _copyrightLabel; }

protected:
    void changeEvent(QEvent *event) override;

private:
    // Reads the package information and shows "v" + its version text.
    QCoro::Task<> _initVersion();
    // The install button's action: asks the controller to install.
    QCoro::Task<> _installUpdate();
    void _rebuildPrompt();
    void _applyColors();

    SelfUpdaterController &_controller;
    QString _version;
    bool _applyingColors = false;

    QLabel *_versionLabel = nullptr;
    QLabel *_promptLabel = nullptr;
    QProgressBar *_progressBar = nullptr;
    QPushButton *_installButton = nullptr;
    QLabel *_copyrightLabel = nullptr;
};
