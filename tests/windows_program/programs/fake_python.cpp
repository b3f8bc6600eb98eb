// Stand-in for the standalone Python interpreter and the virtual environment's python.exe on
// Windows, where the tests have no real interpreter to hand over to.
//
//   --version   prints "Python <version>" and exits 0. The version is the "version" (or
//               "version_info") key of ../pyvenv.cfg when the program lies in a virtual
//               environment's Scripts folder (the uv stand-in writes one), else the content of
//               "version.txt" beside the program (the demo's Python archive carries one),
//               else 3.11.9.
//   anything else: a message on standard error, exit code 2.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path self_dir(const char* argv0) {
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    if (n > 0 && n < 32768) return fs::path(std::wstring(buffer, n)).parent_path();
#endif
    return fs::absolute(argv0).parent_path();
}

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string version_of(const fs::path& dir) {
    std::ifstream cfg(dir.parent_path() / "pyvenv.cfg");
    for (std::string line; std::getline(cfg, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        if (key == "version" || key == "version_info") return trim(line.substr(eq + 1));
    }
    std::ifstream file(dir / "version.txt");
    std::string text;
    if (std::getline(file, text) && !trim(text).empty()) return trim(text);
    return "3.11.9";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "Python " << version_of(self_dir(argv[0])) << std::endl;
        return 0;
    }
    std::cerr << "python stand-in: only --version is understood\n";
    return 2;
}
