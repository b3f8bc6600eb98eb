// Start-up steps shared by the windowed and the unattended run.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "fixtures/temp_work_dir.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/os_utils.h"
#include "ossel_installer/startup.h"

namespace fs = std::filesystem;

namespace {
// enter_work_dir sets the process's default language and current directory; put both back.
class StartupState {
public:
    // The values are read at construction, so an object of this class must exist before
    // enter_work_dir runs. Both tests that call it declare this object first, which also makes it
    // the last local to be destroyed.
    StartupState() : lang_(korvane::i18_utils::get_default_lang()), cwd_(fs::current_path()) {}
    ~StartupState() {
        korvane::i18_utils::update_default_lang(lang_);
        fs::current_path(cwd_);
    }

private:
    std::string lang_;
    fs::path cwd_;
};
}  // namespace

TEST(StartupTest, InstallerDirectoryFromTheInvocationPath) {
    QTemporaryDir tmp;
    // The temporary folder's own path may pass through a symbolic link. The function under test
    // resolves links, so the expected paths have to be canonical too or the comparisons could
    // fail.
    const fs::path root = fs::canonical(fs::path(tmp.path().toStdString()));
    fs::create_directories(root / "real");
    // Only the file's existence matters, not its content, because a path that names no file takes
    // the fallback tested below.
    std::ofstream(root / "real" / "installer") << "x";
    // The link sits in root and its target in root/real, so an answer of root would show that the
    // link was not followed.
    fs::create_symlink(root / "real" / "installer", root / "link");

    EXPECT_EQ(ossel_installer::installer_dir_from_invocation((root / "real" / "installer").c_str()), root / "real");
    // links are resolved
    EXPECT_EQ(ossel_installer::installer_dir_from_invocation((root / "link").c_str()), root / "real");
    // a bare name found through PATH names no file here: the running program's folder
    const fs::path own = fs::canonical(korvane::platform::current_executable_path()).parent_path();
    EXPECT_EQ(ossel_installer::installer_dir_from_invocation("no-such-installer-name"), own);
    // A null argv[0] takes the same fallback as an unknown name.
    EXPECT_EQ(ossel_installer::installer_dir_from_invocation(nullptr), own);
}

TEST(StartupTest, EnterWorkDirFixesDirectoryCurrentDirectoryContextAndTitle) {
    StartupState restore;
    korvane::test::TempWorkDir twd;
    fs::create_directories(twd.path() / "config");
    // The unnamed stream is closed at the end of this statement, so the whole file is on disk
    // before enter_work_dir is called.
    std::ofstream(twd.path() / "config" / "project.yml") << "project_name: Korvane\n"
                                                             "screen_standard_width: 1920\n"
                                                             "screen_standard_height: 1080\n";
    auto ctx = ossel_installer::enter_work_dir(twd.path(), "/opt/installer");
    EXPECT_EQ(korvane::os_utils::get_work_dir(), twd.path());
    EXPECT_EQ(fs::current_path(), twd.path());
    EXPECT_EQ(ctx->installer_dir(), std::optional<std::string>("/opt/installer"));
    EXPECT_FALSE(ctx->prefer_bundled_config());

    // the English catalogue translates the title; without a catalogue it is the name and "-installer"
    korvane::i18_utils::update_default_lang("en");
    // Both titles come from the same context, with only the default language changed in between,
    // so the translation is looked up on each call and not kept from enter_work_dir.
    EXPECT_EQ(ossel_installer::installer_window_title(*ctx), QStringLiteral("Korvane Installer"));
    korvane::i18_utils::update_default_lang("zh");
    EXPECT_EQ(ossel_installer::installer_window_title(*ctx), QStringLiteral("Korvane-installer"));
}

TEST(StartupTest, ProjectFileWithoutScreenSizesFailsAtTheTitle) {
    StartupState restore;
    korvane::test::TempWorkDir twd;
    fs::create_directories(twd.path() / "config");
    std::ofstream(twd.path() / "config" / "project.yml") << "project_name: Korvane\n";
    // This call has to succeed without the screen sizes: an exception here would fail the test,
    // since only the title call below is expected to throw.
    auto ctx = ossel_installer::enter_work_dir(twd.path(), "/opt/installer");
    EXPECT_ANY_THROW(ossel_installer::installer_window_title(*ctx));
}
