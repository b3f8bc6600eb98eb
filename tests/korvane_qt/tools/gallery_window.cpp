/*
 * Builds a demonstration window whose pages hold fixed sample data, together with the temporary
 * work directory and context it runs on. GalleryEnvironment has to be constructed first and
 * outlive the window, because the window is given a reference to its context. create_sub_interface
 * wraps a content function in a GalleryPage for each page, and the page runs that function when it
 * is asked for its content widget. The content functions return widget trees without a parent. The
 * full_ flag chooses between the complete set of pages and a bare pair.
 */
#include "gallery_window.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <fstream>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/utils/os_utils.h"
#include "korvane_qt/kit/cards.h"
#include "korvane_qt/kit/progress.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/column.h"
#include "korvane_qt/widgets/horizontal_setting_card_group.h"
#include "korvane_qt/widgets/vertical_scroll_interface.h"
#include "korvane_qt/windows/navigation_button.h"
#include "korvane_qt/windows/zuva_title_bar.h"

namespace korvane_qt::tools {

using namespace korvane_qt::kit;

// The order matters: the project file is written and the work directory set before the context is
// created, so the context starts on this directory and not on one set earlier.
GalleryEnvironment::GalleryEnvironment() {
    const std::filesystem::path root = dir_.path().toStdString();
    std::filesystem::create_directories(root / "config");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // file is complete before the context is created.
    std::ofstream(root / "config" / "project.yml") << "project_name: Korvane\n"
                                                      "github_homepage: https://example.invalid/korvane\n"
                                                      "screen_standard_width: 1920\n"
                                                      "screen_standard_height: 1080\n";
    korvane::os_utils::set_work_dir(root);
    ctx_ = std::make_unique<korvane::operation::KorvaneEnvContext>();
}

// Takes things down in reverse: the context goes while its work directory is still set and still
// on disk. dir_ is a member, so it removes the directory only after this body has run.
GalleryEnvironment::~GalleryEnvironment() {
    ctx_.reset();
    korvane::os_utils::set_work_dir(std::nullopt);
}

namespace {

// Puts the widgets side by side in a new container. The layout is installed on w, so addWidget
// makes each child a child of w and deleting the row deletes them too. The row itself has no
// parent until the caller places it.
QWidget* row(std::initializer_list<QWidget*> widgets, int spacing = 12) {
    auto* w = new QWidget();
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* child : widgets) {
        layout->addWidget(child);
    }
    // Takes up the spare width, so the widgets stay together at the left instead of spreading over
    // the row.
    layout->addStretch(1);
    return w;
}

// Shows the basic controls in their different states, one row per kind. Widgets that need a state
// set first are built ahead of their row; the others are created inside the call.
QWidget* controls_content() {
    auto* column = new Column(nullptr, 14, Margins{8, 8, 8, 8});
    column->add_widget(new TitleLabel("标题 Title"));
    column->add_widget(new SubtitleLabel("副标题 Subtitle"));
    column->add_widget(new BodyLabel("正文 Body: 一键安装项目的代码、uv、Python 和启动器。"));
    column->add_widget(new CaptionLabel("说明 Caption: 模型等资源的下载源"));
    auto* disabled = new PushButton("禁用");
    disabled->setEnabled(false);
    auto* disabled_primary = new PrimaryPushButton(KitIcon::FolderAdd, "浏览");
    disabled_primary->setEnabled(false);
    column->add_widget(row({new PushButton(KitIcon::Folder, "选择已有"), new PrimaryPushButton(KitIcon::Download, "一键安装"),
                            new TransparentPushButton("透明按钮"), new HyperlinkButton("", "安装指南"), disabled,
                            disabled_primary}));
    auto* toggle = new ToolButton(KitIcon::Hide);
    toggle->setCheckable(true);
    auto* checked = new CheckBox("已勾选");
    checked->setChecked(true);
    column->add_widget(row({new ToolButton(KitIcon::Language), toggle, new TransparentToolButton(KitIcon::Setting),
                            new CheckBox("以后自动下载，不再询问"), checked}));
    auto* combo = new ComboBox();
    combo->addItems({"自动", "GitHub", "Gitee"});
    combo->setMinimumWidth(200);
    auto* edit = new LineEdit();
    edit->setClearButtonEnabled(true);
    edit->setPlaceholderText("选择安装路径...");
    edit->setText("D:/Korvane");
    edit->setMinimumWidth(260);
    column->add_widget(row({combo, edit}));
    auto* ring = new ProgressRing();
    ring->setFixedSize(64, 64);
    ring->setValue(65);
    ring->setTextVisible(true);
    auto* bars = new QWidget();
    auto* bars_layout = new QVBoxLayout(bars);
    bars_layout->setSpacing(18);
    auto* bar = new ProgressBar();
    // The scale runs from 0 to 1, so the 0.4 below fills 40% of the bar.
    bar->setRange(0, 1);
    bar->setValue(0.4);
    bar->setMinimumWidth(320);
    auto* busy = new IndeterminateProgressBar();
    busy->setMinimumWidth(320);
    bars_layout->addWidget(bar);
    bars_layout->addWidget(busy);
    column->add_widget(row({ring, bars}, 24));
    auto* text = new PlainTextEdit();
    text->setPlainText("[02:40:11.201] [git_service.cpp 120] [INFO]: 开始同步代码\n"
                       "[02:40:12.877] [download_service.cpp 88] [INFO]: 下载完成 uv-x86_64.zip");
    text->setFixedHeight(80);
    column->add_widget(text);
    auto* icons = new QWidget();
    auto* grid = new QGridLayout(icons);
    grid->setSpacing(6);
    int i = 0;
    for (KitIcon which : all_icons()) {
        auto* cell = new QWidget();
        auto* v = new QVBoxLayout(cell);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(2);
        auto* glyph = new SettingIconWidget(which);
        glyph->setFixedSize(24, 24);
        v->addWidget(glyph, 0, Qt::AlignHCenter);
        v->addWidget(new CaptionLabel(icon_name(which)), 0, Qt::AlignHCenter);
        // Nine icons to a row: i = 8 ends row 0, i = 9 starts row 1 at column 0, and i = 20 lands
        // in row 2, column 2.
        grid->addWidget(cell, i / 9, i % 9);
        ++i;
    }
    column->add_widget(icons);
    // Absorbs the spare height below the last item, so the rows above are not pulled apart in a
    // tall window.
    column->add_stretch(1);
    return column;
}

// Shows setting cards alone and in groups. Controls are appended to each card's public hBoxLayout,
// so the order of the calls is the order from left to right, and the closing addSpacing keeps the
// control off the card's edge.
QWidget* cards_content() {
    auto* column = new Column(nullptr, 16, Margins{8, 8, 8, 8});
    auto* group = new SettingCardGroup("配置源");
    auto* region = new SettingCard(KitIcon::Globe, "地区选择");
    auto* region_combo = new ComboBox();
    region_combo->addItems({"中国大陆", "海外"});
    region->hBoxLayout->addWidget(region_combo, 0, Qt::AlignRight);
    region->hBoxLayout->addSpacing(16);
    auto* repo = new SettingCard(KitIcon::Code, "代码仓库", "自动模式优先使用上次成功源");
    auto* repo_combo = new ComboBox();
    repo_combo->addItems({"自动"});
    repo->hBoxLayout->addWidget(repo_combo, 0, Qt::AlignRight);
    repo->hBoxLayout->addSpacing(16);
    auto* proxy = new SettingCard(KitIcon::Wifi, "代理地址");
    auto* proxy_edit = new LineEdit();
    proxy_edit->setClearButtonEnabled(true);
    proxy_edit->setPlaceholderText("http://127.0.0.1:8080");
    proxy_edit->setMaximumWidth(300);
    // Stretch 1 lets the edit grow with the card, up to the maximum width of 300 set above; the
    // combo boxes use stretch 0 and keep their own width.
    proxy->hBoxLayout->addWidget(proxy_edit, 1);
    proxy->hBoxLayout->addSpacing(16);
    auto* uv = new SettingCard(KitIcon::Info, "UV", "已安装 0.4.18");
    // Replaces the card's plain icon with a coloured one: blue here for the installed component,
    // red below for the one that is not installed.
    uv->iconLabel->setIcon(icon(KitIcon::Info, QColor(0x00, 0x78, 0xd4)));
    auto* install = new PrimaryPushButton(KitIcon::Download, "默认安装");
    uv->hBoxLayout->addWidget(new PushButton(KitIcon::Folder, "选择已有"), 0, Qt::AlignRight);
    uv->hBoxLayout->addSpacing(16);
    uv->hBoxLayout->addWidget(install, 0, Qt::AlignRight);
    uv->hBoxLayout->addSpacing(16);
    auto* broken = new SettingCard(KitIcon::Info, "启动器", "未安装");
    broken->iconLabel->setIcon(icon(KitIcon::Info, QColor(0xd1, 0x34, 0x38)));
    group->addSettingCards({region, repo, proxy, uv, broken});
    column->add_widget(group);
    auto* env = new SettingCard(KitIcon::CloudDownload, "环境下载源");
    auto* pip = new SettingCard(KitIcon::Application, "Pip源");
    column->add_widget(new HorizontalSettingCardGroup({env, pip}));
    auto* links = new QWidget();
    auto* links_layout = new QHBoxLayout(links);
    links_layout->setSpacing(60);
    // This stretch and the matching one after the loop share the spare width equally, which
    // centres the buttons.
    links_layout->addStretch(1);
    // as the source configuration page lays them out: 140 x 35 at least, wider for a longer
    // (English) text
    for (auto [which, text] : {std::pair{KitIcon::Home, "官网"}, std::pair{KitIcon::GitHub, "开源地址"},
                               std::pair{KitIcon::Dictionary, "Documentation"}, std::pair{KitIcon::Chat, "Community"}}) {
        auto* b = new PushButton(which, text);
        b->setMinimumWidthHint(140);
        b->setFixedHeight(35);
        links_layout->addWidget(b);
    }
    links_layout->addStretch(1);
    column->add_widget(links);
    column->add_stretch(1);
    return column;
}

// Unlike the other content functions this one needs its page: the page is the parent of the
// message bars and the way to the dialog's window.
QWidget* flyouts_content(QWidget* page) {
    auto* column = new Column(nullptr, 16, Margins{8, 8, 8, 8});
    column->add_widget(new SubtitleLabel("消息与弹窗"));
    auto* info = new PushButton("显示消息条");
    auto* box = new PrimaryPushButton("打开对话框");
    column->add_widget(row({info, box}));
    // With page as the context object, Qt drops the connection when the page is destroyed, so the
    // lambda cannot run with a dangling pointer.
    QObject::connect(info, &QPushButton::clicked, page, [page] {
        InfoBar::success("安装成功", "所有组件已就绪", Qt::Horizontal, true, -1, InfoBarPosition::TopRight, page);
        InfoBar::info("提示", "自动模式按系统语言推荐", Qt::Horizontal, true, -1, InfoBarPosition::TopRight, page);
        InfoBar::warning("警告", "已跳过此步骤", Qt::Horizontal, true, -1, InfoBarPosition::TopRight, page);
        InfoBar::error("安装失败", "已自动打开排障文档", Qt::Horizontal, true, -1, InfoBarPosition::TopRight, page);
        // Built by hand instead of through a static helper, so that the background can be set
        // before the bar is shown.
        auto* custom = new InfoBar(InfoBarIcon::Success, "已复制版本号", "", Qt::Horizontal, true, -1,
                                   InfoBarPosition::BottomRight, page);
        custom->setCustomBackgroundColor(Qt::white, QColor(0x20, 0x20, 0x20));
        custom->show();
    });
    QObject::connect(box, &QPushButton::clicked, page, [page] {
        // page->window() is looked up at click time, because the page may not yet sit in its final
        // window while the content is being built.
        auto* dialog = new MessageBox("警告", "所选目录不为空，里面的内容将被覆盖：\nD:/Korvane\n\n是否继续使用此目录？",
                                      page->window());
        dialog->yesButton->setText("继续使用");
        dialog->cancelButton->setText("选择其他目录");
        // show() returns at once and no pointer is kept, so the dialog has to delete itself when
        // it closes; otherwise each click would leave one behind until its parent goes.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
    });
    auto* tip_anchor = new BodyLabel("悬停在这里会显示提示（画廊里常显）");
    column->add_widget(tip_anchor);
    column->add_stretch(1);
    return column;
}

// Adapts a plain function to the page interface, so a new gallery page needs a function and no
// class of its own.
class GalleryPage : public VerticalScrollInterface {
public:
    GalleryPage(const QString& key, const QString& text, KitIcon icon, std::function<QWidget*(QWidget*)> build,
                QWidget* parent)
        : VerticalScrollInterface(nullptr, key, text, icon, parent), build_(std::move(build)) {}
    // Nothing is cached: each call builds a new tree. build_ must hold a function, since calling
    // an empty std::function throws.
    QWidget* get_content_widget() override { return build_(this); }

private:
    std::function<QWidget*(QWidget*)> build_;
};


}  // namespace

GalleryWindow::GalleryWindow(korvane::operation::KorvaneEnvContext& ctx, bool full)
    : InstallerWindowBase(ctx, "Korvane-installer", QString()), full_(full) {
    // Runs in this constructor's body, when full_ is set and the object is already a
    // GalleryWindow, so virtual calls made from it reach the overrides of this class. In the base
    // constructor they would not.
    finish_construction();
    if (ZuvaTitleBar* bar = titleBar()) {
        bar->setCodeVersion("3f2a9c1");
        if (full) {
            bar->set_download_queue_counts(3, 1);
        }
    }
}

// Called once for each bare page, since a widget can have only one parent and the pages cannot
// share a column.
static QWidget* frame_page_content_impl() {
    auto* column = new Column(nullptr, 12, Margins{8, 8, 8, 8});
    column->add_widget(new SubtitleLabel("Korvane安装向导"));
    column->add_widget(new BodyLabel("一键安装项目的代码、uv、Python 和启动器。"));
    column->add_stretch(1);
    return column;
}

// Creates the pages and registers them one by one. In the bare frame flyouts_page stays null and
// no theme or help button is added, so code using these members has to allow for that.
void GalleryWindow::create_sub_interface() {
    if (!full_) {
        // The bare frame: two pages with their navigation icons and a line of text each.
        controls_page = new GalleryPage("install", "一键安装", KitIcon::Download,
                                        [](QWidget*) { return frame_page_content_impl(); }, this);
        // The member is a plain QWidget pointer, so a downcast is needed. It is unchecked, and
        // valid because the member was just given a GalleryPage.
        add_sub_interface(static_cast<BaseInterface*>(controls_page));
        cards_page = new GalleryPage("sources", "源配置", KitIcon::Globe,
                                     [](QWidget*) { return frame_page_content_impl(); }, this);
        add_sub_interface(static_cast<BaseInterface*>(cards_page));
        return;
    }
    controls_page = new GalleryPage(
        "controls", "控件", KitIcon::Application, [](QWidget*) { return controls_content(); }, this);
    add_sub_interface(static_cast<BaseInterface*>(controls_page));
    cards_page = new GalleryPage("cards", "卡片", KitIcon::Setting, [](QWidget*) { return cards_content(); }, this);
    add_sub_interface(static_cast<BaseInterface*>(cards_page));
    flyouts_page = new GalleryPage("flyouts", "消息", KitIcon::Chat, [](QWidget* p) { return flyouts_content(p); }, this);
    add_sub_interface(static_cast<BaseInterface*>(flyouts_page));
    auto* theme = new NavigationToggleButton("theme", "主题", KitIcon::Brightness, KitIcon::Brightness, "深色", "浅色",
                                             [] { toggle_theme(); });
    add_nav_widget(theme, NavigationItemPosition::Bottom);
    // The empty callback makes this button a display item: clicking it runs no action.
    add_nav_widget(new NavigationButton("help", "帮助", KitIcon::Dictionary, [] {}), NavigationItemPosition::Bottom);
}

}  // namespace korvane_qt::tools
