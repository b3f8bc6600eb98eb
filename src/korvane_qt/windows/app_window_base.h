#pragma once
// A frame window that registers pages and drives their hooks (leave, hidden, shown).
//
// Construction runs in two phases because the hooks are virtual: the constructor builds the
// frame, stores the settings, sets the title and the icon; finish_construction() then runs
// the splash screen, init_window(), the hook connections, create_sub_interface(), show()
// and the issue link. The most-derived window calls finish_construction() at the end of
// its own constructor (it runs once), or is created through AppWindowBase::make<W>(...).

#include <QIcon>

#include <utility>

#include "korvane_qt/windows/zuva_window.h"

namespace korvane::envs {
class ProjectConfig;
}

namespace korvane_qt {

class BaseInterface;

namespace kit {
class SplashScreen;
}

class AppWindowBase : public ZuvaWindow {
public:
    AppWindowBase(const QString& win_title, const korvane::envs::ProjectConfig* project_config,
                  const QString& app_icon = QString(), QWidget* parent = nullptr);

    template <class W, class... Args>
    static W* make(Args&&... args) {
        W* window = new W(std::forward<Args>(args)...);
        window->finish_construction();
        return window;
    }

    // Steps after the constructor; idempotent.
    void finish_construction();
    bool is_constructed() const { return constructed_; }

    // Hook: subclasses create their pages and add them. Empty here.
    virtual void create_sub_interface() {}
    // Hook: 960 × 820 at (100, 100) by default.
    virtual void init_window();

    // Adds a page with a navigation entry from its nav_icon and nav_text.
    void add_sub_interface(BaseInterface* interface,
                           kit::NavigationItemPosition position = kit::NavigationItemPosition::Top);
    void add_nav_widget(kit::NavigationBarPushButton* widget,
                        kit::NavigationItemPosition position = kit::NavigationItemPosition::Top);
    // Inserts a NavigationButton (route key: its object name; callback: its on_click); -1 appends.
    void insert_nav_widget(int index, kit::NavigationBarPushButton* widget,
                           kit::NavigationItemPosition position = kit::NavigationItemPosition::Top);

    // Page hooks of a switch to index: the previously remembered page gets
    // on_interface_hidden() when the index changed, then the current page gets on_interface_shown().
    void init_interface_on_shown(int index);
    int last_stacked_index() const { return last_stack_index_; }

    const korvane::envs::ProjectConfig* project_config;

protected:
    kit::SplashScreen* splash_screen_ = nullptr;

private:
    void on_before_current_changed(int old_index, int new_index);

    int last_stack_index_ = 0;
    bool constructed_ = false;
};

// "{github_homepage}/issues", or empty without a homepage.
QString issue_url_of(const korvane::envs::ProjectConfig* project_config);

}  // namespace korvane_qt
