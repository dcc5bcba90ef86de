#pragma once

#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>

// What a tooltip of that text shows, decided as Qt decides it: rich text
// when it looks like HTML, else plain. `requested` gets the resources
// (pictures, style sheets) the rich text would load; none is loaded.
inline QString shownToolTip(const QString &tip, QStringList *requested)
{
    class RecordingDocument : public QTextDocument
    {
    public:
        QStringList requested;

    protected:
        QVariant loadResource(int type, const QUrl &name) override
        {
            Q_UNUSED(type);
            requested << name.toString();
            return {};
        }
    } document;
    if (Qt::mightBeRichText(tip)) {
        document.setHtml(tip);
    } else {
        document.setPlainText(tip);
    }
    *requested = document.requested;
    return document.toPlainText();
}
