#include "app/models/chat_export.h"

#include "host/platform/private_file.h"

#include <QStringList>

namespace ChatExport {

namespace {

// How a message's text goes into the file. Markdown read by any viewer is
// one document: a reply's own Markdown can end, open or fake the structure
// around it (an HTML block such as <pre>, <script>, <style>, <textarea> or
// <!-- left open runs to the end of the file and hides every later message;
// a "## User" line or a setext underline makes a heading of the export's
// own level; an open code fence swallows what follows). So a message stays
// Markdown, rendered as such, only when it holds nothing that can reach
// beyond its own blocks (see isSelfContained). Every other message goes in
// whole as a fenced code block tagged "markdown": its text stands as it was
// written, nothing in it is read as Markdown or HTML, and the fence is made
// of more backticks than any run of backticks in the text, so no line of
// it can close the block. Viewers show it as Markdown source.

// The characters a line may start with before a heading or an underline
// counts as one inside a list item or a quote: blanks, quote and list
// markers, the digits and delimiters of ordered lists.
bool isContainerMark(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('>') || c == QLatin1Char('-')
        || c == QLatin1Char('+') || c == QLatin1Char('*') || c == QLatin1Char('.') || c == QLatin1Char(')')
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// Whether a line can make a heading: a '#' behind nothing but container
// marks (an ATX heading, also inside a list or a quote), or a line of
// nothing but those marks and '=' holding a '-' or '=' (a setext underline,
// which turns the line above into a heading, or a "---" rule that some
// tools take for the start of metadata).
bool canMakeHeading(QStringView line)
{
    bool underline = false;
    for (const QChar c : line) {
        if (c == QLatin1Char('#')) {
            return true;
        }
        if (c == QLatin1Char('=') || c == QLatin1Char('-')) {
            underline = true;
        } else if (!isContainerMark(c)) {
            return false;
        }
    }
    return underline;
}

// Whether the text, read as CommonMark (and the common extensions), forms
// blocks that all end with it: no raw HTML or autolink (every '<'), no
// code fence ("```", "~~~"), no math or comment block of the editors that
// have them ("$$", "%%"), no fenced div (":::"), no link or footnote
// definition ("]:", which would change links elsewhere in the file), and
// no line that can make a heading. Paragraphs, lists, quotes, tables,
// emphasis and inline code all end at the blank line before the next
// heading.
bool isSelfContained(const QString &text)
{
    if (text.contains(QLatin1Char('<'))) {
        return false;
    }
    for (const char *opener : {"```", "~~~", "$$", "%%", ":::", "]:"}) {
        if (text.contains(QLatin1String(opener))) {
            return false;
        }
    }
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        if (canMakeHeading(line)) {
            return false;
        }
    }
    return true;
}

// The text as a fenced code block that nothing in it can close.
QString fenced(const QString &text)
{
    qsizetype longest = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c == QLatin1Char('`') ? run + 1 : 0;
        longest = qMax(longest, run);
    }
    const QString fence(qMax<qsizetype>(3, longest + 1), QLatin1Char('`'));
    return fence + QStringLiteral("markdown\n") + text + QLatin1Char('\n') + fence;
}

// Text for a heading of the export's own (the title, a role as written):
// one line, with every character that Markdown or a viewer's extensions
// read inline escaped by a backslash, so that raw HTML ("<img src=x>"), an
// entity, emphasis, links or a closing "#" sequence show as written.
QString escapedInline(const QString &text)
{
    static const QString special = QStringLiteral("\\`*_[]<>&#~|$%{}");
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (special.contains(c)) {
            escaped += QLatin1Char('\\');
        }
        escaped += c;
    }
    return escaped;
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
    QString text = QStringLiteral("# ") + (title.isEmpty() ? QStringLiteral("Conversation") : escapedInline(title))
        + QStringLiteral("\n\n");
    text += QStringLiteral("Last changed ")
        + chat.lastUpdated.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QLatin1Char('\n');
    for (const ChatMessagePtr &message : chat.messages()) {
        text += QStringLiteral("\n## ") + escapedInline(roleHeading(message->role())) + QLatin1Char('\n');
        QString body = message->markdown();
        body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        body.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        while (body.endsWith(QLatin1Char('\n'))) {
            body.chop(1);
        }
        if (!body.trimmed().isEmpty()) {
            text += QLatin1Char('\n') + (isSelfContained(body) ? body : fenced(body)) + QLatin1Char('\n');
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
