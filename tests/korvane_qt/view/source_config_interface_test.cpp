// The source configuration page: region presets written and shown without refreshing the
// remote, a manual repository choice refreshing it, the proxy address card per proxy type,
// confirming, and the option list of the resource download source.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fixtures/temp_work_dir.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/resource_source_options.h"
#include "korvane_qt/view/source_config_interface.h"
#include "korvane_qt/widgets/combo_box.h"
#include "korvane_qt/widgets/setting_card/combo_box_setting_card.h"
#include "korvane_qt/widgets/setting_card/text_setting_card.h"

using namespace korvane_qt;
namespace fs = std::filesystem;

namespace {

// Drives a real SourceConfigInterface over a context built in a temporary work directory and
// checks both ends of an edit: what reaches EnvConfig and what the cards then show. A test picks
// an option by setting a combo box index; the configuration is written during that call, while the
// cards follow only after settle() has run the event loop. The page's remote updater is replaced
// by a counter, so tests can tell a preset, which must leave it at zero, from a manual repository
// choice, which raises it.
class SourceConfigInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ofstream creates a missing file but not a missing directory, so the config directory
        // has to exist before project.yml is opened.
        fs::create_directories(twd.path() / "config");
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the context is built on it.
        std::ofstream(twd.path() / "config" / "project.yml") << "project_name: Korvane\n"
                                                                 "screen_standard_width: 1920\n"
                                                                 "screen_standard_height: 1080\n";
        ctx = std::make_unique<korvane::operation::KorvaneEnvContext>();
        page = std::make_unique<SourceConfigInterface>(*ctx);
        // Replaced before the page is shown, so an update triggered by showing it would be counted
        // too and break the zero checks below.
        page->remote_updater = [this] { ++remote_updates; };
        page->resize(960, 800);
        page->on_interface_shown();
        settle();
    }
    // Bindings arrive two event-loop turns later.
    static void settle() {
        // Four turns leave a margin over the two that are needed. processEvents does not wait for
        // later events, so this settles queued calls, not work on other threads.
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }
    // Gives the position usable as a combo box index, or -1 when no option holds the value.
    // Options of another type are skipped before as_string() is called on them.
    static int index_of(ComboBoxSettingCard* card, const std::string& value) {
        for (int i = 0; i < static_cast<int>(card->options().size()); ++i) {
            const auto& v = card->options()[static_cast<std::size_t>(i)].value();
            if (v.is_string() && v.as_string() == value) return i;
        }
        return -1;
    }
    korvane::envs::EnvConfig& env() { return ctx->env_config(); }

    // Members are destroyed in reverse order: the page goes before the context it was built on,
    // and the work directory goes last.
    korvane::test::TempWorkDir twd;
    std::unique_ptr<korvane::operation::KorvaneEnvContext> ctx;
    std::unique_ptr<SourceConfigInterface> page;
    int remote_updates = 0;
};

}  // namespace

TEST_F(SourceConfigInterfaceTest, RegionChangeWritesThePresetAndRebindsWithoutUpdatingTheRemote) {
    ASSERT_GE(page->region_opt->options().size(), 2u);
    EXPECT_EQ(page->region_opt->combo_box->currentIndex(), 0);
    const fs::path env_file = twd.path() / "config" / "env.yml";
    // A missing file counts as the default time. The comparison after the repeated choice
    // therefore covers both cases: an absent env.yml must stay absent, and a present one must keep
    // its write time.
    const auto before = fs::exists(env_file) ? fs::last_write_time(env_file) : fs::file_time_type{};

    // the region already shown writes nothing
    page->region_opt->combo_box->setCurrentIndex(0);
    EXPECT_EQ(fs::exists(env_file) ? fs::last_write_time(env_file) : fs::file_time_type{}, before);

    // another region writes its repository and values; the cards show them shortly after
    page->region_opt->combo_box->setCurrentIndex(1);  // "global": github, pypi, global env source
    const std::string github = ctx->repo_config().find_repository("github")->url;
    // Read before settle(): the repository is stored during the index change, and only the display
    // of the cards waits for the event loop.
    EXPECT_EQ(env().repository_url(), github);
    const auto* preset = ctx->repo_config().get_region_preset("global");
    ASSERT_NE(preset, nullptr);
    // Each key of the preset is read back by name, so a key added to the preset is covered without
    // changing the test.
    for (const auto& [key, value] : preset->values) {
        EXPECT_EQ(env().get_prop(key)->as_string(), value) << key;
    }
    EXPECT_NE(env().pip_source(), "pypi");  // option ids are written as their URLs
    settle();
    EXPECT_EQ(page->repository_url_opt->getValue().as_string(), github);
    EXPECT_EQ(page->pip_source_opt->getValue().as_string(), env().pip_source());
    EXPECT_EQ(page->env_source_opt->getValue().as_string(), env().env_source());
    // The repository card has taken a new value by now, yet the count is still zero: showing a
    // preset must not run the handler of a manual choice.
    EXPECT_EQ(remote_updates, 0);

    // back to the first region: the mirror repository
    page->region_opt->combo_box->setCurrentIndex(0);
    // Going back also proves that the first region is written when it is chosen as a change, and
    // not merely shown as the starting state.
    settle();
    EXPECT_EQ(env().repository_url(), ctx->repo_config().find_repository("mirror")->url);
    EXPECT_EQ(page->repository_url_opt->getValue().as_string(), env().repository_url());
    EXPECT_EQ(remote_updates, 0);
}

TEST_F(SourceConfigInterfaceTest, ManualRepositoryChoiceWritesAndUpdatesTheRemote) {
    const std::string github = ctx->repo_config().find_repository("github")->url;
    const int index = index_of(page->repository_url_opt, github);
    // Stops here when the URL is not among the options, because -1 would clear the combo box
    // selection instead of choosing a repository.
    ASSERT_GE(index, 0);
    page->repository_url_opt->combo_box->setCurrentIndex(index);
    EXPECT_EQ(env().repository_url(), github);
    // The updater is called within the index change, so no settle() is needed. Exactly one call is
    // expected, counted from the zero left by SetUp.
    EXPECT_EQ(remote_updates, 1);
}

TEST_F(SourceConfigInterfaceTest, ProxyAddressCardFollowsTheProxyType) {
    // Selects the proxy type by its stored value rather than its position, then lets the address
    // card rebind before anything is read from it.
    const auto choose = [&](const std::string& value) {
        page->proxy_type_opt->combo_box->setCurrentIndex(index_of(page->proxy_type_opt, value));
        settle();
    };
    // isHidden() reports the card's own hidden flag. isVisible() would be false in either state,
    // because the page itself is never put on screen.
    EXPECT_TRUE(page->proxy_url_input->isHidden());

    // Both addresses are stored up front and differ, so a card bound to the wrong key would show
    // the wrong text.
    env().set_personal_proxy("http://127.0.0.1:3128");
    env().set_gh_proxy_url("https://gh.example.invalid");
    choose("personal");
    EXPECT_EQ(env().proxy_type(), "personal");
    EXPECT_FALSE(page->proxy_url_input->isHidden());
    EXPECT_EQ(page->proxy_url_input->titleLabel->text(), QStringLiteral("个人代理地址"));
    EXPECT_EQ(page->proxy_url_input->line_edit->placeholderText(), QStringLiteral("http://127.0.0.1:7890"));
    EXPECT_EQ(page->proxy_url_input->getValue(), QStringLiteral("http://127.0.0.1:3128"));

    choose("ghproxy");
    EXPECT_EQ(page->proxy_url_input->titleLabel->text(), QStringLiteral("免费代理地址"));
    EXPECT_EQ(page->proxy_url_input->getValue(), QStringLiteral("https://gh.example.invalid"));
    // an edit now goes to the GitHub proxy key, not to the personal one
    page->proxy_url_input->line_edit->setText(QStringLiteral("https://other.example.invalid"));
    // setText() does not emit editingFinished, so the signal is raised by hand to commit the edit.
    emit page->proxy_url_input->line_edit->editingFinished();
    EXPECT_EQ(env().gh_proxy_url(), "https://other.example.invalid");
    EXPECT_EQ(env().personal_proxy(), "http://127.0.0.1:3128");

    choose("None");
    EXPECT_TRUE(page->proxy_url_input->isHidden());
}

TEST_F(SourceConfigInterfaceTest, ConfirmEmitsThenAppliesTheProxyEachTime) {
    env().set_personal_proxy("http://127.0.0.1:3128");
    env().set_proxy_type("personal");
    QSignalSpy finished(page.get(), &SourceConfigInterface::finished);
    // Stays empty until the slot runs, which keeps "never signalled" apart from "signalled while
    // the variable was blank".
    std::optional<std::string> proxy_at_signal;
    QObject::connect(page.get(), &SourceConfigInterface::finished, [&] {
        proxy_at_signal = korvane::platform::get_env_var("HTTP_PROXY").value_or("");
    });
    // The environment belongs to the whole process and may already hold a proxy, so the test
    // starts from a known blank value.
    korvane::platform::set_env_var("HTTP_PROXY", "");
    page->confirm_button->click();
    EXPECT_EQ(proxy_at_signal, std::optional<std::string>(""));  // the signal comes first
    EXPECT_EQ(korvane::platform::get_env_var("HTTP_PROXY").value_or(""), "http://127.0.0.1:3128");
    // The variable still holds the address from the first click, so the second confirmation has to
    // clear it and not just leave it alone.
    env().set_proxy_type("None");
    page->confirm_button->click();
    ASSERT_EQ(finished.count(), 2);
    EXPECT_TRUE(finished.at(1).at(0).toBool());
    EXPECT_EQ(korvane::platform::get_env_var("HTTP_PROXY").value_or(""), "");
}

TEST_F(SourceConfigInterfaceTest, ResourceSourceOptionsNameThePreferredSource) {
    // The default language is shared by the whole process; it is saved here and put back at the
    // end so that later tests see the earlier one.
    const std::string previous_lang = korvane::i18_utils::get_default_lang();
    korvane::i18_utils::update_default_lang("zh");
    auto options = build_resource_source_options(env());
    // no last source: the one recommended for Chinese
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].label(), "自动 · 推荐 国内镜像");
    EXPECT_EQ(options[0].value().as_string(), "auto");
    EXPECT_EQ(options[1].value().as_string(), "github");
    EXPECT_EQ(options[2].label(), "国内镜像");

    env().set_last_resource_source("github");
    EXPECT_EQ(build_resource_source_options(env())[0].label(), "自动 · 上次成功 GitHub");
    // An id that matches no option gives the bare label. It does not fall back to the recommended
    // source, which is named only when no last source is stored.
    env().set_last_resource_source("gone");
    EXPECT_EQ(build_resource_source_options(env())[0].label(), "自动");
    korvane::i18_utils::update_default_lang(previous_lang);
}
