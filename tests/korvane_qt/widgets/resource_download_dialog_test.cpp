// The resource update dialog: its rows for queued, failed and new resources, the yes-button
// rule, the source selector and when the chosen source is stored.

#include "korvane_qt/widgets/resource_download_dialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <fstream>

#include "fixtures/env_settings_fixture.h"
#include "fixtures/scripted_downloader.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/combo_box.h"

namespace {

using namespace korvane_qt;
using korvane::test::DownloadScript;
using korvane::test::ScriptedDownloader;
using State = ResourceDownloadTaskState;

// Upper limit for each wait, in milliseconds. qWaitFor returns as soon as its condition holds, so
// the limit is used up only when something hangs.
constexpr int WAIT_MS = 30000;

// A work directory whose repository file names two resource sources.
class DialogTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so ctx already exists when the files are
    // written, and the tests rely on them being read later. Each temporary stream is closed at the
    // end of its statement, which puts the text on disk.
    DialogTest() {
        const auto config = work.path() / "config";
        std::filesystem::create_directories(config);
        std::ofstream(config / "project.yml") << "project_name: KrDemo\n"
                                                 "python_version: 3.11.9\n"
                                                 "screen_standard_width: 1920\n"
                                                 "screen_standard_height: 1080\n";
        std::ofstream(config / "repository.yml") << korvane::test::minimal_repository_yaml()
                                                 << "resource_download:\n"
                                                    "  sources:\n"
                                                    "    github:\n"
                                                    "      label: GitHub\n"
                                                    "      use_proxy: true\n"
                                                    "    mirror:\n"
                                                    "      label: 镜像\n";
    }

    // Cancels what is queued and then gives every script a result, so that no scripted download
    // keeps waiting for one. Waiting for the queue to become idle matters because the queue and
    // the context are destroyed right after this.
    void TearDown() override {
        queue.cancel_all();
        for (auto& script : scripts) {
            for (int i = 0; i < 4; ++i) script->finish(false);
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !queue.has_active_tasks(); }, WAIT_MS));
    }

    // Every call adds a new script, even when the spec is only meant for a dialog, so
    // scripts.back() belongs to the spec built last. The factory shares ownership of its script,
    // which keeps it alive for a downloader created later. The target version is fixed at "v2",
    // hence keys such as "bad:v2".
    ResourceDownloadSpec spec(const std::string& id, const std::string& current = "v1", const std::string& note = "") {
        auto script = std::make_shared<DownloadScript>();
        scripts.push_back(script);
        ResourceDownloadSpec s;
        s.resource_id = id;
        s.resource_type = "model";
        s.title = "资源 " + id;
        s.current_version = current;
        s.target_version = "v2";
        s.note = note;
        s.downloader_factory = [script] { return std::make_unique<ScriptedDownloader>(script); };
        return s;
    }

    // A task that stays downloading until the test ends.
    void start_running(const std::string& id) {
        queue.enqueue(spec(id));
        // The task is looked up as resource id, colon, target version. It has to be enqueued
        // first, because the result of the lookup is dereferenced without a check.
        ASSERT_TRUE(QTest::qWaitFor([&] { return queue.get_task(id + ":v2")->state == State::DOWNLOADING; }, WAIT_MS));
    }
    void make_failed(const std::string& id) {
        queue.enqueue(spec(id));
        // The download must have begun before it is told to fail. scripts.back() is then the
        // script of the spec enqueued just above, as no other spec has been built since.
        ASSERT_TRUE(QTest::qWaitFor([&] { return queue.get_task(id + ":v2")->state == State::DOWNLOADING; }, WAIT_MS));
        scripts.back()->finish(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return queue.get_task(id + ":v2")->state == State::FAILED; }, WAIT_MS));
    }

    // The order of these members matters. The queue takes the address of ctx, so ctx is declared
    // before it and, as destruction runs in reverse, outlives it; the work directory goes last.
    korvane::test::TempWorkDir work;
    korvane::operation::KorvaneEnvContext ctx;
    DownloadQueueService queue{&ctx};
    std::vector<std::shared_ptr<DownloadScript>> scripts;
};

// The texts of the dialog's labels of one kind, in the order they were made. (The kit's
// label classes carry no meta-object of their own, so findChildren cannot tell them apart.)
template <class Label>
QStringList label_texts(const ResourceUpdateDialog& dialog) {
    QStringList out;
    for (QLabel* l : dialog.widget->findChildren<QLabel*>()) {
        if (dynamic_cast<Label*>(l) != nullptr) out << l->text();
    }
    return out;
}

TEST_F(DialogTest, RowsForQueuedFailedAndNewResources) {
    // The failure comes first because "run" then keeps downloading until the test ends. With "run"
    // started earlier, "bad" would wait behind it and never reach the failed state.
    make_failed("bad");
    start_running("run");
    queue.enqueue(spec("wait"));  // waits behind "run"

    // The specs are passed in another order than they were enqueued. The label lists below follow
    // this order, not the queue's.
    ResourceUpdateDialog dialog(&ctx, &queue,
                                {spec("run"), spec("bad"), spec("wait"), spec("new", ""), spec("noted", "v1", "修复识别")});
    EXPECT_EQ(dialog.yesButton->text(), "下载选中项");
    EXPECT_EQ(dialog.cancelButton->text(), "稍后");
    EXPECT_EQ(label_texts<kit::SubtitleLabel>(dialog), QStringList{"可用资源更新"});
    EXPECT_EQ(dialog.widget->minimumWidth(), 560);

    const struct {
        const char* key;
        bool checked;
        QString title;
    } rows[] = {
        {"run:v2", false, "资源 run"}, {"bad:v2", true, "资源 bad"},     {"wait:v2", false, "资源 wait"},
        {"new:v2", true, "资源 new"},  {"noted:v2", true, "资源 noted"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        ASSERT_TRUE(dialog.check_boxes.count(row.key));
        kit::CheckBox* box = dialog.check_boxes.at(row.key);
        EXPECT_EQ(box->text(), row.title);
        EXPECT_EQ(box->isChecked(), row.checked);
        // One flag serves both checks because they coincide when the dialog opens: a failed or new
        // resource is checked and can be changed, a queued one is neither.
        EXPECT_EQ(box->isEnabled(), row.checked);  // queued rows are the disabled ones
    }
    // The caption follows the state of the task: already queued, download again after a failure,
    // or missing or outdated when there is no task. The note given for "noted" takes the place of
    // that last text.
    EXPECT_EQ(label_texts<kit::CaptionLabel>(dialog),
              (QStringList{"已在队列", "重新下载", "已在队列", "缺失或有新版本", "修复识别"}));
    // An empty current version is shown as not installed, as in the "new" row. The final entry is
    // not a row but the label of the source selector, which is created after them.
    EXPECT_EQ(label_texts<kit::BodyLabel>(dialog), (QStringList{"v1 → v2", "v1 → v2", "v1 → v2", "未安装 → v2", "v1 → v2", "下载源"}));

    std::vector<std::string> selected;
    for (const auto& s : dialog.selected_specs()) selected.push_back(s.resource_id);
    // The selection keeps the order of the specs and leaves out "run" and "wait", whose boxes are
    // unchecked.
    EXPECT_EQ(selected, (std::vector<std::string>{"bad", "new", "noted"}));
    EXPECT_TRUE(dialog.yesButton->isEnabled());
    EXPECT_EQ(dialog.remember_check_box, nullptr);
    EXPECT_FALSE(dialog.remember_choice());
}

// "重新下载" means it: the confirmed row of a failed task, enqueued as the caller does,
// downloads again.
TEST_F(DialogTest, AConfirmedRetryRowDownloadsAgain) {
    make_failed("bad");
    ResourceUpdateDialog dialog(&ctx, &queue, {spec("bad")});
    // Has to be taken after the dialog's spec was built, since make_failed left its own, already
    // failed script at the back of the list.
    const auto fresh = scripts.back();  // the downloader of the dialog's spec
    ASSERT_TRUE(dialog.check_boxes.at("bad:v2")->isChecked());
    ASSERT_TRUE(dialog.validate());
    // The dialog itself enqueues nothing. It returns the chosen specs and the caller passes them
    // to the queue, as this loop does.
    for (const auto& s : dialog.selected_specs()) queue.enqueue(s);
    // A start on the new script shows that the retry made a downloader from the new spec and did
    // not reuse the failed one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fresh->started() == 1; }, WAIT_MS));
    EXPECT_EQ(queue.get_task("bad:v2")->state, State::DOWNLOADING);
    fresh->finish(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue.get_task("bad:v2")->state == State::SUCCEEDED; }, WAIT_MS));
    // The retry has the same key as the failed task, "bad:v2", so it takes that task's place and
    // does not add a second one.
    EXPECT_EQ(queue.tasks().size(), 1u);
}

TEST_F(DialogTest, YesButtonFollowsTheCheckedRows) {
    start_running("run");
    {
        // every row already queued: the dialog can only be dismissed
        ResourceUpdateDialog only_queued(&ctx, &queue, {spec("run")});
        EXPECT_FALSE(only_queued.yesButton->isEnabled());
        EXPECT_TRUE(only_queued.selected_specs().empty());
        // validate refuses an empty selection by itself, so the rule does not depend on the button
        // being disabled.
        EXPECT_FALSE(only_queued.validate());
    }
    ResourceUpdateDialog dialog(&ctx, &queue, {spec("a"), spec("b")});
    EXPECT_TRUE(dialog.yesButton->isEnabled());
    // The button stays enabled as long as one row is checked, so it goes off with the second box
    // and not with this one.
    dialog.check_boxes.at("a:v2")->setChecked(false);
    EXPECT_TRUE(dialog.yesButton->isEnabled());
    dialog.check_boxes.at("b:v2")->setChecked(false);
    EXPECT_FALSE(dialog.yesButton->isEnabled());
    // click() toggles the box as a user would, while the lines above set it from code. The button
    // has to follow both ways.
    dialog.check_boxes.at("b:v2")->click();
    EXPECT_TRUE(dialog.yesButton->isEnabled());
    ASSERT_EQ(dialog.selected_specs().size(), 1u);
    EXPECT_EQ(dialog.selected_specs()[0].resource_id, "b");
}

TEST_F(DialogTest, SourceSelectorAndWhenTheSourceIsStored) {
    korvane::envs::EnvConfig& env = ctx.env_config();
    // Stored before the dialog is built, because the selector takes its starting item from the
    // setting at that time.
    env.set_resource_source("mirror");
    {
        ResourceUpdateDialog dialog(&ctx, &queue, {spec("a")});
        ComboBox* combo = dialog.source_combo_box;
        // Three items: "auto" first, then the two sources from the repository file in the order
        // they are written there. That puts "mirror" at index 2.
        ASSERT_EQ(combo->count(), 3);
        EXPECT_EQ(combo->item_value(0), korvane::config::YamlNode("auto"));
        EXPECT_EQ(combo->item_value(1), korvane::config::YamlNode("github"));
        EXPECT_EQ(combo->itemText(1), "GitHub");
        EXPECT_EQ(combo->item_value(2), korvane::config::YamlNode("mirror"));
        EXPECT_EQ(combo->currentIndex(), 2);
        EXPECT_EQ(dialog.selected_source(), "mirror");

        // choosing changes nothing until confirmed; cancelling leaves the setting alone
        combo->setCurrentIndex(1);
        EXPECT_EQ(env.resource_source(), "mirror");
        dialog.cancelButton->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(env.resource_source(), "mirror");
    }
    {
        ResourceUpdateDialog dialog(&ctx, &queue, {spec("a")});
        dialog.source_combo_box->setCurrentIndex(0);
        EXPECT_EQ(dialog.selected_source(), "auto");
        // The click runs the whole confirmation: the one row is checked, so the choice is accepted
        // and the source is stored.
        dialog.yesButton->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(env.resource_source(), "auto");
        EXPECT_EQ(env.get_prop("resource_source"), std::optional(korvane::config::YamlNode("auto")));  // written, not defaulted
    }
    {
        // a stored source no longer offered: the first item stays selected
        env.set_resource_source("gone");
        // Opening the dialog does not repair the stored value. The selector shows item 0 while the
        // setting still reads "gone", until a choice is confirmed.
        ResourceUpdateDialog dialog(&ctx, &queue, {spec("a")});
        EXPECT_EQ(dialog.source_combo_box->currentIndex(), 0);
        dialog.source_combo_box->setCurrentIndex(1);
        dialog.check_boxes.at("a:v2")->setChecked(false);
        dialog.yesButton->click();  // nothing selected: no confirmation, nothing stored
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(env.resource_source(), "gone");
        dialog.check_boxes.at("a:v2")->setChecked(true);
        // validate does more than answer: when it succeeds it also stores the selected source,
        // here item 1, "github", without any button being clicked. Calling it just to test the
        // selection would change the setting.
        EXPECT_TRUE(dialog.validate());
        EXPECT_EQ(env.resource_source(), "github");
    }
}

TEST_F(DialogTest, RememberBoxAndOwnTitle) {
    // The last argument asks for the remember box. Without it the pointer stays null, as the row
    // test checks, so it must be tested before use.
    ResourceUpdateDialog dialog(&ctx, &queue, {spec("a")}, "模型更新", true);
    EXPECT_EQ(label_texts<kit::SubtitleLabel>(dialog), QStringList{"模型更新"});
    ASSERT_NE(dialog.remember_check_box, nullptr);
    EXPECT_EQ(dialog.remember_check_box->text(), "以后自动下载，不再询问");
    EXPECT_FALSE(dialog.remember_check_box->isChecked());
    EXPECT_FALSE(dialog.remember_choice());
    dialog.remember_check_box->setChecked(true);
    EXPECT_TRUE(dialog.remember_choice());
    EXPECT_FALSE(ctx.env_config().resource_download_no_confirm());  // storing it is the caller's choice
    // the remember box does not count as a row
    dialog.check_boxes.at("a:v2")->setChecked(false);
    // The remember box is still checked at this point, yet with the only row unchecked the button
    // is off.
    EXPECT_FALSE(dialog.yesButton->isEnabled());
}

}  // namespace
