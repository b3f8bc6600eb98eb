#pragma once
// A setting row with a line edit. The text is written through the bound adapter, and
// value_changed emitted, only when editing finishes (Return or focus lost); typing
// alone writes nothing. In password mode the text is masked and a toggle shows it.

#include "korvane_qt/widgets/adapter_init_mixin.h"
#include "korvane_qt/widgets/setting_card/setting_card_base.h"

namespace korvane_qt {

namespace kit {
class LineEdit;
class ToolButton;
}  // namespace kit

class TextSettingCard : public SettingCardBase, public AdapterInitMixin {
    Q_OBJECT
public:
    TextSettingCard(const kit::IconSource& icon, const QString& title, const QString& content = {},
                    IconSize icon_size = IconSize{16, 16}, Margins margins = Margins{16, 16, 0, 16},
                    const QString& input_placeholder = {}, int input_max_width = 300, bool is_password = false,
                    QWidget* parent = nullptr);

    YamlNode default_adapter_value() const override { return YamlNode(""); }

    void setValue(const QString& value, bool emit_signal = true);
    QString getValue() const;

    kit::LineEdit* line_edit;
    // Password mode only: shows or masks the text.
    kit::ToolButton* toggle_btn = nullptr;

signals:
    void value_changed(const QString& value);

protected:
    void _set_value_from_adapter(const YamlNode& value) override;

private:
    void on_editing_finished();
    void on_toggle(bool shown);
};

}  // namespace korvane_qt
