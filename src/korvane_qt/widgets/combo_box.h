#pragma once
// The kit's combo box holding ConfigItem options (localised label shown, value as data),
// bindable to a settings key: a change of the current entry writes its data through
// the bound adapter.

#include <vector>

#include "korvane/base/config/config_item.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/adapter_init_mixin.h"

namespace korvane_qt {

using korvane::config::ConfigItem;

class ComboBox : public kit::ComboBox, public AdapterInitMixin {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

    // Replaces the entries with as little change as possible (entries are rewritten in
    // place, surplus ones removed from the end, missing ones appended) and selects the
    // last entry whose data equals target_value, or, for a null target, the data that
    // was current before; no match leaves nothing selected. Emits nothing.
    void set_items(const std::vector<ConfigItem>& items, const YamlNode& target_value = nullptr);
    // Selects the entry whose data equals target_value (no selection if none); emits nothing.
    void init_with_value(const YamlNode& target_value);

    // Null clears the selection; otherwise selects the first entry with that data and
    // leaves the selection alone when none has it. emit_signal false blocks the signals.
    void setValue(const YamlNode& value, bool emit_signal = true);
    // The current entry's data; null when nothing is selected.
    YamlNode getValue() const;

    // The data of an entry (null out of range).
    YamlNode item_value(int index) const;
    // Index of the first entry whose data equals value, or -1.
    int find_value(const YamlNode& value) const;

protected:
    void _set_value_from_adapter(const YamlNode& value) override;

private:
    void on_current_index_changed(int index);
};

}  // namespace korvane_qt
