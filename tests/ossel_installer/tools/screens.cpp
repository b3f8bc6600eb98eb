// Screenshots of the installer's screens for the README: the directory picker, the source
// configuration page, quick mode and the wizard, in one language and theme per run.
//   kr_screens OUT_DIR zh|en light|dark
// Writes OUT_DIR/{picker,sources,quick,wizard}_<lang>_<theme>.png. Run it under Xvfb
// (tests/ossel_installer/tools/screens.sh does, for all four combinations).

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <filesystem>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane_qt/app/directory_picker_interface.h"
#include "korvane_qt/app/directory_picker_window.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/view/installer_interface.h"
#include "korvane_qt/view/source_config_interface.h"
#include "korvane_qt/widgets/setting_card/combo_box_setting_card.h"
#include "ossel_kr/gui/ossel_installer_window.h"

namespace {

// Takes the file name without its extension. The path written goes to standard output and a
// failure to standard error, and the result feeds the exit status.
bool save(QWidget* window, const QString& out_dir, const QString& name) {
    QTest::qWait(400);  // bindings, animations and the first paint settle
    const QString path = QDir(out_dir).filePath(name + QStringLiteral(".png"));
    // grab() renders the widget itself, without the window manager's frame, and save() picks the
    // PNG format from the file's suffix.
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // QApplication removes the options it recognises from argc and argv, so the count is checked
    // after it. With "out en dark -platform offscreen", argc drops from 6 to 4.
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: kr_screens OUT_DIR zh|en light|dark\n");
        return 2;
    }
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    const QString lang = QString::fromLocal8Bit(argv[2]);
    // Anything other than "dark" gives the light theme, in the file names as well: "en" and "dark"
    // make "_en_dark", hence picker_en_dark.png.
    const bool dark = QString::fromLocal8Bit(argv[3]) == QStringLiteral("dark");
    const QString suffix = QStringLiteral("_%1_%2").arg(lang, dark ? "dark" : "light");
    // Saving a pixmap does not create folders, so the output folder has to exist before the first
    // shot.
    QDir().mkpath(out_dir);
    // Set before any window is built, so that the picker and the installer window are both created
    // under the chosen theme.
    korvane_qt::kit::set_theme(dark ? korvane_qt::kit::Theme::Dark : korvane_qt::kit::Theme::Light);

    // Deleted with its contents when main returns, so it outlives both windows that use it.
    QTemporaryDir work;
    const std::filesystem::path work_dir = work.path().toStdString();
    const QString icon = QString::fromStdString(
        (korvane::os_utils::packaged_resource_dir().value_or(std::filesystem::path()) / "resources" / "assets" / "ui" /
         "logo.ico")
            .string());
    // In the updates below save() stands to the left of &&, so a failed shot does not stop the
    // later ones from being taken.
    bool ok = true;
    {
        korvane_qt::DirectoryPickerWindow picker(nullptr, icon, QStringLiteral("/opt/installer"));
        auto* page = picker.picker_interface;
        page->translator = korvane_qt::DirectoryPickerTranslator(lang);
        page->on_language_toggled();  // twice: sets every text in the chosen language
        page->on_language_toggled();
        // Replaces the folder dialog, which would wait for a user. The first call answers with the
        // work folder and later ones with an empty string, the result QFileDialog gives for a
        // cancelled choice.
        page->folder_chooser = [&](QWidget*, const QString&) {
            static bool answered = false;
            if (answered) return QString();
            answered = true;
            return QString::fromStdString(work_dir.string());
        };
        page->on_browse_clicked();
        ok = save(&picker, out_dir, "picker" + suffix) && ok;
        picker.selected_directory = page->selected_path;  // close without quitting the application
        picker.close();
    }

    korvane::os_utils::set_work_dir(work_dir);
    std::filesystem::current_path(work_dir);
    // copy_file does not create missing parent folders.
    std::filesystem::create_directories(work_dir / "assets" / "ui");
    std::filesystem::copy_file(icon.toStdString(), work_dir / "assets" / "ui" / "logo.ico");
    // Comes before the title lookup and the window's construction, so that their texts are found
    // in this language.
    korvane::i18_utils::update_default_lang(lang.toStdString());
    {
        korvane::operation::KorvaneEnvContext ctx;
        // The lookup uses the text with its placeholder, since that is the catalogue's key, and
        // the name is filled in afterwards. Without a translation the result is "Ossel-installer".
        QString title = QString::fromStdString(korvane::gt("{project_name}-installer"));
        title.replace(QStringLiteral("{project_name}"), QString::fromStdString("Ossel"));
        // Declared after ctx, so the window is destroyed before the context it was built with.
        ossel_kr::OsselInstallerWindow window(ctx, title);
        // at the minimum width, with the longest shipped option (the second package index)
        window.resize(window.minimumSize());
        QTest::qWait(100);
        // Index 1 exists only with two or more options; otherwise the current choice stays in the
        // picture.
        if (auto* pip = window.source_config_interface->pip_source_opt->combo_box; pip->count() > 1) {
            pip->setCurrentIndex(1);
        }
        ok = save(&window, out_dir, "sources" + suffix) && ok;
        // The order of the shots follows the window's own flow: confirming leaves the source page
        // for quick mode, and show_advanced() then opens the wizard on that same page.
        window.source_config_interface->on_confirm_clicked();
        ok = save(&window, out_dir, "quick" + suffix) && ok;
        window.main_installer_interface->show_advanced();
        ok = save(&window, out_dir, "wizard" + suffix) && ok;
    }
    // Clears the override once the window and its context are gone, and before the temporary
    // folder is deleted.
    korvane::os_utils::set_work_dir(std::nullopt);
    return ok ? 0 : 1;
}
