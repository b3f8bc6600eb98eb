/*
 * Builds the application's main frame in two phases and passes page switches on to the pages. The
 * constructor does only what needs no virtual call; finish_construction() then covers the window
 * with a splash screen, connects the page stack, lets the subclass add its pages and shows the
 * result. During a switch the stack first announces the old index, which gives the old page its
 * leave hook, and then reports the new one, which leads to the hidden and shown hooks.
 * last_stack_index_ links one switch to the next.
 */
#include "korvane_qt/windows/app_window_base.h"

#include "korvane/envs/project_config.h"
#include "korvane/utils/os_utils.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/utils/icon_preload.h"
#include "korvane_qt/widgets/base_interface.h"
#include "korvane_qt/windows/navigation_button.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "korvane_qt/windows/zuva_title_bar.h"

namespace korvane_qt {

// A null config, an unset homepage and an empty one all give an empty string, so the result is
// never a bare "/issues".
QString issue_url_of(const korvane::envs::ProjectConfig* project_config) {
    if (!project_config || !project_config->github_homepage || project_config->github_homepage->empty()) {
        return {};
    }
    return QString::fromStdString(*project_config->github_homepage) + QStringLiteral("/issues");
}

AppWindowBase::AppWindowBase(const QString& win_title, const korvane::envs::ProjectConfig* project_config,
                             const QString& app_icon, QWidget* parent)
    : ZuvaWindow(parent), project_config(project_config) {
    last_stack_index_ = 0;
    setWindowTitle(win_title);
    if (!app_icon.isEmpty()) {
        const auto path = korvane::os_utils::get_resource_path({"assets", "ui", app_icon.toStdString()});
        // Goes through UTF-8 and not the narrow path string, whose encoding depends on the
        // platform, so a resource path with non-ASCII characters survives.
        const std::u8string utf8 = path.u8string();
        setWindowIcon(icon_from_file(QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()),
                                                     static_cast<qsizetype>(utf8.size()))));
    }
}

void AppWindowBase::finish_construction() {
    if (constructed_) {
        return;
    }
    // Set before the virtual hooks run, so a nested call made from one of them returns at once and
    // does not build the window twice.
    constructed_ = true;
    splash_screen_ = new kit::SplashScreen(windowIcon(), this);
    splash_screen_->setIconSize(QSize(144, 144));
    splash_screen_->raise();

    init_window();

    // Both connections come before create_sub_interface(), so index changes caused by adding pages
    // already reach the page hooks.
    QObject::connect(stackedWidget, &ZuvaStackedWidget::beforeCurrentChanged, this,
                     [this](int old_index, int new_index) { on_before_current_changed(old_index, new_index); });
    QObject::connect(stackedWidget, &kit::StackedWidget::currentChanged, this,
                     [this](int index) { init_interface_on_shown(index); });

    create_sub_interface();

    splash_screen_->finish();
    splash_screen_ = nullptr;

    // Shown once the pages are in place: a page built inside a visible window shows its parts
    // one by one through queued calls and lays itself out again once its scroll area has
    // settled, after the first frame had already painted a layout that then moved. Built
    // first, the window is polished and laid out once and its first frame is its final one.
    show();

    if (ZuvaTitleBar* bar = titleBar()) {
        bar->issue_url = issue_url_of(project_config);
    }
}

void AppWindowBase::init_window() {
    resize(960, 820);
    move(100, 100);
}

void AppWindowBase::add_sub_interface(BaseInterface* interface, kit::NavigationItemPosition position) {
    addSubInterface(interface, kit::to_icon(interface->nav_icon), interface->nav_text, QIcon(), position);
}

void AppWindowBase::add_nav_widget(kit::NavigationBarPushButton* widget, kit::NavigationItemPosition position) {
    insert_nav_widget(-1, widget, position);
}

void AppWindowBase::insert_nav_widget(int index, kit::NavigationBarPushButton* widget,
                                      kit::NavigationItemPosition position) {
    // The callback is copied at this point: assigning a new on_click to the button later does not
    // change what was registered. A widget that is not a NavigationButton is registered with an
    // empty function.
    std::function<void()> on_click;
    if (auto* button = dynamic_cast<NavigationButton*>(widget)) {
        on_click = button->on_click;
    }
    navigationInterface->insertWidget(index, widget->objectName(), widget, on_click, position);
}

void AppWindowBase::on_before_current_changed(int old_index, int) {
    if (auto* page = dynamic_cast<BaseInterface*>(stackedWidget->widget(old_index))) {
        page->on_interface_leave();
    }
}

// Going from page 0 to page 2 hides page 0, remembers 2 and shows page 2. When the index equals
// the remembered one, as for index 0 at startup, only the shown hook runs, so pages must accept
// repeated calls of it. Widgets that are not a BaseInterface are passed over.
void AppWindowBase::init_interface_on_shown(int index) {
    if (index != last_stack_index_) {
        if (auto* last = dynamic_cast<BaseInterface*>(stackedWidget->widget(last_stack_index_))) {
            last->on_interface_hidden();
        }
        last_stack_index_ = index;
    }
    if (auto* current = dynamic_cast<BaseInterface*>(stackedWidget->currentWidget())) {
        current->on_interface_shown();
    }
}

}  // namespace korvane_qt
