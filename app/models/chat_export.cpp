#include "app/models/chat_export.h"

#include "host/platform/private_file.h"

#include <QStringList>

namespace ChatExport {

namespace {

// The text with a code fence that it opens and never closes closed at its
// end (fences of three or more backticks or tildes, indented at most three
// blanks, closed by a run of the same character at least as long).
QString withFencesClosed(const QString &text)
{
    QChar fence;
    qsizetype fenceLength = 0;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        qsizetype indent = 0;
        while (indent < line.size() && indent < 4 && line.at(indent) == QLatin1Char(' ')) {
            ++indent;
        }
        if (indent > 3 || indent >= line.size()) {
            continue;
        }
        const QChar c = line.at(indent);
        if (c != QLatin1Char('`') && c != QLatin1Char('~')) {
            continue;
        }
        qsizetype run = indent;
        while (run < line.size() && line.at(run) == c) {
            ++run;
        }
        const qsizetype length = run - indent;
        if (length < 3) {
            continue;
        }
        const QStringView rest = line.sliced(run);
        if (fence.isNull()) {
            // A backtick fence's info string may hold no backtick.
            if (c == QLatin1Char('~') || !rest.contains(QLatin1Char('`'))) {
                fence = c;
                fenceLength = length;
            }
        } else if (c == fence && length >= fenceLength && rest.trimmed().isEmpty()) {
            fence = QChar();
        }
    }
    if (fence.isNull()) {
        return text;
    }
    return text + QLatin1Char('\n') + QString(fenceLength, fence);
}

bool isReservedDeviceName(QStringView base)
{
    static const QStringList devices = {QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"),
                                        QStringLiteral("nul")};
    const QString lower = base.trimmed().toString().toLower();
    if (devices.contains(lower)) {
        return true;
    }
    if (lower.size() == 4 && (lower.startsWith(QLatin1String("com")) || lower.startsWith(QLatin1String("lpt")))) {
        const QChar digit = lower.at(3);
        // COM1 to COM9, and the superscript digits Windows also takes.
        return (digit >= QLatin1Char('1') && digit <= QLatin1Char('9')) || digit == QChar(0x00B9)
            || digit == QChar(0x00B2) || digit == QChar(0x00B3);
    }
    return false;
}

QString trimmedOfDotsAndBlanks(QString name)
{
    const auto trimmable = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char(' '); };
    qsizetype start = 0;
    while (start < name.size() && trimmable(name.at(start))) {
        ++start;
    }
    qsizetype end = name.size();
    while (end > start && trimmable(name.at(end - 1))) {
        --end;
    }
    return name.sliced(start, end - start);
}

} // namespace

QString roleHeading(const QString &role)
{
    if (role == MessageRole::user) {
        return QStringLiteral("User");
    }
    if (role == MessageRole::model) {
        return QStringLiteral("Assistant");
    }
    if (role == MessageRole::thinking) {
        return QStringLiteral("Thinking");
    }
    if (role == MessageRole::error) {
        return QStringLiteral("Error");
    }
    const QString written = role.simplified();
    return written.isEmpty() ? QStringLiteral("Message") : written;
}

QString markdown(const Chat &chat)
{
    const QString title = chat.title.simplified();
    QString text =
        QStringLiteral("# ") + (title.isEmpty() ? QStringLiteral("Conversation") : title) + QStringLiteral("\n\n");
    text += QStringLiteral("Last changed ")
        + chat.lastUpdated.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QLatin1Char('\n');
    for (const ChatMessagePtr &message : chat.messages()) {
        text += QStringLiteral("\n## ") + roleHeading(message->role()) + QLatin1Char('\n');
        QString body = message->markdown();
        body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        body.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        while (body.endsWith(QLatin1Char('\n'))) {
            body.chop(1);
        }
        if (!body.trimmed().isEmpty()) {
            text += QLatin1Char('\n') + withFencesClosed(body) + QLatin1Char('\n');
        }
    }
    return text;
}

QString fileName(const QString &title)
{
    static const QString reserved = QStringLiteral("<>:\"/\\|?*");
    QString name = title.simplified();
    for (QChar &c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || reserved.contains(c)) {
            c = QLatin1Char('_');
        }
    }
    name = trimmedOfDotsAndBlanks(name);
    if (name.size() > maxNameLength) {
        name.truncate(maxNameLength);
        if (name.back().isHighSurrogate()) {
            name.chop(1);
        }
        name = trimmedOfDotsAndBlanks(name);
    }
    if (name.isEmpty()) {
        name = QStringLiteral("Conversation");
    }
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    const qsizetype baseEnd = dot < 0 ? name.size() : dot;
    if (isReservedDeviceName(QStringView(name).first(baseEnd))) {
        name.insert(baseEnd, QLatin1Char('_'));
    }
    return name + QStringLiteral(".md");
}

void write(const Chat &chat, const QString &path)
{
    writePrivateFile(path, markdown(chat).toUtf8());
}

} // namespace ChatExport
