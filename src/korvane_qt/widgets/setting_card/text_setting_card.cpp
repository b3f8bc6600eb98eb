/*
 * Puts a line edit, optionally with a show/hide toggle, behind the title and description of a
 * setting row and ties it to a config adapter. User edits flow out through on_editing_finished,
 * which stores the text first and emits value_changed second. Adapter values flow in through
 * _set_value_from_adapter and setValue, which only change the shown text.
 */
#include "korvane_qt/widgets/setting_card/text_setting_card.h"

#include <QHBoxLayout>
#include <QSignalBlocker>

#include "korvane/utils/log_utils.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

TextSettingCard::TextSettingCard(const kit::IconSource& icon, const QString& title, const QString& content,
                                 IconSize icon_size, Margins margins, const QString& input_placeholder,
                                 int input_max_width, bool is_password, QWidget* parent)
    : SettingCardBase(icon, title, content, icon_size, margins, parent),
      AdapterInitMixin(this),
      line_edit(new kit::LineEdit(this)) {
    line_edit->setMaximumWidth(input_max_width);
    line_edit->setPlaceholderText(ui_text(input_placeholder));
    line_edit->setClearButtonEnabled(true);

    if (is_password) {
        line_edit->setEchoMode(QLineEdit::Password);
        // The toggle's 40 pixels and the 5-pixel gap come out of the field's width, so both modes
        // fill the same room: with 300, 255 + 5 + 40 = 300.
        line_edit->setMaximumWidth(input_max_width - 45);
        toggle_btn = new kit::ToolButton(kit::KitIcon::Hide, this);
        toggle_btn->setCheckable(true);
        toggle_btn->setFixedSize(40, 33);
        auto* editor = new QHBoxLayout();
        editor->setContentsMargins(0, 0, 0, 0);
        editor->setSpacing(0);
        editor->addWidget(line_edit);
        editor->addSpacing(5);
        editor->addWidget(toggle_btn);
        hBoxLayout->addLayout(editor, 1);
        connect(toggle_btn, &QToolButton::toggled, this, &TextSettingCard::on_toggle);
    } else {
        hBoxLayout->addWidget(line_edit, 1);
    }
    hBoxLayout->addSpacing(16);

    connect(line_edit, &QLineEdit::editingFinished, this, &TextSettingCard::on_editing_finished);
}

void TextSettingCard::on_toggle(bool shown) {
    line_edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    toggle_btn->setIcon(kit::icon(shown ? kit::KitIcon::View : kit::KitIcon::Hide));
}

// A failed save is logged and goes no further: the typed text stays in the field and value_changed
// is still emitted. Without a bound adapter only the signal goes out.
void TextSettingCard::on_editing_finished() {
    const QString text = line_edit->text();
    if (YamlConfigAdapter* bound = adapter()) {
        try {
            bound->set_value(YamlNode(text.toStdString()));
        } catch (const std::exception& ex) {
            KR_LOG_EXCEPTION(ex, "保存配置项失败");
        }
    }
    emit value_changed(text);
}

void TextSettingCard::setValue(const QString& value, bool emit_signal) {
    // Holds back the line edit's own signals, such as textChanged. QLineEdit::setText does not
    // raise editingFinished, so neither choice of emit_signal writes to the adapter.
    QSignalBlocker blocker(line_edit);
    if (emit_signal) {
        blocker.unblock();
    }
    line_edit->setText(value);
}

QString TextSettingCard::getValue() const {
    return line_edit->text();
}

void TextSettingCard::_set_value_from_adapter(const YamlNode& value) {
    setValue(value.is_null() ? QString() : qs(value.scalar_text()), false);
}

}  // namespace korvane_qt
