// The directory picker: its text table, the checks on a chosen folder (through an injected
// folder dialog), the throttled status line, progress, failure, the language toggle, and a
// real move through the runner.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvane_qt/app/directory_picker_interface.h"
#include "korvane_qt/app/directory_picker_translator.h"
#include "korvane_qt/app/directory_picker_window.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/progress.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/services/unpack_runner.h"
#include "korvane_qt/windows/zuva_title_bar.h"

using namespace korvane_qt;
namespace fs = std::filesystem;

namespace {

struct Prompt {
    QString title;
    QString content;
    QString ok;
    QString cancel;
};

// Answers the folder dialog from a list (then cancels) and records every box.
struct ScriptedDialogs {
    std::deque<QString> folders;
    std::vector<Prompt> prompts;
    std::deque<bool> answers;  // for boxes with a cancel button; true = OK

    void attach(DirectoryPickerInterface& page) {
        page.folder_chooser = [this](QWidget*, const QString&) {
            if (folders.empty()) return QString();
            QString next = folders.front();
            folders.pop_front();
            return next;
        };
        page.message_prompt = [this](QWidget*, const QString& title, const QString& content, const QString& ok,
                                     const QString& cancel) {
            prompts.push_back({title, content, ok, cancel});
            if (cancel.isEmpty() || answers.empty()) return true;
            const bool answer = answers.front();
            answers.pop_front();
            return answer;
        };
    }
};

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

QString qpath(const fs::path& p) {
    return QString::fromStdString(p.string());
}

}  // namespace

TEST(DirectoryPickerTranslatorTest, TextsPlaceholdersAndLanguages) {
    const DirectoryPickerTranslator zh;
    EXPECT_EQ(zh.get_text("copying", {{"current", "5"}, {"total", "120"}}), QStringLiteral("正在复制 5/120"));
    EXPECT_EQ(DirectoryPickerTranslator("en").get_text("copying", {{"current", "5"}, {"total", "120"}}),
              QStringLiteral("Copying 5/120"));
    // a language without a table uses the Chinese one; an unknown key comes back unchanged
    EXPECT_EQ(DirectoryPickerTranslator("fr").get_text("browse"), QStringLiteral("浏览"));
    EXPECT_EQ(zh.get_text("no_such_key"), QStringLiteral("no_such_key"));
    // a value that itself looks like a placeholder is not expanded again
    EXPECT_EQ(zh.get_text("unpack_failed_body", {{"detail", "{detail}"}}),
              QStringLiteral("安装文件搬运失败，请重新运行安装器。\n\n{detail}"));

    EXPECT_EQ(DirectoryPickerTranslator::language_of_locale(std::string("zh_CN")), QStringLiteral("zh"));
    EXPECT_EQ(DirectoryPickerTranslator::language_of_locale(std::string("zh-TW")), QStringLiteral("zh"));
    EXPECT_EQ(DirectoryPickerTranslator::language_of_locale(std::string("en_US")), QStringLiteral("en"));
    EXPECT_EQ(DirectoryPickerTranslator::language_of_locale(std::string("")), QStringLiteral("en"));
    EXPECT_EQ(DirectoryPickerTranslator::language_of_locale(std::nullopt), QStringLiteral("zh"));
}

TEST(DirectoryPickerPathTest, ClassifiesChosenFolders) {
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    fs::create_directories(root / "empty");
    fs::create_directories(root / "hidden_only");
    write_file(root / "hidden_only" / ".keep", "");
    fs::create_directories(root / "with_folder" / "sub");

    EXPECT_EQ(classify_picked_path("/"), PickedPathKind::DriveRoot);
    EXPECT_EQ(classify_picked_path(qpath(root / "My Games")), PickedPathKind::BadCharacters);
    EXPECT_EQ(classify_picked_path(qpath(root) + QStringLiteral("/游戏")), PickedPathKind::BadCharacters);
    // control characters would forge log lines that name paths below the folder
    for (const char* name : {"/new\nline", "/tab\there", "/esc\x1b[31m", "/del\x7f", "/cr\r"}) {
        EXPECT_EQ(classify_picked_path(qpath(root) + QString::fromLatin1(name)), PickedPathKind::BadCharacters) << name;
    }
    EXPECT_EQ(classify_picked_path(qpath(root / "empty")), PickedPathKind::Usable);
    EXPECT_EQ(classify_picked_path(qpath(root / "hidden_only")), PickedPathKind::NotEmpty);
    EXPECT_EQ(classify_picked_path(qpath(root / "with_folder")), PickedPathKind::NotEmpty);
    // a folder holding this installer's install (its manifest) is used again without a warning;
    // a folder merely named like it, or a manifest folder, is not
    write_file(root / "installed" / "install_manifest.json", "{\"files\": []}");
    write_file(root / "installed" / "config" / "env.yml", "");
    fs::create_directories(root / "not_a_file" / "install_manifest.json");
    EXPECT_EQ(classify_picked_path(qpath(root / "installed")), PickedPathKind::Installed);
    EXPECT_EQ(classify_picked_path(qpath(root / "not_a_file")), PickedPathKind::NotEmpty);

    DirectoryPickerInterface page{QString(), QString()};
    ScriptedDialogs dialogs;
    dialogs.attach(page);
    dialogs.folders = {qpath(root / "installed")};
    page.on_browse_clicked();
    EXPECT_TRUE(dialogs.prompts.empty());
    EXPECT_EQ(page.selected_path, qpath(root / "installed"));
}

TEST(DirectoryPickerBrowseTest, RejectedPathsWarnClearAndReopenTheDialog) {
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    fs::create_directories(root / "good");
    DirectoryPickerInterface page{QString(), QString()};
    page.translator = DirectoryPickerTranslator("zh");
    ScriptedDialogs dialogs;
    dialogs.attach(page);

    // accept a good folder first
    dialogs.folders = {qpath(root / "good")};
    page.on_browse_clicked();
    EXPECT_EQ(page.selected_path, qpath(root / "good"));
    EXPECT_EQ(page.path_edit->text(), qpath(root / "good"));
    EXPECT_TRUE(page.confirm_button->isEnabled());

    // a root, then a path with a space: each warns, clears the selection and reopens; then cancel
    dialogs.folders = {"/", qpath(root / "My Games")};
    page.on_browse_clicked();
    ASSERT_EQ(dialogs.prompts.size(), 2u);
    EXPECT_EQ(dialogs.prompts[0].title, QStringLiteral("警告"));
    EXPECT_EQ(dialogs.prompts[0].content, QStringLiteral("所选目录为根目录，请选择其他目录。"));
    EXPECT_EQ(dialogs.prompts[0].ok, QStringLiteral("我知道了"));
    EXPECT_TRUE(dialogs.prompts[0].cancel.isEmpty());
    EXPECT_EQ(dialogs.prompts[1].content,
              QStringLiteral("所选目录的路径包含非法字符，请确保路径全为英文字符且不包含空格。"));
    EXPECT_TRUE(page.selected_path.isEmpty());
    EXPECT_TRUE(page.path_edit->text().isEmpty());
    EXPECT_FALSE(page.confirm_button->isEnabled());
}

TEST(DirectoryPickerBrowseTest, NonEmptyFolderAsksAndSelectOtherKeepsTheEarlierChoice) {
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    fs::create_directories(root / "good");
    write_file(root / "full" / "old.txt", "x");
    DirectoryPickerInterface page{QString(), QString()};
    page.translator = DirectoryPickerTranslator("zh");
    ScriptedDialogs dialogs;
    dialogs.attach(page);

    dialogs.folders = {qpath(root / "good")};
    page.on_browse_clicked();

    // "选择其他目录", then cancel the reopened dialog: the earlier choice stays
    dialogs.folders = {qpath(root / "full")};
    dialogs.answers = {false};
    page.on_browse_clicked();
    ASSERT_EQ(dialogs.prompts.size(), 1u);
    EXPECT_EQ(dialogs.prompts[0].content,
              QStringLiteral("所选目录不为空，里面的内容将被覆盖：\n%1\n\n是否继续使用此目录？").arg(qpath(root / "full")));
    EXPECT_EQ(dialogs.prompts[0].ok, QStringLiteral("继续使用"));
    EXPECT_EQ(dialogs.prompts[0].cancel, QStringLiteral("选择其他目录"));
    EXPECT_EQ(page.selected_path, qpath(root / "good"));
    EXPECT_TRUE(page.confirm_button->isEnabled());

    // "继续使用" accepts it
    dialogs.folders = {qpath(root / "full")};
    dialogs.answers = {true};
    page.on_browse_clicked();
    EXPECT_EQ(page.selected_path, qpath(root / "full"));
}

TEST(DirectoryPickerProgressTest, StatusLineShowsTheNewestMessageAtMostFourTimesASecond) {
    DirectoryPickerInterface page{QString(), QString()};
    page.resize(520, 200);
    page.page_stack->setCurrentIndex(1);
    page.show();
    QTest::qWait(10);

    std::vector<QString> shown;  // each change of the label, with the newest message at that moment
    std::vector<QString> newest_at_change;
    QString last_sent;
    int sent = 0;
    QTimer feeder;
    feeder.setInterval(2);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const QString text = page.status_label->text();
        if (!text.isEmpty() && (shown.empty() || shown.back() != text)) {
            shown.push_back(text);
            newest_at_change.push_back(last_sent);
        }
        last_sent = QStringLiteral("files/item_%1.dat").arg(++sent);
        page.log_message(last_sent);
    });
    QElapsedTimer clock;
    clock.start();
    feeder.start();
    while (clock.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    feeder.stop();

    EXPECT_GT(sent, 20);  // many more messages than refreshes, even on a loaded machine
    EXPECT_GE(shown.size(), 2u);
    EXPECT_LE(shown.size(), 4u);
    // each refresh showed the message that was newest when it happened (sent just before)
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], newest_at_change[i]);
    }
    EXPECT_EQ(page.last_log_message, last_sent);
}

TEST(DirectoryPickerProgressTest, LongMessagesAreElidedInTheMiddle) {
    DirectoryPickerInterface page{QString(), QString()};
    page.resize(300, 200);
    page.page_stack->setCurrentIndex(1);
    page.show();
    QTest::qWait(10);
    const int min_width_before = page.minimumSizeHint().width();
    const QString long_path = QStringLiteral("start/") + QString(300, 'x') + QStringLiteral("/end.dat");
    page.log_message(long_path);
    QTRY_VERIFY_WITH_TIMEOUT(!page.status_label->text().isEmpty(), 2000);
    const QString shown = page.status_label->text();
    EXPECT_TRUE(shown.startsWith("start/"));
    EXPECT_TRUE(shown.endsWith("end.dat"));
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_LE(QFontMetrics(page.status_label->font()).horizontalAdvance(shown), page.status_label->width());
    // the status label never widens the window
    EXPECT_EQ(page.minimumSizeHint().width(), min_width_before);
}

TEST(DirectoryPickerProgressTest, ProgressAndCleanupViews) {
    DirectoryPickerInterface page{QString(), QString()};
    EXPECT_EQ(page.count_label->text(), page.translator.get_text("preparing"));  // the detected language
    page.translator = DirectoryPickerTranslator("zh");
    EXPECT_EQ(page.progress_bar->maximum(), 1);

    page.progress_changed(5, 120);
    EXPECT_EQ(page.bar_stack->currentWidget(), page.progress_bar);
    EXPECT_EQ(page.progress_bar->minimum(), 0);
    EXPECT_EQ(page.progress_bar->maximum(), 120);
    EXPECT_EQ(page.progress_bar->value(), 5);
    EXPECT_EQ(page.count_label->text(), QStringLiteral("正在复制 5/120"));

    // once bytes are known they move the bar (a large file moves it on its own), never back
    constexpr qint64 kGiB = qint64{1} << 30;
    page.bytes_changed(0, 3 * kGiB);
    EXPECT_EQ(page.progress_bar->maximum(), 3.0 * kGiB);
    EXPECT_EQ(page.progress_bar->value(), 0);
    EXPECT_EQ(page.count_label->text(), QStringLiteral("正在复制 5/120 (0.00 GB / 3.00 GB)"));
    page.bytes_changed(3 * kGiB / 2, 3 * kGiB);
    EXPECT_EQ(page.progress_bar->fraction(), 0.5);
    page.progress_changed(6, 120);
    EXPECT_EQ(page.progress_bar->maximum(), 3.0 * kGiB);
    EXPECT_EQ(page.progress_bar->fraction(), 0.5);
    EXPECT_EQ(page.count_label->text(), QStringLiteral("正在复制 6/120 (1.50 GB / 3.00 GB)"));
    page.bytes_changed(kGiB, 3 * kGiB);
    EXPECT_EQ(page.progress_bar->fraction(), 0.5);
    page.translator = DirectoryPickerTranslator("en");
    page.bytes_changed(3 * kGiB, 3 * kGiB);
    EXPECT_EQ(page.progress_bar->fraction(), 1.0);
    EXPECT_EQ(page.count_label->text(), QStringLiteral("Copying 6/120 (3.00 GB / 3.00 GB)"));
    page.translator = DirectoryPickerTranslator("zh");

    page.status_label->setText("sub/a.dat");
    page.progress_changed(-1, -1);
    EXPECT_EQ(page.bar_stack->currentWidget(), page.busy_bar);
    EXPECT_TRUE(page.busy_bar->isStarted());
    EXPECT_EQ(page.count_label->text(), QStringLiteral("正在清理源目录..."));
    EXPECT_TRUE(page.status_label->text().isEmpty());
}

TEST(DirectoryPickerLanguageTest, ToggleTwiceReturnsAndTheCountLabelKeepsItsLanguage) {
    DirectoryPickerInterface page{QString(), QString()};
    page.translator = DirectoryPickerTranslator("zh");
    page.on_language_toggled();
    page.on_language_toggled();  // back to zh, texts set again
    EXPECT_EQ(page.title_label->text(), QStringLiteral("请选择安装路径"));
    EXPECT_EQ(page.browse_button->text(), QStringLiteral("浏览"));

    page.progress_changed(1, 3);
    page.on_language_toggled();
    EXPECT_EQ(page.translator.language, QStringLiteral("en"));
    EXPECT_EQ(page.title_label->text(), QStringLiteral("Please Select Installation Path"));
    EXPECT_EQ(page.path_edit->placeholderText(), QStringLiteral("Select installation path..."));
    EXPECT_EQ(page.browse_button->text(), QStringLiteral("Browse"));
    EXPECT_EQ(page.confirm_button->text(), QStringLiteral("Confirm"));
    EXPECT_EQ(page.count_label->text(), QStringLiteral("正在复制 1/3"));  // until its next update
    page.progress_changed(2, 3);
    EXPECT_EQ(page.count_label->text(), QStringLiteral("Copying 2/3"));
}

TEST(DirectoryPickerWindowTest, FailedMoveShowsTheDetailAndClosesWithoutADirectory) {
    DirectoryPickerWindow window;
    auto* page = window.picker_interface;
    ASSERT_NE(page, nullptr);
    page->translator = DirectoryPickerTranslator("en");
    ScriptedDialogs dialogs;
    dialogs.attach(*page);
    page->selected_path = "/tmp/somewhere";

    page->unpack_done(false);
    ASSERT_EQ(dialogs.prompts.size(), 1u);
    EXPECT_EQ(dialogs.prompts[0].title, QStringLiteral("Migration Failed"));
    EXPECT_EQ(dialogs.prompts[0].content,
              QStringLiteral("Installation file migration failed. Please re-run the installer.\n\n-"));
    EXPECT_EQ(dialogs.prompts[0].ok, QStringLiteral("I Know"));
    EXPECT_TRUE(dialogs.prompts[0].cancel.isEmpty());
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.selected_directory.isEmpty());
    EXPECT_FALSE(window.exec());  // already closed: returns at once
}

TEST(DirectoryPickerWindowTest, ConfirmOutsideAPickerWindowDoesNothing) {
    DirectoryPickerInterface page{QString(), QString()};
    page.selected_path = "/tmp/x";
    page.on_confirm_clicked();
    EXPECT_EQ(page.page_stack->currentIndex(), 0);
    EXPECT_TRUE(page.runner.isNull());
}

TEST(DirectoryPickerWindowTest, TheFrameCarriesOnlyTheSplitTitleBar) {
    // The frame's own title bar is never built for the picker (it would only be replaced):
    // none exists, not even one waiting for its deferred deletion.
    DirectoryPickerWindow window(nullptr, QString(), QString());
    EXPECT_TRUE(window.findChildren<ZuvaTitleBar*>().isEmpty());
    EXPECT_EQ(window.titleBar(), nullptr);
    auto* bar = dynamic_cast<kit::SplitTitleBar*>(window.kit::FramelessWindow::titleBar());
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    window.selected_directory = QStringLiteral("/tmp/x");  // close without quitting the application
    window.close();
}

TEST(DirectoryPickerWindowTest, MovesThePayloadAndRefusesToCloseWhileMoving) {
    QTemporaryDir tmp;
    const fs::path installer = fs::path(tmp.path().toStdString()) / "installer";
    const fs::path target = fs::path(tmp.path().toStdString()) / "target";
    fs::create_directories(target);
    // 48 MiB keeps the worker busy past the close below
    write_file(installer / "big.bin", std::string(48u << 20, 'k'));
    write_file(installer / "sub" / "a.dat", "payload");
    write_file(installer / "install_manifest.json",
               R"({"files": [{"path": "sub\\a.dat", "size": 7}, {"path": "big.bin"}]})");

    DirectoryPickerWindow window(nullptr, QString(), qpath(installer));
    auto* page = window.picker_interface;
    ScriptedDialogs dialogs;
    dialogs.attach(*page);
    dialogs.folders = {qpath(target)};
    page->on_browse_clicked();
    page->on_confirm_clicked();
    EXPECT_EQ(page->page_stack->currentIndex(), 1);
    ASSERT_FALSE(page->runner.isNull());

    // the move cannot be cancelled: the close is refused while it runs
    EXPECT_TRUE(page->is_moving());
    window.close();
    EXPECT_TRUE(window.isVisible());

    // the bar follows the bytes from the runner: up only, to its end
    // (connected after the page: queued to it, this runs once the page has handled the report)
    std::vector<double> bar_fractions;
    QObject::connect(page->runner, &UnpackResourceRunner::bytes_changed, page,
                     [&] { bar_fractions.push_back(page->progress_bar->fraction()); }, Qt::QueuedConnection);
    EXPECT_TRUE(window.exec());  // returns once the move has succeeded and the window closed itself
    EXPECT_EQ(window.selected_directory, qpath(target));
    EXPECT_EQ(page->progress_bar->maximum(), static_cast<double>((48u << 20) + 7));
    ASSERT_GE(bar_fractions.size(), 2u);
    EXPECT_EQ(bar_fractions.front(), 0.0);
    EXPECT_EQ(bar_fractions.back(), 1.0);
    for (std::size_t i = 1; i < bar_fractions.size(); ++i) EXPECT_GE(bar_fractions[i], bar_fractions[i - 1]);
    EXPECT_TRUE(page->runner->is_done());
    EXPECT_TRUE(page->runner->is_success());
    EXPECT_TRUE(page->runner->isFinished());
    EXPECT_TRUE(fs::exists(target / "sub" / "a.dat"));
    EXPECT_EQ(fs::file_size(target / "big.bin"), 48u << 20);
    EXPECT_TRUE(fs::exists(target / "install_manifest.json"));
    EXPECT_FALSE(fs::exists(installer / "sub"));
    EXPECT_TRUE(dialogs.prompts.empty());
}

// Start-up keeps the picker on screen until the installer window is up: a successful move then
// only ends exec(), and start-up closes the window itself later. A failed move still closes it.
TEST(DirectoryPickerWindowTest, KeptOpenAfterASuccessfulMoveOnlyEndsTheLoop) {
    QTemporaryDir tmp;
    const fs::path installer = fs::path(tmp.path().toStdString()) / "installer";
    const fs::path target = fs::path(tmp.path().toStdString()) / "target";
    fs::create_directories(target);
    write_file(installer / "a.dat", "payload");
    write_file(installer / "install_manifest.json", R"({"files": [{"path": "a.dat", "size": 7}]})");

    DirectoryPickerWindow window(nullptr, QString(), qpath(installer));
    window.keep_open_after_success(true);
    auto* page = window.picker_interface;
    ScriptedDialogs dialogs;
    dialogs.attach(*page);
    dialogs.folders = {qpath(target)};
    page->on_browse_clicked();
    page->on_confirm_clicked();
    QTimer guard;  // a loop that never ends fails the test instead of hanging it
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &window, [&window] {
        window.selected_directory = "hung";
        window.close();
    });
    guard.start(20000);
    EXPECT_TRUE(window.exec());
    guard.stop();
    EXPECT_EQ(window.selected_directory, qpath(target));
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(page->runner->isFinished());  // nothing runs on behind start-up's back
    EXPECT_TRUE(fs::exists(target / "a.dat"));
    EXPECT_TRUE(window.exec());  // done: returns at once
    window.close();              // with a directory: closes without ending the application
    EXPECT_FALSE(window.isVisible());

    DirectoryPickerWindow failing;
    failing.keep_open_after_success(true);
    ScriptedDialogs failed_dialogs;
    failed_dialogs.attach(*failing.picker_interface);
    failing.picker_interface->selected_path = "/tmp/somewhere";
    failing.picker_interface->unpack_done(false);
    EXPECT_FALSE(failing.isVisible());
    EXPECT_TRUE(failing.selected_directory.isEmpty());
}

// Files the move had to leave behind do not fail it, but the user is told which and why before
// the window hands the directory on.
TEST(DirectoryPickerWindowTest, AMoveThatLeavesFilesBehindNamesThem) {
    QTemporaryDir tmp;
    const fs::path installer = fs::path(tmp.path().toStdString()) / "installer";
    const fs::path target = fs::path(tmp.path().toStdString()) / "target";
    fs::create_directories(target);
    write_file(installer / "config" / "repository.yml", "mirrors: shipped\n");
    write_file(installer / "good.txt", "good");
    write_file(installer / "short.txt", "short");
    write_file(installer / "install_manifest.json",
               R"({"files": [{"path": "config\\repository.yml", "sha256": "00"}, {"path": "good.txt", "size": 4},
                            {"path": "short.txt", "size": 99}]})");

    DirectoryPickerWindow window(nullptr, QString(), qpath(installer));
    auto* page = window.picker_interface;
    page->translator = DirectoryPickerTranslator("zh");
    ScriptedDialogs dialogs;
    dialogs.attach(*page);
    dialogs.folders = {qpath(target)};
    page->on_browse_clicked();
    page->on_confirm_clicked();
    EXPECT_TRUE(window.exec());
    EXPECT_EQ(window.selected_directory, qpath(target));
    ASSERT_EQ(dialogs.prompts.size(), 1u);
    EXPECT_EQ(dialogs.prompts[0].title, QStringLiteral("部分文件未搬运"));
    EXPECT_EQ(dialogs.prompts[0].content,
              QStringLiteral("以下 2 个安装文件未通过校验或无法复制，已留在安装器目录中：\n"
                             "config\\repository.yml: 哈希校验失败\nshort.txt: 大小校验失败\n\n"
                             "安装将在缺少这些文件的情况下继续。"));
    EXPECT_TRUE(dialogs.prompts[0].cancel.isEmpty());
    EXPECT_TRUE(fs::exists(target / "good.txt"));
    EXPECT_FALSE(fs::exists(target / "config" / "repository.yml"));
    EXPECT_TRUE(fs::exists(installer / "config" / "repository.yml"));
}

// The box lists a few files, escaped (a manifest name could carry a newline), and counts the rest.
TEST(DirectoryPickerWindowTest, SkippedFilesTextListsAFewEscapedAndCountsTheRest) {
    using korvane::payload_mover::SkipReason;
    std::vector<korvane::payload_mover::SkippedFile> skipped = {
        {"a\nforged.txt", SkipReason::HashMismatch, {}},
        {"b.txt", SkipReason::CopyFailed, "无法读取 b.txt: Permission denied"},
        {"c.txt", SkipReason::SizeMismatch, {}},
        {"d.txt", SkipReason::SizeMismatch, {}},
        {"e.txt", SkipReason::SizeMismatch, {}},
        {"f.txt", SkipReason::SizeMismatch, {}},
        {"g.txt", SkipReason::SizeMismatch, {}},
    };
    const QString en = skipped_files_text(DirectoryPickerTranslator("en"), skipped);
    EXPECT_TRUE(en.startsWith(QStringLiteral("7 installation files failed their check"))) << en.toStdString();
    EXPECT_TRUE(en.contains(QStringLiteral("\na\\nforged.txt: hash check failed\n"))) << en.toStdString();
    EXPECT_TRUE(en.contains(QStringLiteral("\nb.txt: copy failed: 无法读取 b.txt: Permission denied\n")));
    EXPECT_TRUE(en.contains(QStringLiteral("\ne.txt: size check failed\n... and 2 more\n"))) << en.toStdString();
    EXPECT_FALSE(en.contains(QStringLiteral("f.txt")));
    const QString zh = skipped_files_text(DirectoryPickerTranslator("zh"), skipped);
    EXPECT_TRUE(zh.contains(QStringLiteral("\n……另有 2 个\n"))) << zh.toStdString();
    // exactly the listed number: no "more" line
    skipped.resize(kSkippedFilesListed);
    EXPECT_FALSE(skipped_files_text(DirectoryPickerTranslator("en"), skipped).contains(QStringLiteral("more")));
}

// Keyboard: the read-only path field takes no tab stop, and the warning about a non-empty folder
// has the safe answer ("选择其他目录") as its default, so Enter does not overwrite anything.
TEST(DirectoryPickerKeyboardTest, PathFieldTakesNoTabStopAndEnterChoosesTheSafeAnswer) {
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    write_file(root / "full" / "old.txt", "x");
    DirectoryPickerInterface page{QString(), QString()};
    page.translator = DirectoryPickerTranslator("zh");
    EXPECT_EQ(page.path_edit->focusPolicy(), Qt::NoFocus);
    page.show();

    std::deque<QString> folders{qpath(root / "full")};
    page.folder_chooser = [&folders](QWidget*, const QString&) {
        if (folders.empty()) return QString();
        QString next = folders.front();
        folders.pop_front();
        return next;
    };
    // the page's own message box: answered with Enter on whatever has the focus
    bool default_was_cancel = false;
    QTimer::singleShot(100, [&] {
        auto* box = dynamic_cast<kit::MessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        default_was_cancel = box->cancelButton->isDefault() && !box->yesButton->isDefault();
        QWidget* focused = box->focusWidget() ? box->focusWidget() : box;
        QTest::keyClick(focused, Qt::Key_Return);
    });
    page.on_browse_clicked();
    EXPECT_TRUE(default_was_cancel);
    EXPECT_TRUE(page.selected_path.isEmpty());
    EXPECT_FALSE(page.confirm_button->isEnabled());
}
