# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (posix threads).
# Installed as share/molber/mingw-w64-x86_64.cmake for projects that use the
# package.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MOLBER_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MOLBER_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MOLBER_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${MOLBER_MINGW}-windres)
set(CMAKE_STRIP ${MOLBER_MINGW}-strip)
set(CMAKE_OBJDUMP ${MOLBER_MINGW}-objdump)
set(CMAKE_FIND_ROOT_PATH /usr/${MOLBER_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
