#pragma once

// Vector code chosen at run time: VARNU_X86_VECTORS is defined where the
// compiler can build functions for a later x86 instruction set than the
// build's own (GCC or Clang on x86), and cpuHasSsse3() says whether this
// processor runs SSSE3 (every x86-64 processor of the last fifteen years
// or so, but not the baseline the build targets).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define VARNU_X86_VECTORS 1

inline bool cpuHasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif
