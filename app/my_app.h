#pragma once

#include "app/theme.h"

#include <QPointer>
#include <QWidget>

class AppSettings;
class ChatHistory;

// The application shell: hosts the home page, carries the colour theme
// (generated from mainSeedColor, light or dark as the operating system
// asks), supplies the settings model and the conversation store to every
// screen below it, and is the context over which error dialogs are shown.
class AppShell : public QWidget
{
    Q_OBJECT

public:
    AppShell(AppSettings &settings, ChatHistory &history, QWidget *home, QWidget *parent = nullptr);

    Brightness brightness() const { return _brightness; }

    // The models supplied to the screens: a screen finds them through the
    // shell it is placed in. Both are the process-wide singletons.
    static AppSettings *settingsOf(const QWidget *widget);
    static ChatHistory *chatHistoryOf(const QWidget *widget);

protected:
    void changeEvent(QEvent *event) override;

private:
    static const AppShell *_shellOf(const QWidget *widget);
    void _applyTheme();

    AppSettings *_settings;
    ChatHistory *_history;
    Brightness _brightness = Brightness::Light;
    bool _applying = false;
};

// The application root. It has no state: build() makes the shell with its
// home page and attaches the navigator key to it.
class MyApp
{
public:
    static constexpr const char *title = "V\u0101rnu";

    static AppShell *build(AppSettings &settings, ChatHistory &history);
};
