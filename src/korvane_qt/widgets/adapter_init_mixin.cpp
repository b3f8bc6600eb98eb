#include "korvane_qt/widgets/adapter_init_mixin.h"

#include <QObject>
#include <QTimer>

#include <stdexcept>

#include "korvane/utils/log_utils.h"

namespace korvane_qt {

namespace {

// The documented failure of a widget that cannot show a loaded value.
constexpr const char* NO_SETTER_MESSAGE =
    "使用 AdapterInitMixin 的类必须实现 setValue 或 set_value 方法，或重写 _set_value_from_adapter 方法。";

}  // namespace

AdapterInitMixin::AdapterInitMixin(QObject* host) : host_(host) {}

AdapterInitMixin::~AdapterInitMixin() = default;

void AdapterInitMixin::init_with_adapter(std::unique_ptr<YamlConfigAdapter> adapter) {
    adapter_ = std::move(adapter);
    const int generation = ++load_generation_;
    if (!adapter_) {
        schedule_apply(default_adapter_value(), generation);
        return;
    }
    if (!host_) {
        return;
    }
    // The adapter read is deferred too: a page binds all its cards first, then the
    // values arrive, and a second binding in the same turn wins.
    QTimer::singleShot(0, host_.data(), [this, generation] {
        if (generation != load_generation_ || !adapter_) {
            return;
        }
        YamlNode value;
        try {
            value = adapter_->get_value();
        } catch (const std::exception& ex) {
            KR_LOG_EXCEPTION(ex, "加载配置项失败");
            return;
        }
        schedule_apply(value, generation);
    });
}

void AdapterInitMixin::schedule_apply(const YamlNode& value, int generation) {
    if (!host_) {
        return;
    }
    QTimer::singleShot(0, host_.data(), [this, value, generation] { apply(value, generation); });
}

void AdapterInitMixin::apply(const YamlNode& value, int generation) {
    if (generation != load_generation_) {
        return;
    }
    try {
        _set_value_from_adapter(value);
        after_adapter_value_applied(value);
    } catch (const std::exception& ex) {
        // Nothing may escape into the event loop; the failure is the developer's to see.
        KR_LOG_EXCEPTION(ex, "加载配置项失败");
    }
}

void AdapterInitMixin::_set_value_from_adapter(const YamlNode&) {
    throw std::logic_error(NO_SETTER_MESSAGE);
}

void AdapterInitMixin::after_adapter_value_applied(const YamlNode&) {}

}  // namespace korvane_qt
