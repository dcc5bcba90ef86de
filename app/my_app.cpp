#include "app/my_app.h"

#include "utils/app_navigator.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

AppShell::AppShell(AppSettings &settings, ChatHistory &history, QWidget *home, QWidget *parent)
    : QWidget(parent), _settings(&settings), _history(&history)
{
    setObjectName(QStringLiteral("appShell"));
    setWindowTitle(QString::fromUtf8(MyApp::title));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(home);
    _applyTheme();
}

const AppShell *AppShell::_shellOf(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (const auto *shell = qobject_cast<const AppShell *>(w)) {
            return shell;
        }
    }
    return nullptr;
}

AppSettings *AppShell::settingsOf(const QWidget *widget)
{
    const AppShell *shell = _shellOf(widget);
    return shell ? shell->_settings : nullptr;
}

ChatHistory *AppShell::chatHistoryOf(const QWidget *widget)
{
    const AppShell *shell = _shellOf(widget);
    return shell ? shell->_history : nullptr;
}

void AppShell::_applyTheme()
{
    _applying = true;
    _brightness = systemBrightness();
    setPalette(paletteFromSeed(mainSeedColor, _brightness));
    _applying = false;
}

void AppShell::changeEvent(QEvent *event)
{
    // Follow the operating system when it switches between light and dark.
    if (event->type() == QEvent::ApplicationPaletteChange && !_applying) {
        _applyTheme();
    }
    QWidget::changeEvent(event);
}

AppShell *MyApp::build(AppSettings &settings, ChatHistory &history)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto *shell = new AppShell(settings, history, new PlaceholderPage(mainSeedColor));
    AppNavigator::navigatorKey().attach(shell);
    return shell;
}

PlaceholderPage::PlaceholderPage(QColor windowColor, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("placeholderPage"));
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, windowColor);
    colours.setColor(QPalette::WindowText, Qt::white);
    setPalette(colours);
    auto *label = new QLabel(QString::fromUtf8(MyApp::title), this);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 2.5);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label);
}
