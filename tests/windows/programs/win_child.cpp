// A Windows stand-in child for the tests under Wine. Its arguments are read from the
// wide command line (never the ANSI code page), and each one is an action:
//   argv                 every following argument, one line each, as UTF-8 in hex
//   env:NAME             the variable's value (UTF-8) or "<unset>"
//   pwd                  the working directory (UTF-8)
//   startup              "showwindow=F:N console=C": F is 1 when the start-up information
//                        carries STARTF_USESHOWWINDOW, N its wShowWindow, C 1 when the
//                        process has a console window
//   grandchild:PIDFILE   starts a copy of itself that inherits our standard streams and
//                        sleeps forever; writes its pid to PIDFILE
//   sleep-forever        never returns
// A copy under another file name (planted as where.exe, ping.exe, ...) only prints
// "PLANTED <name>" and ends with 0: a test that sees it knows the copy was started.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

[[noreturn]] void sleep_forever() {
    for (;;) Sleep(INFINITE);
}

std::wstring self_path() {
    std::wstring buf(32768, L'\0');
    buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
    return buf;
}

int start_grandchild(const std::wstring& pid_file) {
    const std::wstring self = self_path();
    std::wstring line = L"\"" + self + L"\" sleep-forever";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 3;
    const std::wstring tmp = pid_file + L".tmp";
    FILE* f = _wfopen(tmp.c_str(), L"wb");
    if (f == nullptr) return 4;
    std::fprintf(f, "%lu", pi.dwProcessId);
    std::fclose(f);
    MoveFileExW(tmp.c_str(), pid_file.c_str(), MOVEFILE_REPLACE_EXISTING);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);  // "\n" stays one byte
    int argc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args(wargv, wargv + argc);
    LocalFree(wargv);

    const std::wstring self = self_path();
    const std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);
    if (lstrcmpiW(name.c_str(), L"win_child.exe") != 0) {
        put("PLANTED " + utf8(name) + "\n");
        return 0;
    }

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"argv") {
            for (std::size_t k = i + 1; k < args.size(); ++k) put(hex(utf8(args[k])) + "\n");
            return 0;
        }
        if (arg.rfind(L"env:", 0) == 0) {
            const std::wstring var = arg.substr(4);
            const DWORD n = GetEnvironmentVariableW(var.c_str(), nullptr, 0);
            if (n == 0) {
                put("<unset>\n");
            } else {
                std::wstring value(n, L'\0');
                value.resize(GetEnvironmentVariableW(var.c_str(), value.data(), n));
                put(utf8(value) + "\n");
            }
        } else if (arg == L"pwd") {
            std::wstring dir(32768, L'\0');
            dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
            put(utf8(dir) + "\n");
        } else if (arg == L"startup") {
            STARTUPINFOW si{};
            si.cb = sizeof si;
            GetStartupInfoW(&si);
            const bool uses = (si.dwFlags & STARTF_USESHOWWINDOW) != 0;
            put("showwindow=" + std::to_string(uses ? 1 : 0) + ":" + std::to_string(uses ? si.wShowWindow : -1) +
                " console=" + std::to_string(GetConsoleWindow() != nullptr ? 1 : 0) + "\n");
        } else if (arg.rfind(L"grandchild:", 0) == 0) {
            const int rc = start_grandchild(arg.substr(11));
            if (rc != 0) return rc;
        } else if (arg == L"sleep-forever") {
            sleep_forever();
        } else {
            put("win_child: unknown action " + utf8(arg) + "\n");
            return 2;
        }
    }
    return 0;
}
