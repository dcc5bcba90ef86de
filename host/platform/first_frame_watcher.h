#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

// Tells when a widget's window has shown its first frame: the first expose
// of its native window, after that expose (and the paint it brings) has
// been handled. Work the first frame does not need can wait for it, so the
// window appears sooner.
class FirstFrameWatcher : public QObject
{
    Q_OBJECT

public:
    // Watches the window that holds `widget` (the widget itself when it is
    // a window); the watcher is a child of the widget.
    explicit FirstFrameWatcher(QWidget *widget);

    bool hasShown() const { return _shown; }

Q_SIGNALS:
    // Once, after the first frame.
    void shown();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_widget;
    QPointer<QWindow> _native;
    bool _shown = false;
};
