#pragma once

#include "app/models/chat.h"

#include <QString>

#include <functional>

class QWidget;

// Exports a conversation as a Markdown file where the user chooses: a save
// dialog that starts in the documents folder with the conversation's title
// as the file name and says in its title that the copy is not encrypted,
// then the file, written whole and readable by the user only. A failure is
// logged and shown in the error dialog.
class ChatExporter
{
public:
    // Asks for the path to save to: (parent, dialog title, proposed path,
    // file filter) to the chosen path, empty when the user cancels.
    using ChooseSavePath = std::function<QString(QWidget *parent, const QString &title, const QString &proposedPath,
                                                 const QString &filter)>;

    static const QString dialogTitle;
    static const QString fileFilter;

    // The system's save dialog (QFileDialog::getSaveFileName), or Qt's own
    // where the system's cannot work (nativeFileDialogProblem).
    static ChooseSavePath systemDialog();

    explicit ChatExporter(ChooseSavePath choose = systemDialog());

    void setChooser(ChooseSavePath choose) { _choose = std::move(choose); }

    // The path the dialog proposes: the documents folder and the title's
    // file name.
    static QString proposedPath(const Chat &chat);

    // Asks where and writes the file; the path written, or empty when the
    // user cancelled or the write failed. The dialog is modal over the
    // parent's window.
    QString exportChat(QWidget *parent, ChatPtr chat) const;

private:
    ChooseSavePath _choose;
};
