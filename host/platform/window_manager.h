#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

// The program's one top-level window and the operations on it. The window
// is created hidden by ensureInitialized; start-up prepares it (size,
// place, title, ...) before it is first shown, so it never appears at
// another size or place.
class WindowManager : public QObject
{
    Q_OBJECT

public:
    enum class TitleBarStyle { Normal, Hidden };

    static WindowManager &instance();

    // Creates the hidden top-level window.
    QCoro::Task<> ensureInitialized();

    QWidget *window() const { return _window.data(); }
    // Puts the page into the window, replacing any earlier one.
    void setContent(QWidget *content);

    QCoro::Task<> waitUntilReadyToShow();
    void setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible);
    bool isFullScreen() const;
    void setFullScreen(bool on);
    bool isMaximized() const;
    void maximize();
    void unmaximize();
    bool isMinimized() const;
    void restore();
    QSize size() const;
    void setSize(QSize size);
    // Places the window in the middle of the visible area of the display
    // under the mouse pointer, or of the primary display when the pointer
    // is on none.
    void center();
    void setMinimumSize(QSize size);
    void setBackgroundColor(QColor color);
    void setTitle(const QString &title);
    void show();
    void focus();

    TitleBarStyle titleBarStyle() const { return _titleBarStyle; }
    bool windowButtonVisible() const { return _windowButtonVisible; }

Q_SIGNALS:
    void focused();
    void blurred();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    WindowManager() = default;

    QPointer<QWidget> _window;
    TitleBarStyle _titleBarStyle = TitleBarStyle::Normal;
    bool _windowButtonVisible = true;
};

extern WindowManager &windowManager;
