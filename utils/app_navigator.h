#pragma once

#include <QPointer>
#include <QWidget>

// Identifies the application shell's navigator: the widget over which
// dialogs of code outside any screen are shown.
class NavigatorKey
{
public:
    QWidget *currentContext() const { return _shell.data(); }
    // Makes the shell the context of dialogs, and the error dialog what
    // shows the error-dialog queue's messages.
    void attach(QWidget *shell);

private:
    QPointer<QWidget> _shell;
};

// Gives code outside any screen access to the shell's navigator.
class AppNavigator
{
public:
    AppNavigator() = delete;

    static NavigatorKey &navigatorKey();
    // The shell, or nothing while it has not been built (or is gone).
    static QWidget *context() { return navigatorKey().currentContext(); }
};
