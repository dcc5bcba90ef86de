# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (posix threads,
# which std::thread and Qt need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNU_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNU_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNU_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNU_MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw sysroot and from the prefixes on
# CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH (our cross-built dependencies);
# programs (moc, rcc, ...) from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VARNU_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
