#include "app/components/chat_exporter.h"

#include "app/models/chat_export.h"
#include "host/platform/native_file_dialog.h"
#include "host/platform/standard_folders.h"
#include "utils/app_logger.h"
#include "utils/dialog_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QWidget>

#include <exception>

const QString ChatExporter::dialogTitle = QStringLiteral("Export as Markdown (not encrypted)");
const QString ChatExporter::fileFilter = QStringLiteral("Markdown (*.md)");

ChatExporter::ChooseSavePath ChatExporter::systemDialog()
{
    return [](QWidget *parent, const QString &title, const QString &proposedPath, const QString &filter) {
        // The platform's dialog where it can work; where it would end the
        // program (GTK's file chooser without its settings schema), Qt's.
        // The option alone comes too late: the dialog makes the platform's
        // dialog as it is set up, before it reads its options, so native
        // dialogs are switched off for the application while it runs.
        const QString problem = nativeFileDialogProblem();
        if (problem.isEmpty()) {
            return QFileDialog::getSaveFileName(parent, title, proposedPath, filter);
        }
        alog.w(QStringLiteral("WARNING: The system's save dialog cannot be used (%1); using Qt's own").arg(problem));
        const bool wasOff = QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        const QString chosen = QFileDialog::getSaveFileName(parent, title, proposedPath, filter, nullptr,
                                                            QFileDialog::DontUseNativeDialog);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, wasOff);
        return chosen;
    };
}

ChatExporter::ChatExporter(ChooseSavePath choose) : _choose(std::move(choose))
{}

QString ChatExporter::proposedPath(const Chat &chat)
{
    return QDir(StandardFolders::instance().documents()).filePath(ChatExport::fileName(chat.title));
}

QString ChatExporter::exportChat(QWidget *parent, ChatPtr chat) const
{
    if (!chat || !_choose) {
        return {};
    }
    // The window, not the widget asking: the window outlives whatever
    // changes inside it while the dialog is open.
    QWidget *over = parent ? parent->window() : nullptr;
    // A copy: the dialog runs an event loop of its own.
    const ChooseSavePath choose = _choose;
    const QString path = choose(over, dialogTitle, proposedPath(*chat), fileFilter);
    if (path.isEmpty()) {
        return {};
    }
    try {
        ChatExport::write(*chat, path);
    } catch (const std::exception &error) {
        const QString reason = QString::fromUtf8(error.what());
        alog.e(QStringLiteral("ERROR: exportChat: ") + reason);
        dialogService.error(QStringLiteral("Cannot export the conversation: ") + reason);
        return {};
    }
    alog.i(QStringLiteral("Exported a conversation as Markdown to \"%1\"").arg(QDir::toNativeSeparators(path)));
    return path;
}
