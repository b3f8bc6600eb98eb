# The libraries of the Windows program, cross-built with MinGW-w64 (posix threads) from
# Debian's source packages into one prefix. Sourced by scripts/build-windows, which
# fetches the sources, runs these recipes in order and caches the prefix.
#
# Each recipe is a function build_<name>; its text, the source version and the patches
# it applies make up its key, so changing one recipe rebuilds that library and the ones
# after it, never the whole list. Recipes see:
#   P     the prefix being filled          S  the unpacked source tree of the package
#   W     an empty build folder            J  parallel jobs (make -j / ninja -j)
#   TC    the CMake toolchain file          PATCHES  scripts/windows/patches
# Everything is static except Qt, which is shared (the LGPL's terms are simplest with
# Qt as DLLs the user can replace).

# name | Debian source package | version | suite when not bookworm (what the registry
# serves: libgit2 comes from the next release's suite, since the source of the backport
# 1.8.4 that Linux builds use is not served, and bookworm's 1.5.1 is too old)
KR_WIN_LIBRARIES=(
  "openssl|openssl|3.0.20-1~deb12u2"
  "pcre2|pcre2|10.42-1"
  "http_parser|http-parser|2.9.4-5"
  "libgit2|libgit2|1.9.0+ds-2+deb13u1|trixie"
  "curl|curl|7.88.1-10+deb12u15"
  "libzip|libzip|1.7.3-1"
  "libyaml|libyaml|0.2.5-1"
  "fmt|fmtlib|9.1.0+ds1-2"
  "spdlog|spdlog|1:1.10.0+ds-0.4"
  "nlohmann_json|nlohmann-json3|3.11.2-2"
  "qt|qt6-base|6.4.2+dfsg-10"
)

KR_MINGW=x86_64-w64-mingw32
# zlib comes from Debian's MinGW package (libz-mingw-w64-dev), linked static.
KR_WIN_ZLIB_LIB=/usr/$KR_MINGW/lib/libz.a
KR_WIN_ZLIB_INC=/usr/$KR_MINGW/include

kr_cmake_static() {
  # kr_cmake_static SOURCE_DIR [cmake args...]: configure, build and install one
  # static library with the prefix toolchain.
  local src="$1"; shift
  cmake -S "$src" -B "$W" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_PREFIX_PATH="$P" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@"
  cmake --build "$W" -j "$J"
  cmake --install "$W"
}

build_openssl() {
  # Configure's mingw64 target, built outside the source tree; CC gets the cross prefix
  # prepended. OpenSSL reads openssl.cnf from the compiled-in OPENSSLDIR when libssl
  # starts: it must name a folder only administrators can write on the user's machine
  # (the build machine's prefix path would be a folder anyone may create on drive C).
  cd "$W"
  "$S/Configure" mingw64 --cross-compile-prefix=$KR_MINGW- CC=gcc-posix \
    --prefix="$P" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
    no-shared no-tests no-module no-engine no-dso
  make -j "$J" build_libs
  make install_dev
}

build_pcre2() {
  kr_cmake_static "$S" -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
    -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF
}

build_http_parser() {
  # A single C file without a build system of its own for Windows.
  $KR_MINGW-gcc-posix -O2 -Wall -c "$S/http_parser.c" -o "$W/http_parser.o"
  $KR_MINGW-ar rcs "$P/lib/libhttp_parser.a" "$W/http_parser.o"
  install -m 644 "$S/http_parser.h" "$P/include/"
}

build_libgit2() {
  # OpenSSL for TLS (so that an extra CA file is trusted as on Linux; WinHTTP cannot
  # take one), http-parser and pcre2 from this prefix (the +ds source has no bundled
  # copies), no SSH, no NTLM/Negotiate.
  kr_cmake_static "$S" -DBUILD_TESTS=OFF -DBUILD_CLI=OFF -DBUILD_EXAMPLES=OFF -DBUILD_FUZZERS=OFF \
    -DUSE_HTTPS=OpenSSL -DUSE_SHA1=CollisionDetection -DUSE_SHA256=OpenSSL \
    -DUSE_SSH=OFF -DUSE_NTLMCLIENT=OFF -DUSE_GSSAPI=OFF -DUSE_ICONV=OFF \
    -DUSE_HTTP_PARSER=http-parser -DREGEX_BACKEND=pcre2 -DUSE_BUNDLED_ZLIB=OFF \
    -DOPENSSL_ROOT_DIR="$P" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DZLIB_LIBRARY="$KR_WIN_ZLIB_LIB" -DZLIB_INCLUDE_DIR="$KR_WIN_ZLIB_INC" \
    -DHTTP_PARSER_INCLUDE_DIR="$P/include" -DHTTP_PARSER_LIBRARY="$P/lib/libhttp_parser.a" \
    -DCMAKE_C_FLAGS="-DPCRE2_STATIC"
}

build_curl() {
  # HTTP(S) only, OpenSSL backend; on Windows the program asks for the system's
  # certificate store (CURLSSLOPT_NATIVE_CA), so no bundle path is compiled in.
  kr_cmake_static "$S" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_THREADED_RESOLVER=ON \
    -DOPENSSL_ROOT_DIR="$P" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=ON \
    -DZLIB_LIBRARY="$KR_WIN_ZLIB_LIB" -DZLIB_INCLUDE_DIR="$KR_WIN_ZLIB_INC"
}

build_libzip() {
  kr_cmake_static "$S" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DZLIB_LIBRARY="$KR_WIN_ZLIB_LIB" -DZLIB_INCLUDE_DIR="$KR_WIN_ZLIB_INC"
}

build_libyaml() {
  kr_cmake_static "$S" -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR=lib/cmake/yaml
}

build_fmt() {
  kr_cmake_static "$S" -DFMT_TEST=OFF -DFMT_DOC=OFF
}

build_spdlog() {
  # The compiled library over the fmt above, as Debian builds it for Linux.
  kr_cmake_static "$S" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_BUILD_SHARED=OFF
}

build_nlohmann_json() {
  kr_cmake_static "$S" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_qt() {
  # Qt Base: Core, Gui, Widgets, the windows platform plug-in (and offscreen, used by the
  # tests only), the ico image plug-in; shared DLLs. The host tools (moc, rcc, uic) are
  # the installed Debian Qt of the same version, through QT_HOST_PATH. The +dfsg source
  # lacks the wintab headers, hence no tablet events. Qt's own copies of zlib, libpng,
  # pcre2, harfbuzz and freetype are used, so the DLLs need nothing outside the package.
  cmake -S "$S" -B "$W" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$P" -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_xml=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=ON
  cmake --build "$W" -j "$J"
  cmake --install "$W"
}
