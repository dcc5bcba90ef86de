#pragma once

// Takes the time from starting a program to the first mapping of its
// top-level window, without polling: an X client that listens to the root
// window's SubstructureNotify events (which report a top-level window, or
// the frame a window manager puts around one, being mapped) and waits on
// the connection for them.
#include <QElapsedTimer>
#include <QString>

#include <xcb/xcb.h>

#include <optional>

class MapListener
{
public:
    // Connects to $DISPLAY; connected() says whether that worked.
    MapListener();
    ~MapListener();
    MapListener(const MapListener &) = delete;
    MapListener &operator=(const MapListener &) = delete;

    bool connected() const { return _connection != nullptr; }

    // Waits until a window of the process (by _NET_WM_PID, on the window
    // itself or on a child of a window manager's frame) is mapped and
    // returns the clock's reading, in milliseconds, when the X server's
    // report of it arrived; none when `milliseconds` pass first. Events
    // from before the start are dropped by calling clear() first.
    std::optional<double> waitForMapOf(qint64 pid, const QElapsedTimer &clock, int milliseconds);
    // Reads and drops every event queued so far.
    void clear();

private:
    bool _belongsTo(xcb_window_t window, qint64 pid);
    std::optional<qint64> _pidOf(xcb_window_t window);

    xcb_connection_t *_connection = nullptr;
    xcb_window_t _root = 0;
    xcb_atom_t _pidAtom = 0;
};
