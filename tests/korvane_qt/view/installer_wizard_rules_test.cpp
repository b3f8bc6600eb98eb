// The wizard's decisions without widgets: step status from card texts, buttons per step,
// the indicator's jump rule and the quick-mode log label.

#include <gtest/gtest.h>

#include "korvane_qt/view/installer_wizard_rules.h"

using namespace korvane_qt::wizard_rules;

TEST(WizardStepStatusTest, CardTextsDecideTheStepStatus) {
    struct Case {
        QStringList texts;
        bool optional;
        StepStatusKind expected;
        bool check_running = true;
    };
    const std::vector<Case> cases = {
        {{"已安装 uv 0.4"}, false, StepStatusKind::AllSatisfied},
        {{"代码已同步", "Python 已配置"}, false, StepStatusKind::AllSatisfied},
        // a done word wins over a missing word in the same text
        {{"已安装，需更新"}, false, StepStatusKind::AllSatisfied},
        {{"已安装", "未安装"}, false, StepStatusKind::RequiredMissing},
        {{"已安装", "未安装"}, true, StepStatusKind::OptionalMissing},
        {{"启动器需更新"}, false, StepStatusKind::RequiredMissing},
        {{"未同步", "正在检查..."}, false, StepStatusKind::RequiredMissing},
        // a check still running (or a text outside both lists) leaves the step checking
        {{"已安装", "正在检查..."}, false, StepStatusKind::Checking},
        {{"Installed"}, false, StepStatusKind::Checking},
        // the launcher's "需下载" is a missing word
        {{"需下载"}, false, StepStatusKind::RequiredMissing},
        // no check running any more: a text outside both lists is a plain "needs installing",
        // never "checking" for good (a failure text, a state worded otherwise)
        {{"已安装", "安装 UV 失败"}, false, StepStatusKind::RequiredMissing, false},
        {{"Installed"}, true, StepStatusKind::OptionalMissing, false},
        {{"已安装", "已同步"}, false, StepStatusKind::AllSatisfied, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(step_status_from_card_texts(c.texts, c.optional, {}, c.check_running), c.expected)
            << c.texts.join("|").toStdString();
    }
    EXPECT_EQ(status_text(StepStatusKind::AllSatisfied).text, QStringLiteral("✓ 已满足所有条件"));
    EXPECT_EQ(status_text(StepStatusKind::AllSatisfied).style, QStringLiteral("color: #00a86b; font-weight: bold;"));
    EXPECT_EQ(status_text(StepStatusKind::OptionalMissing).text, QStringLiteral("可选安装或配置"));
    EXPECT_EQ(status_text(StepStatusKind::RequiredMissing).text, QStringLiteral("需要安装或配置"));
    EXPECT_EQ(status_text(StepStatusKind::Checking).text, QStringLiteral("状态检查中..."));
    EXPECT_EQ(failed_status().style, QStringLiteral("color: #d13438; font-weight: bold;"));
}

TEST(WizardStepStatusTest, TranslatedCardTextsCountToo) {
    const auto translated = translated_keywords([](const char* word) {
        const QString w = QString::fromUtf8(word);
        if (w == QStringLiteral("已安装")) return QStringLiteral("Installed");
        if (w == QStringLiteral("未安装")) return QStringLiteral("Not installed");
        if (w == QStringLiteral("已同步")) return QStringLiteral("Synced");
        if (w == QStringLiteral("未同步")) return QStringLiteral("Not synced");
        return w;  // no translation
    });
    EXPECT_EQ(translated.done, (QStringList{"Installed", "Synced"}));
    EXPECT_EQ(translated.missing, (QStringList{"Not installed", "Not synced"}));
    EXPECT_EQ(classify_card_text("Installed /opt/uv", translated), CardTextState::Done);
    EXPECT_EQ(classify_card_text("Code synced main", translated), CardTextState::Done);
    // the missing word holds the done word: missing is looked for first
    EXPECT_EQ(classify_card_text("Not installed. You can choose your own uv.exe", translated), CardTextState::Missing);
    EXPECT_EQ(classify_card_text("Code not synced", translated), CardTextState::Missing);
    EXPECT_EQ(classify_card_text("Checking", translated), CardTextState::Neither);
    // without translations an English text decides nothing
    EXPECT_EQ(classify_card_text("Installed"), CardTextState::Neither);
    EXPECT_EQ(step_status_from_card_texts({"Installed", "Synced x"}, false, translated), StepStatusKind::AllSatisfied);
}

// A catalogue entry with an empty translation is no keyword: every text contains the empty
// text, so it would make every card read as missing (or done).
TEST(WizardStepStatusTest, AnEmptyTranslationIsNoKeyword) {
    const auto translated = translated_keywords([](const char* word) {
        return QString::fromUtf8(word) == QStringLiteral("已安装") ? QStringLiteral("Installed") : QString();
    });
    EXPECT_EQ(translated.done, QStringList{"Installed"});
    EXPECT_TRUE(translated.missing.isEmpty());
    EXPECT_EQ(classify_card_text("Checking...", translated), CardTextState::Neither);
    EXPECT_EQ(step_status_from_card_texts({"Installed", "Checking..."}, false, translated), StepStatusKind::Checking);
}

TEST(WizardJumpRuleTest, BackwardsAlwaysForwardsOnlyOverFinishedSteps) {
    // steps 0..3; on step 0
    EXPECT_FALSE(is_jump_allowed(2, 0, {false, true, false, false}));
    EXPECT_FALSE(is_jump_allowed(2, 0, {false, false, true, false}));
    EXPECT_TRUE(is_jump_allowed(2, 0, {false, true, true, false}));
    EXPECT_TRUE(is_jump_allowed(1, 0, {false, true, false, false}));
    // the current step itself needs nothing
    EXPECT_TRUE(is_jump_allowed(2, 2, {false, false, false, false}));
    EXPECT_TRUE(is_jump_allowed(0, 2, {false, false, false, false}));
    // out of range
    EXPECT_FALSE(is_jump_allowed(4, 2, {true, true, true, true}));
    EXPECT_FALSE(is_jump_allowed(-1, 2, {true, true, true, true}));
}

TEST(WizardStepButtonsTest, ButtonsFollowTheStepState) {
    // a required open first step: start and skip, no next, "返回" instead of "上一步"
    StepButtons b = step_buttons({.current_step = 0, .step_count = 3});
    EXPECT_TRUE(b.show_start);
    EXPECT_TRUE(b.show_skip);
    EXPECT_FALSE(b.show_next);
    EXPECT_TRUE(b.show_back);
    EXPECT_FALSE(b.show_previous);
    EXPECT_TRUE(b.show_indicator);

    // a completed middle step: only next
    b = step_buttons({.current_step = 1, .step_count = 3, .completed = true});
    EXPECT_FALSE(b.show_start);
    EXPECT_FALSE(b.show_skip);
    EXPECT_TRUE(b.show_next);
    EXPECT_EQ(b.next_text, QStringLiteral("下一步"));
    EXPECT_TRUE(b.show_previous);
    EXPECT_FALSE(b.show_back);

    // a skipped last step: "完成"
    b = step_buttons({.current_step = 2, .step_count = 3, .skipped = true});
    EXPECT_TRUE(b.show_next);
    EXPECT_EQ(b.next_text, QStringLiteral("完成"));

    // the optional extension step after a one-click install: start and "完成", nothing to go back with
    b = step_buttons({.current_step = 3, .step_count = 4, .one_click_done = true, .optional = true});
    EXPECT_TRUE(b.show_start);
    EXPECT_FALSE(b.show_skip);
    EXPECT_TRUE(b.show_next);
    EXPECT_EQ(b.next_text, QStringLiteral("完成"));
    EXPECT_FALSE(b.show_previous);
    EXPECT_FALSE(b.show_back);
    EXPECT_FALSE(b.show_indicator);
    EXPECT_TRUE(b.navigation_enabled);

    // while a step or the chain installs, nothing may start it again or leave it
    b = step_buttons({.current_step = 1, .step_count = 3, .running = true});
    EXPECT_FALSE(b.navigation_enabled);
    EXPECT_TRUE(b.show_start);  // still shown (disabled), so the row keeps its place
}

TEST(WizardLogLineTest, LongLinesSplitOnceNearTheMiddle) {
    // 51 characters without a separator between positions 15 and 34: cut after the first 25
    const QString plain = QString(51, QLatin1Char('a'));
    EXPECT_EQ(wrap_log_line(plain), QString(25, 'a') + "\n" + QString(26, 'a'));

    // separators at mid - 8 and mid - 1: the search runs upwards from mid - 10, so mid - 8 wins
    QString two = QString(60, QLatin1Char('x'));  // mid = 30
    two[22] = QLatin1Char('/');
    two[29] = QLatin1Char(' ');
    EXPECT_EQ(wrap_log_line(two), two.left(23) + "\n" + two.mid(23));

    // separators just outside the window (mid - 11, mid + 10) are not used
    QString outside = QString(60, QLatin1Char('x'));
    outside[19] = QLatin1Char('.');
    outside[40] = QLatin1Char(',');
    EXPECT_EQ(wrap_log_line(outside), outside.left(30) + "\n" + outside.mid(30));

    // 50 characters stay whole; Chinese characters count one each
    EXPECT_EQ(wrap_log_line(QString(50, 'a')), QString(50, 'a'));
    const QString chinese = QString(52, QChar(0x4E2D));
    EXPECT_EQ(wrap_log_line(chinese), chinese.left(26) + "\n" + chinese.mid(26));
    // a character outside the BMP counts once and is never cut in two
    QString wide;
    for (int i = 0; i < 51; ++i) wide += QString::fromUcs4(U"\U0001F600", 1);
    const QString wrapped = wrap_log_line(wide);
    EXPECT_EQ(wrapped.indexOf('\n'), 25 * 2);
    EXPECT_FALSE(wrapped.contains(QChar::ReplacementCharacter));
}

TEST(WizardLogLineTest, LabelShowsTheNewestChineseLineThenTheNewestLine) {
    EXPECT_EQ(log_label_text({}), std::nullopt);
    EXPECT_EQ(log_label_text({"downloading uv"}), QStringLiteral("downloading uv"));
    EXPECT_EQ(log_label_text({"a", ""}), std::nullopt);
    EXPECT_EQ(log_label_text({"开始同步代码", "fetch 10%", "fetch 20%"}), QStringLiteral("开始同步代码\n\nfetch 20%"));
    EXPECT_EQ(log_label_text({"旧的中文", "新的中文", "x"}), QStringLiteral("新的中文\n\nx"));
    // the Chinese line is the newest: shown once
    EXPECT_EQ(log_label_text({"x", "安装完成"}), QStringLiteral("安装完成"));
    // both parts are wrapped
    const QString long_latest = QString(60, 'b');
    EXPECT_EQ(log_label_text({"中文", long_latest}), QStringLiteral("中文\n\n") + wrap_log_line(long_latest));
}
