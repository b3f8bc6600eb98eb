/*
 * Ties a combo box of options to a configuration value and to the row's description. A user's
 * choice arrives through on_index_changed(), which updates the description, writes through the
 * bound adapter and emits value_changed. Values from the adapter or from code go through
 * setValue(), which moves last_index_ first so that on_index_changed() sees no change and returns.
 * options_ and the combo box items must keep the same order, because the description is looked up
 * by index.
 */
#include "korvane_qt/widgets/setting_card/combo_box_setting_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

#include "korvane/utils/log_utils.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

ComboBoxSettingCard::ComboBoxSettingCard(const kit::IconSource& icon, const QString& title, const QString& content,
                                         IconSize icon_size, Margins margins,
                                         const korvane::config::ConfigEnum* options_enum,
                                         const std::vector<ConfigItem>& options_list, const QString& tooltip,
                                         QWidget* parent)
    : SettingCardBase(icon, title, content, icon_size, margins, parent),
      AdapterInitMixin(this),
      combo_box(new ComboBox(this)),
      default_desc_(ui_text(content)),
      tooltip_text_(tooltip) {
    hBoxLayout->addWidget(combo_box, 0, Qt::AlignRight);
    hBoxLayout->addSpacing(16);

    if (options_enum != nullptr) {
        for (const auto& member : *options_enum) {
            options_.push_back(member.item);
        }
    } else {
        options_ = options_list;
    }
    for (const ConfigItem& item : options_) {
        combo_box->addItem(qs(item.ui_text()), QVariant::fromValue(item.value()));
    }
    // The first option is selected before anything listens, so nothing is written or emitted.
    if (!options_.empty()) {
        combo_box->setCurrentIndex(0);
        last_index_ = 0;
    }
    connect(combo_box, &QComboBox::currentIndexChanged, this, &ComboBoxSettingCard::on_index_changed);

    if (!tooltip_text_.isEmpty()) {
        titleLabel->installEventFilter(this);
    }
}

ComboBoxSettingCard::~ComboBoxSettingCard() {
    // The tooltip's parent is the window, not this card, so it could outlive the card; if the
    // window deleted it first, the QPointer is null and delete does nothing.
    delete tooltip_.data();
}

void ComboBoxSettingCard::on_index_changed(int index) {
    if (index == last_index_) {
        return;
    }
    last_index_ = index;
    update_desc();
    const YamlNode value = combo_box->item_value(index);
    // A failed write is logged and value_changed still goes out, as it does with no adapter bound.
    if (YamlConfigAdapter* bound = adapter()) {
        try {
            bound->set_value(value);
        } catch (const std::exception& ex) {
            KR_LOG_EXCEPTION(ex, "保存配置项失败");
        }
    }
    emit value_changed(index, value);
}

void ComboBoxSettingCard::update_desc() {
    const int index = combo_box->currentIndex();
    // With nothing selected the index is -1 and the description stays as it was.
    if (index < 0 || index >= static_cast<int>(options_.size())) {
        return;
    }
    const std::string& desc = options_[static_cast<std::size_t>(index)].desc();
    setContent(desc.empty() ? default_desc_ : qs(desc));
}

void ComboBoxSettingCard::setValue(const YamlNode& value, bool emit_signal) {
    // The remembered index moves first, so the index change that follows is not a user's.
    const int target = value.is_null() ? -1 : combo_box->find_value(value);
    // An unknown value leaves last_index_ alone, while null sets it to -1, the index for no
    // selection.
    if (value.is_null() || target >= 0) {
        last_index_ = target;
    }
    // The combo box's own adapter is never bound here; only the card writes.
    combo_box->setValue(value, emit_signal);
    // Needed here because on_index_changed(), which does this for a user's choice, returns early
    // or is not called.
    update_desc();
}

YamlNode ComboBoxSettingCard::getValue() const {
    return combo_box->getValue();
}

void ComboBoxSettingCard::set_options_by_list(const std::vector<ConfigItem>& options) {
    // clear() and the first addItem() move the current index; unblocked, that would reach
    // on_index_changed() and could write an option nobody chose.
    const QSignalBlocker blocker(combo_box);
    combo_box->clear();
    options_ = options;
    for (const ConfigItem& item : options_) {
        combo_box->addItem(qs(item.ui_text()), QVariant::fromValue(item.value()));
    }
}

void ComboBoxSettingCard::_set_value_from_adapter(const YamlNode& value) {
    setValue(value, false);
}

bool ComboBoxSettingCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == titleLabel && !tooltip_text_.isEmpty()) {
        if (event->type() == QEvent::Enter) {
            if (tooltip_) {
                tooltip_->close();
                tooltip_->deleteLater();
            }
            auto* tip = new kit::ToolTip(tooltip_text_, window());
            tip->setShadowEffect(QColor(0, 0, 0, 15), QPointF(0, 1));
            tip->setDuration(0);
            // The height used below is known only after sizing. A title at (200, 300) and a tip 30
            // high put the tip at (136, 260).
            tip->adjustSize();
            const QPoint top_left = titleLabel->mapToGlobal(QPoint(0, 0));
            tip->move(top_left.x() - 64, top_left.y() - tip->height() - 10);
            tip->show();
            tooltip_ = tip;
        } else if (event->type() == QEvent::Leave) {
            if (tooltip_) {
                tooltip_->close();
                tooltip_->deleteLater();
                // Cleared at once, since deleteLater() leaves the object alive until the event
                // loop gets to it.
                tooltip_ = nullptr;
            }
        }
    }
    return SettingCardBase::eventFilter(watched, event);
}

}  // namespace korvane_qt
