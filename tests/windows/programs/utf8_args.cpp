// Prints each of its arguments (after the program name) as hex of its bytes, one per line:
// as the installer's entry reads them (ossel_installer::Utf8Arguments, UTF-8 whatever the
// code page), or with "raw" first, as main() received them from the C runtime.

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "ossel_installer/win_console.h"

namespace {

void print_hex(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) std::printf("%02x", *p);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);  // "\n", not "\r\n"
    const bool raw = argc > 1 && std::strcmp(argv[1], "raw") == 0;
    ossel_installer::Utf8Arguments utf8(argc, argv);
    char** args = raw ? argv : utf8.argv();
    const int count = raw ? argc : utf8.argc();
    for (int i = raw ? 2 : 1; i < count; ++i) print_hex(args[i]);
    return 0;
}
