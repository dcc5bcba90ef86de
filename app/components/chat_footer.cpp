#include "app/components/chat_footer.h"

#include "app/models/self_updater_controller.h"
#include "app/components/theme.h"
#include "host/platform/package_info.h"
#include "utils/app_logger.h"
#include "utils/async.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

const QString ChatFooter::copyright = QStringLiteral("\u00A9 2025 Varnu AI");

ChatFooter::ChatFooter(SelfUpdaterController &controller, QWidget *parent) : QWidget(parent), _controller(controller)
{
    setObjectName(QStringLiteral("chatFooter"));
    setFixedHeight(barHeight);
    setAutoFillBackground(true);
    QFont small = font();
    small.setPixelSize(12);  // the theme's small body text
    setFont(small);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(8);

    _versionLabel = new QLabel(QStringLiteral("v"), this);
    _versionLabel->setObjectName(QStringLiteral("versionLabel"));
    _versionLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(_versionLabel);

    _promptLabel = new QLabel(this);
    _promptLabel->setObjectName(QStringLiteral("updatePrompt"));
    _promptLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(_promptLabel);

    // A fixed half: the download's real progress is not shown.
    _progressBar = new QProgressBar(this);
    _progressBar->setObjectName(QStringLiteral("updateProgress"));
    _progressBar->setAccessibleName(QStringLiteral("Download progress"));
    _progressBar->setRange(0, 100);
    _progressBar->setValue(50);
    _progressBar->setTextVisible(false);
    _progressBar->setFixedSize(progressWidth, 4);
    layout->addWidget(_progressBar);

    _installButton = new QPushButton(QStringLiteral("Install now"), this);
    _installButton->setObjectName(QStringLiteral("installButton"));
    _installButton->setAccessibleName(QStringLiteral("Install now"));
    _installButton->setFixedHeight(installButtonHeight);
    _installButton->setAutoDefault(false);
    _installButton->setCursor(Qt::PointingHandCursor);
    connect(_installButton, &QPushButton::clicked, this,
            [this] { launchDetached(_installUpdate(), QStringLiteral("_installUpdate")); });
    layout->addWidget(_installButton);

    layout->addStretch(1);
    _copyrightLabel = new QLabel(copyright, this);
    _copyrightLabel->setObjectName(QStringLiteral("copyrightLabel"));
    _copyrightLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(_copyrightLabel);

    _applyColors();
    connect(&_controller, &SelfUpdaterController::changed, this, &ChatFooter::_rebuildPrompt);
    _rebuildPrompt();
    launchDetached(_initVersion(), QStringLiteral("_initVersion"));
}

QCoro::Task<> ChatFooter::_initVersion()
{
    const PackageInfo &package = PackageInfo::instance();
    const QString version = package.version();
    const QString buildNumber = package.buildNumber();
    _version = version;
    _versionLabel->setText(QStringLiteral("v") + _version);
    alog.i(QStringLiteral("buildNumber = ") + buildNumber);
    alog.i(QStringLiteral("version = ") + version);
    co_return;
}

void ChatFooter::_rebuildPrompt()
{
    const UpdaterStatus status = _controller.status();
    const QString version = _controller.availableVersion() ? _controller.availableVersion()->version : QStringLiteral("null");
    const bool downloading = status == UpdaterStatus::downloading;
    const bool downloaded = status == UpdaterStatus::downloaded;
    // An install request that did not install says why; every other error
    // is only logged.
    const bool notInstalled = status == UpdaterStatus::error && _controller.installFailure().has_value();
    const QString prompt = downloading    ? QStringLiteral("Downloading v%1: ").arg(version)
                           : downloaded   ? QStringLiteral("Downloaded v%1. ").arg(version)
                           : notInstalled ? QStringLiteral("v%1 not installed: %2").arg(version, *_controller.installFailure())
                                          : QString();
    if (_promptLabel->text() != prompt) {
        _promptLabel->setText(prompt);
    }
    _promptLabel->setVisible(downloading || downloaded || notInstalled);
    _progressBar->setVisible(downloading);
    _installButton->setVisible(downloaded);
}

QCoro::Task<> ChatFooter::_installUpdate()
{
    // Nothing of the footer is touched after the wait: it may be gone.
    auto install = _controller.installIfReady();
    try {
        co_await std::move(install);
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("Install failed: ") + QString::fromUtf8(error.what()));
    }
}

void ChatFooter::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
        _applyColors();
    }
    QWidget::changeEvent(event);
}

void ChatFooter::_applyColors()
{
    if (_applyingColors) {
        return;
    }
    _applyingColors = true;
    const SchemeColors scheme = schemeFromSeed(mainSeedColor, brightnessOf(parentWidget() ? parentWidget()->palette() : palette()));
    QPalette colors = palette();
    colors.setColor(QPalette::Window, scheme.primaryContainer);
    colors.setColor(QPalette::WindowText, scheme.onPrimaryContainer);
    setPalette(colors);
    _applyingColors = false;
}
