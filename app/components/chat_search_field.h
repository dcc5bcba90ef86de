#pragma once

#include <QLineEdit>

// The sidebar's search field. While it holds text, Esc is its own: it
// empties the field, and the window's Esc waits (the field claims the key
// the way Qt asks widgets before shortcuts, by accepting its
// ShortcutOverride). Down asks to move the keyboard to the entries.
class ChatSearchField : public QLineEdit
{
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

Q_SIGNALS:
    void toEntriesRequested();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
};
