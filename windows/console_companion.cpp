// ossel_installer.com: the console face of ossel_installer.exe.
//
// The installer is a GUI program: started from cmd it gets no console to print into, and cmd
// does not wait for it. This small console program lies beside it; cmd and scripts that type
// "ossel_installer" find it first (.COM comes before .EXE in PATHEXT). It starts the .exe of
// the same name in its own folder with the rest of its command line unchanged, hands down its
// standard handles, waits, and returns the installer's exit status, so that
//   ossel_installer --headless --dir D:\Ossel & echo %ERRORLEVEL%
// prints the progress lines and the real status. Ctrl+C or closing the console ends the
// installer too (it has no console of its own to receive the signal).

#include <windows.h>

#include <cstring>
#include <string>

namespace {

HANDLE g_child = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    if (g_child != nullptr) TerminateProcess(g_child, 130);
    return TRUE;
}

// The command line after the program's own name, as cmd passed it (quotes intact).
const wchar_t* arguments_after_program(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') ++line;
        if (*line == L'"') ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

// Its own messages are ASCII: written to the console, or as bytes to a pipe or file.
void say(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

int wmain() {
    std::wstring self(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size()) {
        say("ossel_installer: cannot find its own path\r\n");
        return 5;
    }
    self.resize(n);
    const auto dot = self.find_last_of(L'.');
    const std::wstring target = (dot == std::wstring::npos ? self : self.substr(0, dot)) + L".exe";

    std::wstring command = L"\"" + target + L"\"";
    const wchar_t* rest = arguments_after_program(GetCommandLineW());
    if (*rest != L'\0') command += L" " + std::wstring(rest);

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // The installer writes UTF-8; a console shows it so while it runs.
    const UINT previous_cp = GetConsoleOutputCP();
    if (previous_cp != 0) SetConsoleOutputCP(CP_UTF8);
    if (!CreateProcessW(target.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        if (previous_cp != 0) SetConsoleOutputCP(previous_cp);
        say("ossel_installer: cannot start ossel_installer.exe beside this program\r\n");
        return 5;
    }
    g_child = pi.hProcess;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (previous_cp != 0) SetConsoleOutputCP(previous_cp);
    return static_cast<int>(status);
}
