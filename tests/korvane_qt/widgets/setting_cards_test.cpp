// Setting cards and configuration-bound widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTest>

#include "fixtures/captured_log.h"
#include "fixtures/env_settings_fixture.h"
#include "korvane/envs/env_config.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/combo_box.h"
#include "korvane_qt/widgets/setting_card/combo_box_setting_card.h"
#include "korvane_qt/widgets/setting_card/multi_line_setting_card.h"
#include "korvane_qt/widgets/setting_card/multi_push_setting_card.h"
#include "korvane_qt/widgets/setting_card/text_setting_card.h"

using namespace korvane_qt;
using korvane::config::ConfigItem;
using korvane::config::YamlNode;

namespace {

// Runs the event loop until the deferred binding steps have run.
void drain() {
    // A step that runs in one pass may queue another, so several passes are made. The count is a
    // fixed bound and not a wait: work that becomes ready after the fifth pass is missed.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// Each value gives an entry whose label and data differ: "a" becomes the label "label a" with the
// data "a". A check on the data therefore cannot pass because the label was returned, or the other
// way round.
std::vector<ConfigItem> items(std::initializer_list<const char*> values) {
    std::vector<ConfigItem> out;
    for (const char* v : values) {
        out.emplace_back(std::string("label ") + v, v);
    }
    return out;
}

// A bound widget that forgot to say how it shows a value.
class NoSetterWidget : public QWidget, public AdapterInitMixin {
public:
    // QWidget is the first base, so the widget part is already built when the mixin receives the
    // pointer. Swapping the bases would hand over a pointer to an unbuilt widget.
    NoSetterWidget() : AdapterInitMixin(this) {}
};

// Binding works in two stages: init_with_adapter only starts a load, and the value reaches the
// widget from the event loop. The tests in this fixture therefore bind, call drain(), and only
// then look at the widget.
class BindingTest : public ::testing::Test {
protected:
    // googletest builds a new fixture object for every test, so values stored by one test do not
    // reach the next through this member. Adapters come from the same fx.env() that the tests read
    // back.
    korvane::test::EnvSettingsFixture fx;
};

TEST_F(BindingTest, ValueArrivesLaterAndOnlyTheLatestBindingIsShown) {
    // The two keys hold different texts, so the text shown at the end tells which of the two
    // bindings won.
    fx.env().set_personal_proxy("http://127.0.0.1:7890");
    fx.env().set_gh_proxy_url("https://proxy.invalid");
    TextSettingCard card(kit::KitIcon::Globe, "个人代理");
    QSignalSpy changed(&card, &TextSettingCard::value_changed);

    // This load is still pending when the second binding starts below. The generation goes up once
    // per init_with_adapter call, hence 2, and the value of the older binding must not appear even
    // though its step is also drained.
    card.init_with_adapter(fx.env().get_prop_adapter("personal_proxy"));
    EXPECT_EQ(card.getValue(), "");  // never synchronously
    card.init_with_adapter(fx.env().get_prop_adapter("gh_proxy_url"));
    EXPECT_EQ(card.load_generation(), 2);
    drain();
    EXPECT_EQ(card.getValue(), "https://proxy.invalid");
    EXPECT_EQ(changed.count(), 0);  // showing a loaded value is not a user's edit

    // Binding again to the same key reloads it.
    fx.env().set_gh_proxy_url("https://other.invalid");
    card.init_with_adapter(fx.env().get_prop_adapter("gh_proxy_url"));
    drain();
    EXPECT_EQ(card.getValue(), "https://other.invalid");
}

TEST_F(BindingTest, NullAdapterShowsTheWidgetsDefault) {
    ComboBoxSettingCard combo(kit::KitIcon::Globe, "代理", {}, {16, 16}, {16, 16, 0, 16},
                              &korvane::envs::ProxyTypeEnum::members());
    TextSettingCard text(kit::KitIcon::Globe, "个人代理");
    // Both widgets start away from the expected result: the text is "typed" and the combo sits on
    // index 0. The empty text and the index -1 after drain() are therefore real changes and not
    // leftovers of construction.
    text.setValue("typed");
    EXPECT_EQ(combo.combo_box->currentIndex(), 0);
    combo.init_with_adapter(nullptr);
    text.init_with_adapter(nullptr);
    drain();
    EXPECT_EQ(combo.combo_box->currentIndex(), -1);
    EXPECT_TRUE(combo.getValue().is_null());
    EXPECT_EQ(text.getValue(), "");
}

TEST_F(BindingTest, AFailingReadIsLoggedAndLeavesTheWidget) {
    // The capture has to exist before the loads run, because the failure is reported from inside
    // drain() and not from the binding call.
    korvane::test::CapturedLog log;
    TextSettingCard card(kit::KitIcon::Globe, "x");
    card.setValue("kept");
    card.init_with_adapter(fx.env().get_prop_adapter("no_such_key"));
    // This is the second kind of failure: the key exists, but "abc" cannot be read through an
    // adapter that asks for an int. The combo must keep "2", just as the card with the unknown key
    // keeps "kept".
    fx.env().set_personal_proxy("abc");
    ComboBox combo;
    combo.set_items(items({"1", "2"}), YamlNode("2"));
    combo.init_with_adapter(fx.env().get_prop_adapter("personal_proxy", "int"));
    drain();
    EXPECT_EQ(card.getValue(), "kept");
    EXPECT_EQ(combo.getValue(), YamlNode("2"));
    // One matching message is enough for this check, so it does not tell which of the two loads
    // wrote it. The two value checks above cover the widgets one by one.
    EXPECT_EQ(log.level_containing("加载配置项失败"), korvane::log_utils::LogLevel::Error);
}

TEST_F(BindingTest, AWidgetWithoutSetterFailsTheApplyWithTheDocumentedMessage) {
    korvane::test::CapturedLog log;
    NoSetterWidget widget;
    // The key is a valid one, so the read succeeds and the failure comes from applying the value:
    // the widget has neither a setter nor an override. The message is compared word for word and
    // has to be changed here along with its source.
    widget.init_with_adapter(fx.env().get_prop_adapter("proxy_type"));
    drain();
    EXPECT_TRUE(log.contains(
        "使用 AdapterInitMixin 的类必须实现 setValue 或 set_value 方法，或重写 _set_value_from_adapter 方法。"));
}

TEST_F(BindingTest, ComboBoxWritesTheChosenDataThroughItsAdapter) {
    ComboBox combo;
    // The second argument is the data that is stored and compared; the first is only the label.
    // The stored default "None" matches the first entry, so the loaded selection is index 0.
    combo.set_items({ConfigItem("无", "None"), ConfigItem("个人代理", "personal")});
    combo.init_with_adapter(fx.env().get_prop_adapter("proxy_type"));
    drain();
    EXPECT_EQ(combo.getValue(), YamlNode("None"));
    EXPECT_FALSE(fx.env().is_file_exists());  // loading writes nothing
    // The spy starts after the load, so it counts just the change made on the next line. On a bare
    // ComboBox that setCurrentIndex call is enough to write "personal" through the adapter.
    QSignalSpy spy(&combo, &QComboBox::currentIndexChanged);
    combo.setCurrentIndex(1);
    EXPECT_EQ(fx.env().proxy_type(), "personal");
    EXPECT_EQ(spy.count(), 1);  // the kit's signal stays available
}

TEST(ComboBoxTest, SetItemsReusesEntriesAndKeepsTheSelectionByData) {
    // A row fills the combo with before, selects current, then refills it with after. In the first
    // row "b" is selected at index 1 of a, b, c; after the refill with c, a, b the same data sits
    // at index 2, which is the expected index.
    struct Case {
        const char* name;
        std::initializer_list<const char*> before;
        const char* current;  // data selected before
        std::initializer_list<const char*> after;
        const char* target;  // null: keep the current data
        int expected_index;
    };
    // The initializer_list members only point at their values. Braced initialisation right here
    // keeps those values alive as long as the array; moving the rows into a container that copies
    // them would leave the lists dangling.
    const Case cases[] = {
        {"same values, other order", {"a", "b", "c"}, "b", {"c", "a", "b"}, nullptr, 2},
        {"previous data absent", {"a", "b"}, "b", {"x", "y"}, nullptr, -1},
        {"fewer entries", {"a", "b", "c", "d"}, "a", {"a"}, nullptr, 0},
        {"more entries, explicit target", {"a"}, "a", {"a", "b", "c"}, "c", 2},
        {"duplicate data: the last one wins", {"a"}, "a", {"a", "b", "a"}, nullptr, 2},
        {"target absent", {"a", "b"}, "a", {"a", "b"}, "z", -1},
    };
    for (const auto& c : cases) {
        ComboBox combo;
        combo.set_items(items(c.before), YamlNode(c.current));
        // If the starting selection were wrong, the index after the refill would say nothing about
        // keeping data, so the test stops here.
        ASSERT_EQ(combo.getValue(), YamlNode(c.current)) << c.name;
        // Created after the first fill, so only the refill is counted. It has to stay silent even
        // where the index moves, as from 1 to 2 in the first row.
        QSignalSpy spy(&combo, &QComboBox::currentIndexChanged);
        // A null node means that the data selected now is to be kept; any other node names the
        // data to select. If that data is absent, the selection is cleared to -1 and does not fall
        // back to the first entry.
        combo.set_items(items(c.after), c.target ? YamlNode(c.target) : YamlNode(nullptr));
        EXPECT_EQ(combo.count(), static_cast<int>(c.after.size())) << c.name;
        EXPECT_EQ(combo.currentIndex(), c.expected_index) << c.name;
        EXPECT_EQ(spy.count(), 0) << c.name;
        // Entries are reused across the refill, so label and data are both compared at each
        // position. In the first row position 0 must change from "a" to "c" in both; updating only
        // one of them would fail here.
        int i = 0;
        for (const char* v : c.after) {
            EXPECT_EQ(combo.itemText(i), QString("label ") + v) << c.name;
            EXPECT_EQ(combo.item_value(i), YamlNode(v)) << c.name;
            ++i;
        }
    }
}

TEST(ComboBoxTest, SetValueAndInitWithValue) {
    ComboBox combo;
    combo.set_items(items({"a", "b", "c"}), YamlNode("a"));
    QSignalSpy spy(&combo, &QComboBox::currentIndexChanged);
    // By default setValue announces a change of selection, so the count becomes 1. The later call
    // with false as second argument moves from index 2 to 1 and leaves the count alone.
    combo.setValue(YamlNode("c"));
    EXPECT_EQ(combo.currentIndex(), 2);
    EXPECT_EQ(spy.count(), 1);
    combo.setValue(YamlNode("zzz"));  // no such data: the selection stays
    EXPECT_EQ(combo.currentIndex(), 2);
    combo.setValue(YamlNode("b"), false);
    EXPECT_EQ(combo.currentIndex(), 1);
    EXPECT_EQ(spy.count(), 1);
    combo.setValue(nullptr);
    EXPECT_EQ(combo.currentIndex(), -1);
    EXPECT_TRUE(combo.getValue().is_null());
    combo.init_with_value(YamlNode("a"));
    EXPECT_EQ(combo.currentIndex(), 0);
    // Here init_with_value differs from setValue: unknown data clears the selection to -1, while
    // setValue("zzz") above left it at 2.
    combo.init_with_value(YamlNode("zzz"));
    EXPECT_EQ(combo.currentIndex(), -1);
    // The count was 1 before the null value and the two init_with_value calls, so these three
    // changes of selection together add just one signal.
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(BindingTest, ComboCardUserChoiceWritesThenEmitsProgrammaticChoiceDoesNeither) {
    // The middle option has no description on purpose: choosing it shows the fallback to the
    // card's own text, while the options around it show their own.
    const std::vector<ConfigItem> options{ConfigItem("甲", "a", "说明甲"), ConfigItem("乙", "b"),
                                          ConfigItem("丙", "c", "说明丙")};
    ComboBoxSettingCard card(kit::KitIcon::Globe, "源", "默认说明", {16, 16}, {16, 16, 0, 16}, nullptr, options);
    EXPECT_EQ(card.combo_box->currentIndex(), 0);
    EXPECT_EQ(card.last_index(), 0);
    card.init_with_adapter(fx.env().get_prop_adapter("pip_source"));
    drain();  // the stored default matches no option: the selection stays
    EXPECT_EQ(card.combo_box->currentIndex(), 0);

    // The slot reads the setting back while the signal is being delivered. Had the card emitted
    // before writing, the old stored value would be recorded here instead of "c".
    std::vector<std::string> seen_in_file;
    QObject::connect(&card, &ComboBoxSettingCard::value_changed, [&](int, const YamlNode&) {
        seen_in_file.push_back(fx.env().pip_source());  // written before the signal
    });
    QSignalSpy spy(&card, &ComboBoxSettingCard::value_changed);

    // The card listens to its inner combo, so changing that combo takes the user's path: the index
    // goes from 0 to 2, "c" is written, and value_changed carries (2, "c"). Calls on the card's
    // own setValue take the silent path.
    card.combo_box->setCurrentIndex(2);  // as a user's choice arrives
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 2);
    EXPECT_EQ(spy.at(0).at(1).value<YamlNode>(), YamlNode("c"));
    EXPECT_EQ(seen_in_file, std::vector<std::string>{"c"});
    EXPECT_EQ(card.content(), "说明丙");

    card.combo_box->setCurrentIndex(1);  // no desc: back to the default description
    EXPECT_EQ(card.content(), "默认说明");
    EXPECT_EQ(spy.count(), 2);

    card.setValue(YamlNode("a"));  // programmatic: no write, no signal
    EXPECT_EQ(card.last_index(), 0);
    EXPECT_EQ(spy.count(), 2);
    // The setting still holds "b" from the last user choice although the card now shows "a"; a
    // programmatic value and the stored one may differ.
    EXPECT_EQ(fx.env().pip_source(), "b");
    EXPECT_EQ(card.content(), "说明甲");

    card.setContent("changed");
    card.setValue(YamlNode("nope"));  // unknown: selection and index stay, the description refreshes
    EXPECT_EQ(card.combo_box->currentIndex(), 0);
    EXPECT_EQ(card.last_index(), 0);
    EXPECT_EQ(card.content(), "说明甲");

    // Choosing the remembered entry by hand does nothing.
    emit card.combo_box->currentIndexChanged(0);
    // The signal was emitted by hand because Qt sends none when setCurrentIndex names the index
    // that is already current. The card compares the 0 it receives with last_index, also 0, and
    // stops there.
    EXPECT_EQ(spy.count(), 2);
}

TEST(ComboBoxSettingCardTest, OptionsFromAnEnumerationAndReplacedByList) {
    ComboBoxSettingCard card(kit::KitIcon::Globe, "代理类型", {}, {16, 16}, {16, 16, 0, 16},
                             &korvane::envs::ProxyTypeEnum::members());
    // The count is asserted first, since the next check reads the entry at index 1. The options
    // follow the members of the enumeration, so adding a member changes the 3 here and below.
    ASSERT_EQ(card.combo_box->count(), 3);
    EXPECT_EQ(card.combo_box->item_value(1), YamlNode("personal"));
    EXPECT_EQ(card.options().size(), 3u);
    QSignalSpy spy(&card, &ComboBoxSettingCard::value_changed);
    // Replacing the options moves the remembered index to the first new entry without a signal. A
    // card without any options, as below, has no entry to remember and reports -1.
    card.set_options_by_list(items({"x", "y"}));
    EXPECT_EQ(card.combo_box->count(), 2);
    EXPECT_EQ(card.last_index(), 0);
    EXPECT_EQ(spy.count(), 0);

    ComboBoxSettingCard empty(kit::KitIcon::Globe, "空");
    EXPECT_EQ(empty.last_index(), -1);
    EXPECT_EQ(empty.combo_box->currentIndex(), -1);
}

TEST(ComboBoxSettingCardTest, TooltipOverTheTitle) {
    ComboBoxSettingCard card(kit::KitIcon::Globe, "标题", {}, {16, 16}, {16, 16, 0, 16}, nullptr, items({"a"}),
                             "提示文字");
    // The card has to be on screen first: the tooltip is placed from the title's global position
    // and is expected to be visible.
    card.show();
    QEvent enter(QEvent::Enter);
    // sendEvent delivers at once, so the tooltip can be examined on the following lines without
    // running the event loop or moving the real pointer.
    QApplication::sendEvent(card.titleLabel, &enter);
    // A QPointer turns null when its object is deleted. The last check uses this to accept a
    // tooltip that was destroyed on leaving as well as one that was merely hidden.
    QPointer<kit::ToolTip> tip = card.current_tooltip();
    ASSERT_FALSE(tip.isNull());
    EXPECT_EQ(tip->text(), "提示文字");
    EXPECT_EQ(tip->duration(), 0);
    EXPECT_TRUE(tip->isVisible());
    const QPoint corner = card.titleLabel->mapToGlobal(QPoint(0, 0));
    // The offset is 64 to the left and 10 above the title, measured from the tooltip's bottom.
    // With the title at (300, 200) and a tooltip 30 high, the position is (236, 160).
    EXPECT_EQ(tip->pos(), QPoint(corner.x() - 64, corner.y() - tip->height() - 10));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(card.titleLabel, &leave);
    EXPECT_EQ(card.current_tooltip(), nullptr);
    EXPECT_TRUE(tip.isNull() || !tip->isVisible());
}

TEST_F(BindingTest, TextCardWritesOnlyWhenEditingFinishes) {
    TextSettingCard card(kit::KitIcon::Globe, "个人代理", {}, {16, 16}, {16, 16, 0, 16}, "请输入");
    card.init_with_adapter(fx.env().get_prop_adapter("personal_proxy"));
    drain();
    card.show();
    card.line_edit->setFocus();
    QSignalSpy spy(&card, &TextSettingCard::value_changed);
    // Typing sends 21 separate keys. None of them may write the setting, create the file or emit
    // value_changed; the Return key below ends the edit and causes one write and one signal.
    QTest::keyClicks(card.line_edit, "http://127.0.0.1:7890");
    EXPECT_EQ(fx.env().personal_proxy(), "");
    EXPECT_FALSE(fx.env().is_file_exists());
    EXPECT_EQ(spy.count(), 0);
    QTest::keyClick(card.line_edit, Qt::Key_Return);
    EXPECT_EQ(fx.env().personal_proxy(), "http://127.0.0.1:7890");
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "http://127.0.0.1:7890");
    EXPECT_EQ(card.line_edit->placeholderText(), "请输入");
    EXPECT_TRUE(card.line_edit->isClearButtonEnabled());
    EXPECT_EQ(card.line_edit->maximumWidth(), 300);
}

TEST(TextSettingCardTest, PasswordModeMasksAndTheToggleShows) {
    TextSettingCard card(kit::KitIcon::Globe, "密码", {}, {16, 16}, {16, 16, 0, 16}, {}, 300, true);
    ASSERT_NE(card.toggle_btn, nullptr);
    EXPECT_EQ(card.line_edit->echoMode(), QLineEdit::Password);
    // The card was given a limit of 300, but in password mode the field may take only 255. The 45
    // taken away leave room for the toggle button, which is 40 wide.
    EXPECT_EQ(card.line_edit->maximumWidth(), 255);
    EXPECT_EQ(card.toggle_btn->size(), QSize(40, 33));
    // The check state alone drives the echo mode, so the test needs no click. Unchecking must mask
    // the text again.
    card.toggle_btn->setChecked(true);
    EXPECT_EQ(card.line_edit->echoMode(), QLineEdit::Normal);
    card.toggle_btn->setChecked(false);
    EXPECT_EQ(card.line_edit->echoMode(), QLineEdit::Password);
}

TEST(SettingCardBaseTest, LayoutContentEliding) {
    // The buttons are created without a parent and never deleted here; once they are in the card's
    // layout they belong to the card.
    MultiPushSettingCard card({new kit::PushButton("甲"), new kit::PushButton("乙")}, kit::KitIcon::Globe, "标题",
                              "说明");
    EXPECT_EQ(card.height(), 50);
    EXPECT_EQ(card.titleLabel->text(), "标题");
    EXPECT_EQ(card.contentLabel->objectName(), "contentLabel");
    EXPECT_EQ(card.contentLabel->maximumWidth(), 500);
    EXPECT_EQ(card.iconLabel->size(), QSize(16, 16));
    EXPECT_EQ(card.btn_layout->count(), 4);  // stretch, two buttons, spacing
    card.setIconSize(24, 24);
    EXPECT_EQ(card.iconLabel->size(), QSize(24, 24));

    // Five characters repeated 60 times give 300, far wider than the label's limit of 500 pixels.
    // That limit is a width and not a character count, so the shortened text is measured with the
    // label's own font.
    const QString wide = QString("很长的说明").repeated(60);
    card.setContent(wide);
    EXPECT_EQ(card.contentLabel->toolTip(), wide);
    EXPECT_TRUE(card.contentLabel->text().endsWith(QChar(0x2026)));
    EXPECT_LE(QFontMetrics(card.contentLabel->font()).horizontalAdvance(card.contentLabel->text()), 500);
    // A text that fits must also remove the tooltip left by the long one, or the card would go on
    // offering the old text.
    card.setContent("短");
    EXPECT_EQ(card.contentLabel->text(), "短");
    EXPECT_TRUE(card.contentLabel->toolTip().isEmpty());
    EXPECT_FALSE(card.contentLabel->isHidden());
    card.setContent(QString());
    EXPECT_TRUE(card.contentLabel->isHidden());
    card.setContent("<b>C:/a<b>/uv.exe</b>");  // outside text is never taken as markup
    EXPECT_EQ(card.contentLabel->textFormat(), Qt::PlainText);
    const QString wide_markup = "<img src=x>" + wide;
    card.setContent(wide_markup);
    // A tooltip may be read as rich text, so the card has to escape what it puts there. The
    // document reads it the same way: an unescaped img tag would become an image, and the plain
    // text would no longer equal the input.
    QTextDocument tip;
    tip.setHtml(card.contentLabel->toolTip());
    EXPECT_EQ(tip.toPlainText(), wide_markup);

    MultiPushSettingCard bare({}, {}, "无图标");
    EXPECT_TRUE(bare.contentLabel->isHidden());
    EXPECT_TRUE(bare.iconLabel->isHidden());
}

TEST(MultiLineSettingCardTest, HeightGrowsWithRows) {
    // Each inner list is one row of buttons, so this card has three rows with one button each,
    // while the card below has one row with two.
    MultiLineSettingCard three({{new kit::PushButton("1")}, {new kit::PushButton("2")}, {new kit::PushButton("3")}},
                               kit::KitIcon::Globe, "三行");
    EXPECT_EQ(three.height(), 120);
    EXPECT_EQ(three.lines_layout->count(), 3);
    MultiLineSettingCard one({{new kit::PushButton("1"), new kit::PushButton("2")}}, kit::KitIcon::Globe, "一行");
    // The height is not a plain multiple of the rows: three rows give 120, which is 40 each, but a
    // single row gives 60. Two buttons in the same row count as one row.
    EXPECT_EQ(one.height(), 60);
}

}  // namespace
