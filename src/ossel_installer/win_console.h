#pragma once
// Two Windows habits of the entry, both no-ops elsewhere.
//
// Arguments: a GUI program's main() receives its arguments converted to the ANSI code page by
// Qt's WinMain, so a --dir in Chinese arrives as "??". Utf8Arguments reads the command line
// again as UTF-16 (GetCommandLineW, CommandLineToArgvW) and hands out UTF-8 copies with the
// argc/argv shape main() passes on; on other systems it copies argv as it is.
//
// Console: ossel_installer.exe is a GUI program, so when cmd starts it directly it has no
// standard output and --help or --headless would print nothing. The console companion
// ossel_installer.com (windows/console_companion.cpp), which cmd finds first, passes its own
// console handles down and waits. For the .exe started from a console without the companion,
// attach_parent_console_for_text_modes attaches to the parent's console when --help or
// --headless is asked for and no standard output was handed down, so the text still shows
// there (cmd then does not wait for it; the companion is the way to wait and read the exit
// status).

#include <string>
#include <vector>

namespace ossel_installer {

class Utf8Arguments {
public:
    Utf8Arguments(int argc, char** argv);
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    int argc() const { return static_cast<int>(texts_.size()); }
    // Null-terminated like main's argv; valid while this object lives.
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

void attach_parent_console_for_text_modes(int argc, char** argv);

}  // namespace ossel_installer
