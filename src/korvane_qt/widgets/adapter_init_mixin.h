#pragma once
// Binding of a widget to one settings key (YamlConfigAdapter).
//
// A binding reaches the widget two event-loop turns later, never synchronously: the
// first turn reads the value, the second applies it, and the apply is dropped when a
// newer binding came in between (the load generation), so only the latest binding's
// value is shown. A read that fails is logged ("加载配置项失败") and leaves the widget
// as it is. The mixin never writes: writing back is the widget's business on user action.

#include <QMetaType>
#include <QPointer>

#include <memory>

#include "korvane/base/config/yaml_config_adapter.h"

class QObject;

Q_DECLARE_METATYPE(korvane::config::YamlNode)

namespace korvane_qt {

using korvane::config::YamlConfigAdapter;
using korvane::config::YamlNode;

class AdapterInitMixin {
public:
    // host: the widget itself; the deferred steps run in its context and die with it.
    explicit AdapterInitMixin(QObject* host);
    virtual ~AdapterInitMixin();
    AdapterInitMixin(const AdapterInitMixin&) = delete;
    AdapterInitMixin& operator=(const AdapterInitMixin&) = delete;

    // Binds (null unbinds) and loads the value; the widget owns the adapter.
    void init_with_adapter(std::unique_ptr<YamlConfigAdapter> adapter);
    YamlConfigAdapter* adapter() const { return adapter_.get(); }
    int load_generation() const { return load_generation_; }

    // Shown when bound to no adapter.
    virtual YamlNode default_adapter_value() const { return nullptr; }

protected:
    // Shows a loaded value; widgets override it with their own setValue(value, false).
    // Without an override the apply step fails with the documented message.
    virtual void _set_value_from_adapter(const YamlNode& value);
    // Called after a value was applied.
    virtual void after_adapter_value_applied(const YamlNode& value);

private:
    void schedule_apply(const YamlNode& value, int generation);
    void apply(const YamlNode& value, int generation);

    QPointer<QObject> host_;
    std::unique_ptr<YamlConfigAdapter> adapter_;
    int load_generation_ = 0;
};

}  // namespace korvane_qt
