#pragma once

#include <QString>

// Why the platform's own file dialog cannot be shown in this process, or
// empty when it can. Under Qt's GTK platform theme the save dialog is GTK's
// file chooser, and GTK ends the whole process (a GLib error) when it
// opens one while its settings schema "org.gtk.Settings.FileChooser" is not
// installed, or no settings schemas can be found at all (the data folders
// in XDG_DATA_DIRS hold none). Qt's own dialog works regardless.
QString nativeFileDialogProblem();
