#pragma once

#include "app/components/theme.h"

#include <QWidget>

class AppSettings;
class ChatHistory;

// The application shell: hosts the home page, carries the colour theme
// (generated from mainSeedColor, light or dark as the operating system
// asks), and is the context over which error dialogs are shown.
class AppShell : public QWidget
{
    Q_OBJECT

public:
    explicit AppShell(QWidget *home, QWidget *parent = nullptr);

    Brightness brightness() const { return _brightness; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _applyTheme();

    Brightness _brightness = Brightness::Light;
};

// The application root. It has no state: build() makes the shell with its
// home page, which gets the settings model and the conversation store (the
// process-wide singletons) through its constructor, and attaches the
// navigator key to the shell.
class MyApp
{
public:
    static constexpr const char *title = "V\u0101rnu";

    static AppShell *build(AppSettings &settings, ChatHistory &history);
};
