#include "host/platform/native_file_dialog.h"

QString nativeFileDialogProblem()
{
    // The system's common dialogs need nothing the program could lack.
    return {};
}
