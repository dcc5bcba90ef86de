#pragma once

// Another X client that holds key grabs on the root window, for tests of
// system-wide hotkeys. The test executable plays that client itself: its
// main() first hands its arguments to holdGrabsIfAsked(), and a
// GrabHolder starts the executable again with "--hold-grab <keysym>
// <modifier mask> [...]". That process grabs each combination, prints
// "grabbed" (or "refused <X error code>" for the first it could not grab)
// and keeps its grabs until its standard input closes.

#include <QCoreApplication>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

namespace desktop {

// The first key code of the keysym on the X server (0 when none).
inline xcb_keycode_t keycodeOf(xcb_connection_t *connection, std::uint32_t keysym)
{
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(connection);
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
    const xcb_keycode_t keycode = codes ? codes[0] : 0;
    std::free(codes);
    xcb_key_symbols_free(symbols);
    return keycode;
}

// The grabbing client's work when the arguments ask for it (its exit code);
// nothing otherwise.
inline std::optional<int> holdGrabsIfAsked(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--hold-grab") != 0) {
        return std::nullopt;
    }
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::printf("refused no-connection\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    int refused = 0;
    for (int i = 2; i + 1 < argc && refused == 0; i += 2) {
        const auto keysym = static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 0));
        const auto modifiers = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 0));
        const xcb_void_cookie_t cookie = xcb_grab_key_checked(connection, 1, root, modifiers,
                                                              keycodeOf(connection, keysym), XCB_GRAB_MODE_ASYNC,
                                                              XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
            refused = error->error_code;
            std::free(error);
        }
    }
    if (refused != 0) {
        std::printf("refused %d\n", refused);
    } else {
        std::printf("grabbed\n");
    }
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    xcb_disconnect(connection);
    return 0;
}

// The other X client, holding its grabs while it lives.
class GrabHolder
{
public:
    GrabHolder() = default;
    GrabHolder(const GrabHolder &) = delete;
    GrabHolder &operator=(const GrabHolder &) = delete;
    ~GrabHolder() { stop(); }

    // Grabs the combinations (keysym, modifier mask); yields the client's
    // answer line, or "no answer".
    QString start(const QList<std::pair<std::uint32_t, std::uint16_t>> &combinations)
    {
        QStringList arguments{QStringLiteral("--hold-grab")};
        for (const auto &[keysym, modifiers] : combinations) {
            arguments << QString::number(keysym) << QString::number(modifiers);
        }
        _process.start(QCoreApplication::applicationFilePath(), arguments);
        if (!_process.waitForStarted(5000) || !_process.waitForReadyRead(10000)) {
            return QStringLiteral("no answer");
        }
        return QString::fromUtf8(_process.readLine()).trimmed();
    }

    // Lets the grabs go.
    void stop()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.closeWriteChannel();
            if (!_process.waitForFinished(5000)) {
                _process.kill();
                _process.waitForFinished(2000);
            }
        }
    }

private:
    QProcess _process;
};

} // namespace desktop
