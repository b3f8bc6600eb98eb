// Log lines, progress messages and payload file names come from outside (a server's
// error text, a command's output, a manifest). Every label that shows them must show
// them as text: Qt's automatic format detection renders a first line holding a known
// tag as markup, so "<img src=…>" would fetch and "<a href=…>" would link.

#include <gtest/gtest.h>

#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fixtures/temp_work_dir.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane_qt/app/directory_picker_interface.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/installer_interface.h"

using namespace korvane_qt;

namespace {

// What Qt renders: markup only for rich text, or for automatic text that looks like it.
bool shows_as_text(const QLabel* label) {
    return label->textFormat() == Qt::PlainText ||
           (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

// Lines a server or a command could hand us; each looks like markup to Qt.
const QStringList kMarkupLines = {
    QStringLiteral("<b>粗体</b> 下载失败"),
    QStringLiteral("下载失败 404 <img src=\"http://127.0.0.1:1/x.png\">"),
    QStringLiteral("remote: <a href=\"http://127.0.0.1:1/\">点击</a>"),
    QStringLiteral("<qt>uv sync 输出</qt>"),
};

TEST(OutsideTextLabels, TheLinesReallyLookLikeMarkupToQt) {
    for (const QString& line : kMarkupLines) EXPECT_TRUE(Qt::mightBeRichText(line)) << line.toStdString();
}

class WizardLabelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(twd.path() / "config");
        std::ofstream(twd.path() / "config" / "project.yml") << "project_name: Korvane\n"
                                                                 "doc_link: https://docs.example.invalid/help\n"
                                                                 "screen_standard_width: 1920\n"
                                                                 "screen_standard_height: 1080\n";
        ctx = std::make_unique<korvane::operation::KorvaneEnvContext>();
        page = std::make_unique<InstallerInterface>(*ctx, QList<BaseInstallCard*>{});
        page->url_opener = [](const QUrl&) {};
        page->application_launcher = [] {};
        page->resize(900, 600);
        page->on_interface_shown();
    }

    korvane::test::TempWorkDir twd;
    std::unique_ptr<korvane::operation::KorvaneEnvContext> ctx;
    std::unique_ptr<InstallerInterface> page;
};

TEST_F(WizardLabelsTest, TheNewestLogLineAndTheProgressMessageShowAsText) {
    page->log_receiver.set_update(true);
    for (const QString& line : kMarkupLines) {
        SCOPED_TRACE(line.toStdString());
        page->log_receiver.handle(line.toStdString());
        page->update_log_display();
        EXPECT_TRUE(page->log_label->text().contains(line));
        EXPECT_TRUE(shows_as_text(page->log_label));

        page->update_progress_ring(0.5, line);
        EXPECT_EQ(page->progress_label->text(), line);
        EXPECT_TRUE(shows_as_text(page->progress_label));
    }
}

TEST(PickerLabels, PayloadMessagesAndTheFailureDetailShowAsText) {
    DirectoryPickerInterface picker{QString(), QString()};
    picker.resize(900, 200);
    picker.page_stack->setCurrentIndex(1);
    picker.show();
    // a payload file name is whatever the manifest lists (short enough not to be elided)
    const QString name = QStringLiteral("<b>a</b>.dat");
    ASSERT_TRUE(Qt::mightBeRichText(name));
    picker.log_message(name);
    QTRY_VERIFY_WITH_TIMEOUT(!picker.status_label->text().isEmpty(), 2000);
    EXPECT_EQ(picker.status_label->text(), name);
    EXPECT_TRUE(shows_as_text(picker.status_label));

    // the failure box shows the last message as its detail
    for (const QString& line : kMarkupLines) {
        kit::MessageBox box(QStringLiteral("解包资源失败"), line);
        EXPECT_EQ(box.contentLabel->text(), line);
        EXPECT_TRUE(shows_as_text(box.contentLabel)) << line.toStdString();
    }
}

}  // namespace
