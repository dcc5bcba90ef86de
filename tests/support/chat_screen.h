#pragma once

// The chat window of a running program as a user sees and drives it: read
// through the accessibility tree (tests/desktop/chat_accessibility.py),
// typed into and clicked with xdotool.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace desktop {

struct ChatScreen
{
    QStringList entries;           // the sidebar's entries, top to bottom
    QStringList bubbles;           // the messages' texts, top to bottom
    std::optional<QString> prompt; // the prompt field's text, when it shows
    bool signedIn = false;
    bool ok = false; // the tree could be read
    QString raw;     // what the script printed

    // One look at the program's screen.
    static ChatScreen of(qint64 pid);
    // Looks until the screen passes the check, the time runs out or `stop`
    // says to give up; the last look either way (the caller checks it,
    // which tells more than a time-out).
    static ChatScreen waitFor(qint64 pid, const std::function<bool(const ChatScreen &)> &check, int milliseconds = 30000,
                              const std::function<bool()> &stop = {});

    // The last bubble is devhost's reply, typed out to its end (no typing
    // cursor left).
    bool replyFinished() const;
    QString describe() const;
};

// Focuses the program's window and its prompt field, types the text and
// presses Enter.
bool typeAndEnter(qint64 pid, const QString &text);
// Clicks the control of that accessible name.
bool click(qint64 pid, const QString &name);

} // namespace desktop
