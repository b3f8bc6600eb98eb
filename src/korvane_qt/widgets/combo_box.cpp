/*
 * Keeps a list of options with a config value behind each and translates between values and
 * indexes. A user's pick, or setValue with signals on, reaches on_current_index_changed, which
 * saves the value through the bound adapter. Filling, initialising and loading from the adapter
 * block the signals, so showing a stored value does not write it back.
 */
#include "korvane_qt/widgets/combo_box.h"

#include <QSignalBlocker>

#include "korvane/utils/log_utils.h"
#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

ComboBox::ComboBox(QWidget* parent) : kit::ComboBox(parent), AdapterInitMixin(this) {
    connect(this, &QComboBox::currentIndexChanged, this, &ComboBox::on_current_index_changed);
}

YamlNode ComboBox::item_value(int index) const {
    if (index < 0 || index >= count()) {
        return nullptr;
    }
    const QVariant data = itemData(index);
    return data.canConvert<YamlNode>() ? data.value<YamlNode>() : YamlNode(nullptr);
}

int ComboBox::find_value(const YamlNode& value) const {
    for (int i = 0; i < count(); ++i) {
        if (item_value(i) == value) {
            return i;
        }
    }
    return -1;
}

void ComboBox::set_items(const std::vector<ConfigItem>& items, const YamlNode& target_value) {
    const QSignalBlocker blocker(this);
    // The old value must be read before the loop below overwrites the entries. With A, B, C and B
    // current, new items B, C rewrite entries 0 and 1 and drop entry 2; the wanted B is then found
    // at 0.
    const YamlNode wanted = target_value.is_null() ? getValue() : target_value;
    const int new_count = static_cast<int>(items.size());
    const int reused = std::min(count(), new_count);
    for (int i = 0; i < reused; ++i) {
        setItemText(i, qs(items[static_cast<std::size_t>(i)].ui_text()));
        setItemData(i, QVariant::fromValue(items[static_cast<std::size_t>(i)].value()));
    }
    while (count() > new_count) {
        removeItem(count() - 1);
    }
    for (int i = reused; i < new_count; ++i) {
        const ConfigItem& item = items[static_cast<std::size_t>(i)];
        addItem(qs(item.ui_text()), QVariant::fromValue(item.value()));
    }
    int selected = -1;
    for (int i = 0; i < count(); ++i) {
        if (item_value(i) == wanted) {
            // There is no break, so the last match wins, whereas find_value stops at the first.
            selected = i;
        }
    }
    setCurrentIndex(selected);
}

void ComboBox::init_with_value(const YamlNode& target_value) {
    const QSignalBlocker blocker(this);
    setCurrentIndex(find_value(target_value));
}

void ComboBox::setValue(const YamlNode& value, bool emit_signal) {
    QSignalBlocker blocker(this);
    if (emit_signal) {
        // Unblocking restores the earlier state, so signals stay off if a caller had already
        // blocked them.
        blocker.unblock();
    }
    if (value.is_null()) {
        setCurrentIndex(-1);
        return;
    }
    const int index = find_value(value);
    if (index >= 0) {
        setCurrentIndex(index);
    }
}

YamlNode ComboBox::getValue() const {
    return item_value(currentIndex());
}

void ComboBox::_set_value_from_adapter(const YamlNode& value) {
    setValue(value, false);
}

void ComboBox::on_current_index_changed(int index) {
    YamlConfigAdapter* bound = adapter();
    // Clearing the selection gives index -1, which is not saved.
    if (bound == nullptr || index < 0) {
        return;
    }
    // An exception must not leave a slot, so a failed save is logged and the selection stays as
    // picked.
    try {
        bound->set_value(item_value(index));
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "保存配置项失败");
    }
}

}  // namespace korvane_qt
