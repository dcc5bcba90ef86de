#pragma once

#include <QString>

// Lets the program's own window come to the front when the program brings
// it back itself, as after a sign-in finished in the browser. Windows keeps
// a process in the background from taking the foreground (its task-bar
// button only flashes) unless the process asks the toolkit to activate the
// window regardless. Called once the application object exists; says what
// it set, or nothing where the platform needs nothing (X11 lets the window
// manager decide).
QString allowWindowToComeToFront();
