# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix).
# The posix thread model gives std::thread and std::mutex; everything is linked
# statically, so the executables run under Wine without any DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kr_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kr_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kr_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_kr_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_kr_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level (job objects, locale names, the handle list attribute).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
