#pragma once

#include <QStringList>

// Remembers the command line as the process received it, before the UI
// toolkit takes its own options out of it, so the program can log the
// options that were meant for the toolkit (the executable's own options)
// apart from the program's arguments.
void recordRawCommandLine(int argc, char **argv);

// The options the toolkit consumed (for example "-platform offscreen").
QStringList toolkitOptions();
