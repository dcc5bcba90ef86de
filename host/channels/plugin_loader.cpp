#include "host/channels/plugin_loader.h"

#include <QDir>
#include <QLibrary>

#include <cstdio>

namespace {

void reportOnConsole(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

bool loadPlugin(const QString &folder, const PluginEntry &plugin, VarnuPluginRegistrar *registrar)
{
#ifdef Q_OS_WIN
    const QString fileName = plugin.library + QStringLiteral(".dll");
#else
    const QString fileName = plugin.library + QStringLiteral(".so");
#endif
    const QString path = QDir(folder).absoluteFilePath(fileName);
    // Deliberately never unloaded: the plug-in's handlers live as long as
    // the process.
    auto *library = new QLibrary(path);
    if (!library->load()) {
        reportOnConsole(QStringLiteral("WARNING: native plug-in %1 not loaded (%2); running without it.")
                            .arg(plugin.library, library->errorString()));
        delete library;
        return false;
    }
    const auto registerFunction =
        reinterpret_cast<VarnuPluginRegisterFunction>(library->resolve(plugin.registerFunction));
    if (!registerFunction) {
        reportOnConsole(QStringLiteral("WARNING: native plug-in %1 has no export %2; running without it.")
                            .arg(plugin.library, QString::fromLatin1(plugin.registerFunction)));
        library->unload();
        delete library;
        return false;
    }
    registerFunction(registrar);
    return true;
}
