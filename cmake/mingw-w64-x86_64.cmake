# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers: std::mutex and std::thread need the winpthreads threading
# model), and running the programs built under Wine.
#
# Every executable and DLL links libgcc, libstdc++ and winpthread statically,
# so none of them needs a runtime DLL of the compiler: a DLL imports only
# Windows' own DLLs and the agent's.  The test programs run through
# CMAKE_CROSSCOMPILING_EMULATOR: wine64 with a Wine prefix inside the build
# tree, so each build tree has a Wine (and a wineserver) of its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CLT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CLT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CLT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CLT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${CLT_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CLT_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${CLT_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${CLT_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${CLT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Debian installs Wine's 64-bit launcher and server outside PATH unless the
# "wine" wrapper package is there too.
find_program(CLT_WINE64 NAMES wine64 HINTS /usr/lib/wine REQUIRED)
find_program(CLT_WINESERVER NAMES wineserver64 wineserver HINTS /usr/lib/wine REQUIRED)
set(CLT_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "The Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CLT_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=dnsapi=n,b ${CLT_WINE64})
