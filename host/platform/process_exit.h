#pragma once

// Ends the process at once with the exit code, after flushing the console.
// Every file the program writes is complete when it is closed, so nothing
// is left half-done.
[[noreturn]] void exitProcess(int code);
