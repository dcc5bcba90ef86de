#include "map_listener.h"

#include <QElapsedTimer>

#include <cstdlib>
#include <cstring>

#include <poll.h>

MapListener::MapListener()
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    _connection = connection;
    _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(_connection, _root, XCB_CW_EVENT_MASK, &mask);
    const char *name = "_NET_WM_PID";
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (atom) {
        _pidAtom = atom->atom;
        std::free(atom);
    }
    xcb_flush(_connection);
}

MapListener::~MapListener()
{
    if (_connection) {
        xcb_disconnect(_connection);
    }
}

void MapListener::clear()
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(_connection)) {
        std::free(event);
    }
}

std::optional<qint64> MapListener::_pidOf(xcb_window_t window)
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        _connection, xcb_get_property(_connection, 0, window, _pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<qint64> pid;
    if (reply && xcb_get_property_value_length(reply) == 4) {
        pid = *static_cast<const uint32_t *>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return pid;
}

bool MapListener::_belongsTo(xcb_window_t window, qint64 pid)
{
    if (_pidOf(window) == pid) {
        return true;
    }
    // A window manager maps its frame; the program's window is inside it.
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(_connection, xcb_query_tree(_connection, window), nullptr);
    bool found = false;
    if (tree) {
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            found = _pidOf(children[i]) == pid;
        }
        std::free(tree);
    }
    return found;
}

std::optional<double> MapListener::waitForMapOf(qint64 pid, const QElapsedTimer &clock, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    pollfd descriptor{xcb_get_file_descriptor(_connection), POLLIN, 0};
    while (timer.elapsed() < milliseconds) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(_connection)) {
            const double at = double(clock.nsecsElapsed()) / 1e6;
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            const xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t *>(event)->window : 0;
            std::free(event);
            if (mapped && _belongsTo(window, pid)) {
                return at;
            }
        }
        if (xcb_connection_has_error(_connection)) {
            return std::nullopt;
        }
        // Sleeps in the kernel until the X server sends something.
        ::poll(&descriptor, 1, int(milliseconds - timer.elapsed()));
    }
    return std::nullopt;
}
