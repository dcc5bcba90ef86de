#pragma once

// The value of one hexadecimal digit (either case), or -1 for any other
// character. Shared by the program and the service, so it needs nothing
// but the language.
int hexValue(char c);
