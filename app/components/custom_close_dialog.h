#pragma once

#include <QDialog>
#include <QPointer>

class QToolButton;
class QWindow;

// The frame of the program's own dialogs: a window without title bar with
// rounded corners (radius 10) in the theme's secondary container colour,
// its content padded by 20 on every side, and a close control (an icon
// button with the standard close icon, accessible name "Close") laid over
// the content at the top right corner.
//
// Over its parent's window it lays a dimming barrier: a click on it closes
// the dialog without a result (rejected), like Escape or the window
// manager's close request. The close control emits closeRequested() and
// then accepts the dialog.
//
// The dialog is modal to its parent's window: while it is open the page
// takes no input. The barrier takes the pointer; the keyboard stays with the
// dialog: when the page's window is activated (Alt+Tab, a click on its
// title bar) the dialog takes the activation back, and key events meant for
// the page are dropped, but for Escape, which closes the dialog. (Qt's own
// window modality would drop the barrier's clicks as well.)
class CustomCloseDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int radius = 10;
    static constexpr int padding = 20;

    explicit CustomCloseDialog(QWidget *parent = nullptr);
    ~CustomCloseDialog() override;

    // Places the content inside the frame; the dialog owns it.
    void setContent(QWidget *content);
    QWidget *content() const { return _content; }
    QToolButton *closeButton() const { return _closeButton; }
    // The barrier over the parent's window while the dialog is shown.
    QWidget *barrier() const { return _barrier; }

    // Deletes the dialog once the toolkit is done with its window: at the
    // next turn of the event loop, or, while a change of the keyboard focus
    // that involves the dialog's window is still being delivered (the toolkit
    // goes on using the window after its listeners have run, and one of them
    // may have closed the dialog), right after that change.
    void release();

Q_SIGNALS:
    // The close control was pressed; the dialog is accepted right after.
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _applyColors();
    void _placeOverParent();
    void _removeBarrier();
    // Whether the object is the parent's window or lies in it.
    bool _isInParentWindow(QObject *object) const;
    void _onFocusWindowChanged(QWindow *window);
    void _onOwnWindowActiveChanged();

    QWidget *_content = nullptr;
    QToolButton *_closeButton = nullptr;
    QPointer<QWidget> _barrier;
    QPointer<QWidget> _parentWindow;
    QMetaObject::Connection _focusConnection;
    bool _applyingColors = false;
    bool _reactivationPending = false;
    bool _ownWindowFocused = false;
    // Changes of the keyboard focus involving the dialog's window that are
    // still being delivered (one may start inside another, when a listener
    // lets events run).
    int _focusChangesInFlight = 0;
    bool _releaseRequested = false;
};
