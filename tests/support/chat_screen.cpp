#include "support/chat_screen.h"

#include "support/desktop_program.h"
#include "support/desktop_session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace desktop {

namespace {

const QString script = QStringLiteral("chat_accessibility.py");

} // namespace

ChatScreen ChatScreen::of(qint64 pid)
{
    ChatScreen screen;
    int exitCode = -1;
    screen.raw = runScript(script, {QStringLiteral("state"), QString::number(pid)}, &exitCode);
    const QJsonObject state = QJsonDocument::fromJson(screen.raw.toUtf8()).object();
    if (exitCode != 0 || state.isEmpty()) {
        return screen;
    }
    for (const QJsonValue &entry : state.value(QStringLiteral("entries")).toArray()) {
        screen.entries << entry.toString();
    }
    for (const QJsonValue &bubble : state.value(QStringLiteral("bubbles")).toArray()) {
        screen.bubbles << bubble.toString();
    }
    if (state.value(QStringLiteral("prompt")).isString()) {
        screen.prompt = state.value(QStringLiteral("prompt")).toString();
    }
    screen.signedIn = state.value(QStringLiteral("signedIn")).toBool();
    screen.ok = true;
    return screen;
}

ChatScreen ChatScreen::waitFor(qint64 pid, const std::function<bool(const ChatScreen &)> &check, int milliseconds,
                               const std::function<bool()> &stop)
{
    ChatScreen last;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            if (stop && stop()) {
                return true;
            }
            last = of(pid);
            return last.ok && check(last);
        },
        milliseconds));
    return last;
}

bool ChatScreen::replyFinished() const
{
    return !bubbles.isEmpty() && bubbles.last().contains(QStringLiteral("search tool: off"))
        && !bubbles.last().contains(QChar(u'\u258C'));
}

QString ChatScreen::describe() const
{
    return QStringLiteral("entries: [%1]\nbubbles: [%2]\nprompt: %3\n%4")
        .arg(entries.join(QStringLiteral(" | ")), bubbles.join(QStringLiteral(" | ")),
             prompt.value_or(QStringLiteral("<none>")), raw.left(2000));
}

bool typeAndEnter(qint64 pid, const QString &text)
{
    const QString window = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--pid"),
                                                           QString::number(pid), QStringLiteral("--onlyvisible"),
                                                           QStringLiteral("--name"), QStringLiteral(".")})
                               .split(u'\n', Qt::SkipEmptyParts)
                               .value(0)
                               .trimmed();
    if (window.isEmpty() || !xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window})) {
        return false;
    }
    // The script returns once the field has the focus.
    int exitCode = -1;
    runScript(script, {QStringLiteral("focus"), QString::number(pid)}, &exitCode);
    return exitCode == 0 && xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text})
        && xdotool({QStringLiteral("key"), QStringLiteral("Return")});
}

bool click(qint64 pid, const QString &name)
{
    int exitCode = -1;
    const QStringList where =
        runScript(script, {QStringLiteral("where"), QString::number(pid), name}, &exitCode).trimmed().split(u' ');
    return exitCode == 0 && where.size() == 2
        && xdotool({QStringLiteral("mousemove"), where[0], where[1], QStringLiteral("click"), QStringLiteral("1")});
}

} // namespace desktop
