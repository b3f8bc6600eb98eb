#pragma once
// What the installer wizard decides, apart from its widgets: a step's status from its cards'
// texts, which buttons a step shows, which indicator jumps are allowed, and the quick-mode
// label of the newest log lines. The texts returned are the Chinese source texts; the
// widgets pass them through gt().

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace korvane_qt::wizard_rules {

// A card's state as its displayed status text tells it.
enum class CardTextState { Done, Missing, Neither };

// The keywords in the interface language, for cards that show translated texts. Translated
// texts are free in their wording ("Not installed" holds "installed"), so a translated
// missing word is looked for before a translated done word, and case is ignored.
struct TranslatedKeywords {
    QStringList done;
    QStringList missing;
};
// The translations of the seven keywords through translate; those equal to their source are left out.
TranslatedKeywords translated_keywords(const std::function<QString(const char*)>& translate);

// "已安装"/"已同步"/"已配置" -> Done; otherwise "未安装"/"未同步"/"未配置"/"需更新"/"需下载" -> Missing;
// otherwise the translated keywords decide (missing first); else Neither.
CardTextState classify_card_text(const QString& text, const TranslatedKeywords& translated = {});

enum class StepStatusKind { AllSatisfied, OptionalMissing, RequiredMissing, Checking };

struct StepStatusText {
    QString text;   // Chinese source text
    QString style;  // style sheet of the status label
};

// All cards done -> AllSatisfied; some missing -> (Optional|Required)Missing; otherwise
// Checking while a card's status check still runs. Once every check has ended, a text in
// neither list (a failure text, or a state worded otherwise) counts as missing: the step
// must not read "checking" for good when nothing is being checked.
StepStatusKind step_status_from_card_texts(const QStringList& card_texts, bool is_optional,
                                           const TranslatedKeywords& translated = {},
                                           bool check_running = true);
StepStatusText status_text(StepStatusKind kind);

// The fixed status texts of a step's own events.
StepStatusText installing_status();  // "正在安装..."
StepStatusText skipped_status();     // "⚠ 已跳过此步骤"
StepStatusText failed_status();      // "✗ 安装失败"
StepStatusText installed_status();   // "✓ 安装完成"

// The indicator jump: backwards (and to the current step) always; forwards only to a valid
// step when every step after the current one up to and including it is completed or skipped.
bool is_jump_allowed(int index, int current_step, const std::vector<bool>& completed_or_skipped);

struct StepButtons {
    // False while a step or the one-click chain runs: nothing may start it again or leave it.
    bool navigation_enabled = true;
    bool show_previous = false;
    bool show_back = false;
    bool show_indicator = true;
    bool show_start = false;
    bool show_skip = false;
    bool show_next = false;
    QString next_text;  // "完成" on the last step, "下一步" otherwise
};

struct StepView {
    int current_step = 0;
    int step_count = 0;
    bool one_click_done = false;  // a quick install with extra cards has succeeded
    bool completed = false;
    bool skipped = false;
    bool optional = false;
    bool running = false;  // a step or the one-click chain is installing
};

StepButtons step_buttons(const StepView& view);

// A line of more than 50 characters split once near its middle: just after the first of
// " /-.," found from mid - 10 up to mid + 9, else at mid. Shorter lines stay whole.
QString wrap_log_line(const QString& line);

// The label text for the lines fetched since the last refresh, or nullopt when the label
// keeps its text: the newest line holding a Chinese character, then (when the newest line
// is another one) a blank line and the newest line, each wrapped.
std::optional<QString> log_label_text(const QStringList& new_lines);

}  // namespace korvane_qt::wizard_rules
