#pragma once

#include <QString>

// The naming rules of a file system: under which names a file can be
// created in a folder.
enum class FileNameRules { posix, windows };

// The rules of the system the program runs on.
FileNameRules hostFileNameRules();

// Whether the name, taken from outside input, can be used as the name of a
// file created directly inside a folder under the given rules.
//
// Refused under every rule set: the empty name, "." and "..", a slash or a
// backslash, NUL and every other control character, a leading colon (Qt
// takes ":name" for one of its built-in resource files, not a file in the
// folder), and a name longer than 255 units (UTF-8 bytes under posix,
// UTF-16 units under Windows).
//
// Refused under Windows' rules as well: the characters < > : " | ? *, a
// trailing dot or blank (Windows drops them, so the file would get another
// name), and the device names CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to
// LPT9 (also with a superscript 1, 2 or 3), CONIN$ and CONOUT$ in any case,
// alone or before an extension ("nul.txt", "CON .exe").
bool isSafeFileName(const QString &name, FileNameRules rules);
