#pragma once

#include "app/models/chat.h"

#include <QString>

// A conversation as one Markdown file, for the user to keep or share. The
// copy is not encrypted: the screens say so before it is written.
namespace ChatExport {

// The heading a message goes under: "User" for the user's questions,
// "Assistant" for the service's replies, "Thinking" for a pending reply's
// placeholder, "Error" for a local notice, and any other role as written.
QString roleHeading(const QString &role);

// The conversation as Markdown: the title as the first heading, the time of
// its last change, then each message, oldest first, under a heading of its
// role. Nothing a message or the title holds can end, open or fake that
// structure: the title and the role headings are escaped, a message whose
// Markdown stays within its own blocks goes in as it is, and any other
// goes in whole as a fenced code block tagged "markdown" that no line of it
// can close. Line breaks are "\n"; the text ends with one.
QString markdown(const Chat &chat);

// A file name for the conversation's copy: its title with every character
// that cannot stand in a file name on Windows or Linux (path separators,
// < > : " | ? *, control characters) made "_", white space run together,
// dots and blanks trimmed from both ends, at most maxNameLength characters,
// and ".md" appended. A name Windows reserves for a device ("con",
// "LPT1", also before an extension) gets "_" appended; an empty result
// becomes "Conversation".
QString fileName(const QString &title);
constexpr qsizetype maxNameLength = 80;

// Writes the Markdown to the path as UTF-8, whole and readable by the
// current user only, replacing any file there at once (never half-written).
// Throws std::runtime_error on failure.
void write(const Chat &chat, const QString &path);

} // namespace ChatExport
