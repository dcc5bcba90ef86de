#pragma once

// The check of the plain test hosts that run under Wine: no test framework
// there, only one "PASS <what>" or "FAIL <what>" line per check on standard
// output (the wrapper script reads them) and a count of the failures for the
// exit code.

#include <cstdio>
#include <string>

namespace pass_fail {

inline int failures = 0;

inline void check(bool ok, const std::string &what)
{
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) {
        ++failures;
    }
}

} // namespace pass_fail
