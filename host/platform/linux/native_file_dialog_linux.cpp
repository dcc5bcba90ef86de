#include "host/platform/native_file_dialog.h"

#include <dlfcn.h>

namespace {

// GIO's schema lookup, called through the library GTK brought into the
// process; the structures stay opaque here.
using GetDefaultSource = void *(*)();
using LookupSchema = void *(*)(void *source, const char *id, int recursive);
using UnrefSchema = void (*)(void *schema);

constexpr const char *fileChooserSchema = "org.gtk.Settings.FileChooser";

} // namespace

QString nativeFileDialogProblem()
{
    // GTK's dialogs come with Qt's GTK platform theme, which loads GIO.
    // Without GIO in the process no GTK dialog can be opened, and nothing
    // is loaded here to find out.
    void *gio = ::dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (!gio) {
        return {};
    }
    const auto defaultSource = reinterpret_cast<GetDefaultSource>(::dlsym(gio, "g_settings_schema_source_get_default"));
    const auto lookup = reinterpret_cast<LookupSchema>(::dlsym(gio, "g_settings_schema_source_lookup"));
    const auto unref = reinterpret_cast<UnrefSchema>(::dlsym(gio, "g_settings_schema_unref"));
    QString problem;
    if (defaultSource && lookup && unref) {
        // The same search GTK's g_settings_new() makes, without its abort.
        void *source = defaultSource();
        void *schema = source ? lookup(source, fileChooserSchema, 1) : nullptr;
        if (!source) {
            problem = QStringLiteral("no GSettings schemas are installed");
        } else if (!schema) {
            problem = QStringLiteral("the GSettings schema %1 is not installed").arg(QLatin1String(fileChooserSchema));
        } else {
            unref(schema);
        }
    }
    ::dlclose(gio);
    return problem;
}
