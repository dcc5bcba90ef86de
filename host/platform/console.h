#pragma once

// Makes the console lines of a program started from a console visible. On
// Windows the program is a GUI program, which gets no console of its own:
// when its standard output or error leads nowhere and the process that
// started it has a console (cmd.exe, PowerShell), they are attached to
// that console, so "AppLogger: Writing to ..." and the reason of a failed
// start show there. Output redirected to a file or a pipe stays where it
// goes. Elsewhere it does nothing. Call it first in main.
void attachParentConsole();
