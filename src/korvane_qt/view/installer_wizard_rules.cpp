/*
 * Turns the state of an installation wizard into what it displays: step status, button visibility,
 * permitted jumps and the text of the log label. The functions keep no state between calls; each
 * result follows from the arguments, apart from the translation callback. Card texts are first
 * classified one by one as done, missing or neither, and those results are then combined into one
 * status kind for the step, which is finally mapped to wording and a style sheet. Log lines take a
 * separate path, where one or two lines are picked and wrapped for display.
 */
#include "korvane_qt/view/installer_wizard_rules.h"

#include <algorithm>

namespace korvane_qt::wizard_rules {

namespace {

const QString kSuccessBold = QStringLiteral("color: #00a86b; font-weight: bold;");
const QString kGrey = QStringLiteral("color: #666;");

bool contains_any(const QString& text, std::initializer_list<const char16_t*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char16_t* w) { return text.contains(QString::fromUtf16(w)); });
}

// Tests UTF-16 units against one ideograph block, so a line whose only Chinese content is
// full-width punctuation does not count.
bool has_chinese(const QString& line) {
    return std::any_of(line.begin(), line.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
}

}  // namespace

// These words serve as translation keys and are repeated as UTF-16 literals in classify_card_text.
// A word added only here would be recognised in its translated form but not in Chinese.
constexpr const char* kDoneWords[] = {"已安装", "已同步", "已配置"};
constexpr const char* kMissingWords[] = {"未安装", "未同步", "未配置", "需更新", "需下载"};

TranslatedKeywords translated_keywords(const std::function<QString(const char*)>& translate) {
    TranslatedKeywords keywords;
    const auto add = [&](const char* word, QStringList& into) {
        const QString translated = translate(word);
        // An empty translation must be dropped because every text contains the empty string, which
        // would make every card match. An unchanged one is already covered by the built-in words.
        if (!translated.isEmpty() && translated != QString::fromUtf8(word)) {
            into << translated;
        }
    };
    for (const char* word : kDoneWords) add(word, keywords.done);
    for (const char* word : kMissingWords) add(word, keywords.missing);
    return keywords;
}

CardTextState classify_card_text(const QString& text, const TranslatedKeywords& translated) {
    if (contains_any(text, {u"已安装", u"已同步", u"已配置"})) {
        return CardTextState::Done;
    }
    if (contains_any(text, {u"未安装", u"未同步", u"未配置", u"需更新", u"需下载"})) {
        return CardTextState::Missing;
    }
    const auto has = [&](const QStringList& words) {
        return std::any_of(words.begin(), words.end(),
                           [&](const QString& w) { return text.contains(w, Qt::CaseInsensitive); });
    };
    // Missing is tested before done because a translated "not installed" also contains
    // "installed", and the match ignores case.
    if (has(translated.missing)) {
        return CardTextState::Missing;
    }
    if (has(translated.done)) {
        return CardTextState::Done;
    }
    return CardTextState::Neither;
}

// One missing card decides the step even while other cards are still being checked. An empty list
// counts as fully satisfied, since all_done starts out true.
StepStatusKind step_status_from_card_texts(const QStringList& card_texts, bool is_optional,
                                           const TranslatedKeywords& translated, bool check_running) {
    bool all_done = true;
    bool any_missing = false;
    for (const QString& text : card_texts) {
        const CardTextState state = classify_card_text(text, translated);
        all_done = all_done && state == CardTextState::Done;
        // A text that matches no keyword is tolerated only while a check is running; afterwards it
        // counts as missing, so the step does not stay on the checking status.
        any_missing = any_missing || state == CardTextState::Missing || (state == CardTextState::Neither && !check_running);
    }
    if (all_done) {
        return StepStatusKind::AllSatisfied;
    }
    if (any_missing) {
        return is_optional ? StepStatusKind::OptionalMissing : StepStatusKind::RequiredMissing;
    }
    return StepStatusKind::Checking;
}

StepStatusText status_text(StepStatusKind kind) {
    switch (kind) {
    case StepStatusKind::AllSatisfied:
        return {QStringLiteral("✓ 已满足所有条件"), kSuccessBold};
    case StepStatusKind::OptionalMissing:
        return {QStringLiteral("可选安装或配置"), kGrey};
    case StepStatusKind::RequiredMissing:
        return {QStringLiteral("需要安装或配置"), kGrey};
    case StepStatusKind::Checking:
        break;
    }
    return {QStringLiteral("状态检查中..."), kGrey};
}

StepStatusText installing_status() {
    return {QStringLiteral("正在安装..."), QStringLiteral("color: #0078d4;")};
}
StepStatusText skipped_status() {
    return {QStringLiteral("⚠ 已跳过此步骤"), QStringLiteral("color: #ff8c00; font-weight: bold;")};
}
StepStatusText failed_status() {
    return {QStringLiteral("✗ 安装失败"), QStringLiteral("color: #d13438; font-weight: bold;")};
}
StepStatusText installed_status() {
    return {QStringLiteral("✓ 安装完成"), kSuccessBold};
}

// Going back or staying is always allowed for a non-negative index. Going forward needs every step
// after the current one, the target included, to be completed or skipped: from step 1 to step 3,
// entries 2 and 3 must both be true.
bool is_jump_allowed(int index, int current_step, const std::vector<bool>& completed_or_skipped) {
    if (index < 0) {
        return false;
    }
    if (index <= current_step) {
        return true;
    }
    if (index >= static_cast<int>(completed_or_skipped.size())) {
        return false;
    }
    for (int i = current_step + 1; i <= index; ++i) {
        if (!completed_or_skipped[static_cast<std::size_t>(i)]) {
            return false;
        }
    }
    return true;
}

StepButtons step_buttons(const StepView& view) {
    StepButtons b;
    b.navigation_enabled = !view.running;
    const bool last = view.current_step >= view.step_count - 1;
    if (view.one_click_done) {
        b.show_previous = false;
        b.show_back = false;
        b.show_indicator = false;
    } else {
        b.show_previous = view.current_step > 0;
        b.show_back = view.current_step == 0;
        b.show_indicator = true;
    }
    b.next_text = last ? QStringLiteral("完成") : QStringLiteral("下一步");
    // A finished or skipped step can only be left. An optional one offers start and next together,
    // so it needs no skip button, while a required one hides next until it is completed or
    // skipped.
    if (view.completed || view.skipped) {
        b.show_start = false;
        b.show_skip = false;
        b.show_next = true;
    } else if (view.optional) {
        b.show_start = true;
        b.show_skip = false;
        b.show_next = true;
    } else {
        b.show_start = true;
        b.show_skip = true;
        b.show_next = false;
    }
    return b;
}

QString wrap_log_line(const QString& line) {
    // Positions count characters, not UTF-16 units, so a character outside the BMP is never cut.
    const std::u32string chars = line.toStdU32String();
    const qsizetype length = static_cast<qsizetype>(chars.size());
    if (length <= 50) {
        return line;
    }
    // Searches the 20 positions around the middle and breaks after the first separator found,
    // which stays on the first line. With 60 characters the window is 20 to 39, so a space at 24
    // gives parts of 25 and 35. Without a separator the cut falls at the middle. Lengths above 50
    // keep the window inside the string.
    const qsizetype mid = length / 2;
    qsizetype cut = mid;
    for (qsizetype p = mid - 10; p <= mid + 9; ++p) {
        const char32_t c = chars[static_cast<std::size_t>(p)];
        if (c == ' ' || c == '/' || c == '-' || c == '.' || c == ',') {
            cut = p + 1;
            break;
        }
    }
    return QString::fromUcs4(chars.data(), cut) + QLatin1Char('\n') + QString::fromUcs4(chars.data() + cut, length - cut);
}

// Prefers the newest line with Chinese text and adds the latest line below it when that is a
// different one. No value means there is nothing new to display.
std::optional<QString> log_label_text(const QStringList& new_lines) {
    if (new_lines.isEmpty()) {
        return std::nullopt;
    }
    const qsizetype latest = new_lines.size() - 1;
    qsizetype chinese = -1;
    for (qsizetype i = latest; i >= 0; --i) {
        if (has_chinese(new_lines[i])) {
            chinese = i;
            break;
        }
    }
    if (chinese >= 0) {
        QString text = wrap_log_line(new_lines[chinese]);
        if (chinese != latest) {
            text += QStringLiteral("\n\n") + wrap_log_line(new_lines[latest]);
        }
        return text;
    }
    if (new_lines[latest].isEmpty()) {
        return std::nullopt;
    }
    return wrap_log_line(new_lines[latest]);
}

}  // namespace korvane_qt::wizard_rules
