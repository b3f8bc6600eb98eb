// Entry of the installer. The windowed start-up joins here; until then only the
// unattended mode runs.
#include <cstdio>

#include "ossel_installer/unattended.h"

int main(int argc, char** argv) {
    if (const auto status = ossel_installer::run_unattended_if_requested(argc, argv)) return *status;
    std::fputs("ossel_installer: the windowed start-up is not part of this build; use --headless (see --help)\n",
               stderr);
    return 2;
}
