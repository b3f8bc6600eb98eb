# Dependencies of the whole program cross-built for Windows with MinGW-w64, found in the
# library prefix scripts/build-windows makes (KR_WIN_PREFIX, with the toolchain
# cmake/toolchains/mingw-w64-x86_64-prefix.cmake). The top-level CMakeLists.txt includes
# this file instead of dependencies.cmake; the targets it defines carry the names the
# Linux build gets from its packages, so src/CMakeLists.txt is the same for both.
#
# Every library is static except Qt (DLLs). pkg-config runs with --static so that the
# imported targets carry what the static libraries need in turn (OpenSSL, pcre2,
# http-parser, zlib, the Windows system libraries).
if(NOT CMAKE_CROSSCOMPILING OR NOT MINGW)
  message(FATAL_ERROR "KR_WIN_PREFIX is for the MinGW cross build (scripts/build-windows)")
endif()
if(KR_BUILD_TESTS OR KR_BUILD_BENCH)
  message(FATAL_ERROR "The Windows program build carries no tests or benchmarks: pass -DKR_BUILD_TESTS=OFF -DKR_BUILD_BENCH=OFF")
endif()

list(PREPEND CMAKE_PREFIX_PATH "${KR_WIN_PREFIX}")
# Static archives only (Debian's MinGW zlib also ships an import library for zlib1.dll).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${KR_WIN_PREFIX}/lib/pkgconfig:${CMAKE_SYSROOT}/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2>=1.7)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Without these the headers declare every function as imported from a DLL.
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
# libyaml's CMake build installs no pkg-config file: the same target by hand.
find_library(KR_WIN_YAML_LIBRARY yaml REQUIRED)
find_path(KR_WIN_YAML_INCLUDE yaml.h REQUIRED)
file(STRINGS "${KR_WIN_YAML_INCLUDE}/../lib/cmake/yaml/yamlConfigVersion.cmake" _kr_yaml_version
     REGEX "PACKAGE_VERSION \"[0-9.]+\"")
string(REGEX MATCH "[0-9.]+" YAML_VERSION "${_kr_yaml_version}")
add_library(PkgConfig::YAML STATIC IMPORTED)
set_target_properties(PkgConfig::YAML PROPERTIES IMPORTED_LOCATION "${KR_WIN_YAML_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${KR_WIN_YAML_INCLUDE}" INTERFACE_COMPILE_DEFINITIONS YAML_DECLARE_STATIC)

set(OPENSSL_ROOT_DIR "${KR_WIN_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED CONFIG)
set(CURL_VERSION_STRING "${CURL_VERSION}")
find_package(spdlog REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED CONFIG)
find_package(Threads REQUIRED)

if(KR_BUILD_GUI)
  # Qt Base as DLLs; the host's Qt of the same version supplies moc, rcc and uic.
  set(QT_HOST_PATH /usr CACHE PATH "")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)

  # Qt Svg has no source Debian serves here, so the Windows program carries no SVG renderer:
  # the kit's icons are drawn into PNG masks at build time (windows/CMakeLists.txt) and
  # tinted from those. This target stands in for the module and tells the kit so.
  add_library(Qt6::Svg INTERFACE IMPORTED)
  set_target_properties(Qt6::Svg PROPERTIES INTERFACE_COMPILE_DEFINITIONS KR_KIT_ICONS_RASTERISED)
endif()
