#pragma once
// A setting row with a ComboBox of ConfigItem options. A user's choice writes the
// option's value through the bound adapter and then emits value_changed; the row's
// description follows the chosen option's desc.

#include <QPointer>

#include <vector>

#include "korvane/base/config/config_item.h"
#include "korvane_qt/widgets/adapter_init_mixin.h"
#include "korvane_qt/widgets/combo_box.h"
#include "korvane_qt/widgets/setting_card/setting_card_base.h"

namespace korvane_qt {

namespace kit {
class ToolTip;
}

class ComboBoxSettingCard : public SettingCardBase, public AdapterInitMixin {
    Q_OBJECT
public:
    // Options come from options_enum when given, else from options_list. A non-empty
    // tooltip shows while the mouse is over the title.
    ComboBoxSettingCard(const kit::IconSource& icon, const QString& title, const QString& content = {},
                        IconSize icon_size = IconSize{16, 16}, Margins margins = Margins{16, 16, 0, 16},
                        const korvane::config::ConfigEnum* options_enum = nullptr,
                        const std::vector<ConfigItem>& options_list = {}, const QString& tooltip = {},
                        QWidget* parent = nullptr);
    ~ComboBoxSettingCard() override;

    // A programmatic choice: neither writes nor emits value_changed, whatever
    // emit_signal says (false only blocks the combo box's own signals).
    void setValue(const YamlNode& value, bool emit_signal = true);
    YamlNode getValue() const;
    // Replaces every option while the combo box is silent; the remembered index stays.
    void set_options_by_list(const std::vector<ConfigItem>& options);

    const std::vector<ConfigItem>& options() const { return options_; }
    int last_index() const { return last_index_; }
    // The tooltip shown while the mouse is over the title, or null.
    kit::ToolTip* current_tooltip() const { return tooltip_.data(); }

    ComboBox* combo_box;

signals:
    void value_changed(int index, const korvane::config::YamlNode& value);

protected:
    void _set_value_from_adapter(const YamlNode& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_index_changed(int index);
    void update_desc();

    std::vector<ConfigItem> options_;
    int last_index_ = -1;
    QString default_desc_;  // the description given, localised once at construction
    QString tooltip_text_;
    QPointer<kit::ToolTip> tooltip_;
};

}  // namespace korvane_qt
