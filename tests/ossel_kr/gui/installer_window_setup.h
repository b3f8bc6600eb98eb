#pragma once
// A work directory for a test that builds the installer window in a chosen language: its own
// empty folder with a project file the window can read, and the interface language set for the
// test's lifetime (the one before is restored at the end).
//
//   InstallerWindowSetup setup("en");
//   korvane::operation::KorvaneEnvContext ctx;
//   ossel_kr::OsselInstallerWindow window(ctx, ...);

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/temp_work_dir.h"
#include "korvane/utils/i18_utils.h"

namespace korvane::test {

class InstallerWindowSetup {
public:
    explicit InstallerWindowSetup(const std::string& lang) : previous_lang_(korvane::i18_utils::get_default_lang()) {
        std::filesystem::create_directories(twd_.path() / "config");
        std::ofstream(twd_.path() / "config" / "project.yml") << "project_name: Korvane\n"
                                                                  "github_homepage: https://example.invalid/korvane\n"
                                                                  "screen_standard_width: 1920\n"
                                                                  "screen_standard_height: 1080\n";
        korvane::i18_utils::update_default_lang(lang);
    }
    ~InstallerWindowSetup() { korvane::i18_utils::update_default_lang(previous_lang_); }
    InstallerWindowSetup(const InstallerWindowSetup&) = delete;
    InstallerWindowSetup& operator=(const InstallerWindowSetup&) = delete;

    const std::filesystem::path& path() const { return twd_.path(); }

private:
    TempWorkDir twd_;
    std::string previous_lang_;
};

}  // namespace korvane::test
