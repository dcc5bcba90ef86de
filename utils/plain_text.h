#pragma once

#include <QString>

// A tooltip that shows the text exactly as written. Qt decides by itself
// whether a tooltip is rich text, and rich text loads the pictures it names
// (a local file, read on the UI thread). Text from the service or from the
// user is therefore escaped into a paragraph that keeps its spaces and line
// breaks.
inline QString plainTextToolTip(const QString &text)
{
    if (text.isEmpty()) {
        return text;
    }
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}
