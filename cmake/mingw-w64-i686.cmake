# Cross-builds for 32-bit Windows with Debian's mingw-w64 compilers:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake ...
# Programs and tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(OKU_MINGW_TRIPLE i686-w64-mingw32)
# The posix thread model: googletest needs std::mutex, which the win32 model
# of this compiler lacks; -static keeps libwinpthread out of the imports.
set(CMAKE_C_COMPILER ${OKU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OKU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OKU_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${OKU_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${OKU_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(OKU_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OKU_WINE})
