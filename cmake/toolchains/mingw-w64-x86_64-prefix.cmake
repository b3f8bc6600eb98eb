# Cross build for 64-bit Windows against the library prefix scripts/build-windows makes.
# Unlike mingw-w64-x86_64.cmake (the platform-layer tests, linked fully static), the
# whole program links Qt as DLLs, so the compiler's own runtime (libstdc++, libgcc,
# winpthread) is shared too: one C++ runtime for the program and the Qt DLLs, which
# exceptions and allocations crossing a DLL boundary need.
# The prefix comes from the environment (KR_WIN_PREFIX) so that CMake's try_compile
# projects, which re-read this file, see it as well.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kr_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kr_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kr_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_kr_mingw}-windres)

if(DEFINED ENV{KR_WIN_PREFIX})
  set(KR_WIN_PREFIX "$ENV{KR_WIN_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH ${KR_WIN_PREFIX} /usr/${_kr_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Windows 10 API level (job objects, locale names, the handle list attribute).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
