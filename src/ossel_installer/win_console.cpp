/*
 * Builds an owned UTF-8 argument list and, on Windows, gives text-mode runs a console to write to.
 * Utf8Arguments fills texts_ first and then points pointers_ into it; the attach function works
 * from the arguments and the inherited handles alone.
 */
#include "ossel_installer/win_console.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace ossel_installer {

namespace {

#ifdef _WIN32
std::string utf8_of(const wchar_t* text) {
    const int length = static_cast<int>(wcslen(text));
    // Returned early because WideCharToMultiByte treats a length of zero as an error. Otherwise
    // the first call measures and the second writes.
    if (length == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

bool has_handle(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}
#endif

}  // namespace

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) texts_.push_back(utf8_of(wide[i]));
        LocalFree(wide);
    }
#endif
    if (texts_.empty()) {
        for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    // Taken only when texts_ is complete: growing the vector moves its strings, and a short
    // string's characters move with it.
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

void attach_parent_console_for_text_modes(int argc, char** argv) {
#ifdef _WIN32
    bool text_mode = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
            std::strcmp(argv[i], "--headless") == 0) text_mode = true;
    }
    // Asked before attaching, so it tells what was handed down and not what AttachConsole changed.
    const bool had_stderr = has_handle(STD_ERROR_HANDLE);
    if (!text_mode || has_handle(STD_OUTPUT_HANDLE) || !AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    // Only the streams nobody handed down are pointed at the console.
    FILE* ignored = nullptr;
    freopen_s(&ignored, "CONOUT$", "w", stdout);
    if (!had_stderr) freopen_s(&ignored, "CONOUT$", "w", stderr);
    // The program writes UTF-8; the console shows it so while we run, and gets its own code
    // page back at exit (the console is the parent's).
    static UINT previous = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    std::atexit([] { SetConsoleOutputCP(previous); });
#else
    (void)argc;
    (void)argv;
#endif
}

}  // namespace ossel_installer
