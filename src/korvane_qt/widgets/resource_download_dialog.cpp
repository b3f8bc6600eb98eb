/*
 * Builds the dialog for choosing resource downloads and reads the choice back. The constructor
 * makes one row per spec, looking up each spec's task in the queue to decide whether the row can
 * be chosen and which reason it shows. row_check_boxes_ runs parallel to specs_, and both the yes
 * button and selected_specs() go by it. validate() saves the source but enqueues nothing.
 */
#include "korvane_qt/widgets/resource_download_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/repo_config.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/resource_source_options.h"
#include "korvane_qt/widgets/combo_box.h"
#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

// With current 1.0 and target 1.2 this gives "1.0 → 1.2"; an empty current version gives "未安装 →
// 1.2".
QString resource_version_text(const ResourceDownloadSpec& spec) {
    // "未安装" is shown as it is in every language, like the version texts around it.
    const std::string current = spec.current_version.empty() ? std::string("未安装") : spec.current_version;
    return qs(current + " → " + spec.target_version);
}

ResourceUpdateDialog::ResourceUpdateDialog(korvane::operation::KorvaneEnvContext* ctx, DownloadQueueService* queue,
                                           std::vector<ResourceDownloadSpec> specs, const QString& title,
                                           bool show_remember, QWidget* parent)
    : kit::MessageBoxBase(parent), source_combo_box(nullptr), ctx_(ctx), queue_(queue), specs_(std::move(specs)) {
    yesButton->setText(ui_text("下载选中项"));
    cancelButton->setText(ui_text("稍后"));

    viewLayout->addWidget(new kit::SubtitleLabel(ui_text(title), widget));
    viewLayout->addSpacing(8);

    auto* grid = new QGridLayout();
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 2);
    for (std::size_t r = 0; r < specs_.size(); ++r) {
        const ResourceDownloadSpec& spec = specs_[r];
        const std::string key = spec.task_key();
        // Without a queue no task is found, so every row can be chosen. A FAILED or CANCELLED task
        // may be chosen again; a task in another state locks its row unchecked, which keeps it out
        // of selected_specs().
        const ResourceDownloadTaskPtr task = queue_ ? queue_->get_task(key) : nullptr;
        const bool retryable = task && (task->state == ResourceDownloadTaskState::FAILED ||
                                        task->state == ResourceDownloadTaskState::CANCELLED);
        const bool already_queued = task && !retryable;

        auto* box = new kit::CheckBox(qs(spec.title), widget);
        box->setChecked(!already_queued);
        box->setEnabled(!already_queued);
        // Connected after the initial setChecked(), so filling the rows triggers no updates; the
        // call at the end of the constructor sets the button once.
        connect(box, &QCheckBox::stateChanged, this, [this] { _update_yes_button(); });
        grid->addWidget(box, static_cast<int>(r), 0);
        // This list must gain exactly one box per spec, since selected_specs() pairs the two by
        // index; check_boxes cannot serve for that, as a repeated key adds no second entry.
        row_check_boxes_.push_back(box);
        check_boxes.emplace(key, box);

        auto* info = new QHBoxLayout();
        info->setContentsMargins(0, 0, 0, 0);
        info->addWidget(new kit::BodyLabel(resource_version_text(spec), widget));
        info->addStretch(1);
        // The task state outranks the spec's note, which shows only for a resource without a task.
        QString reason;
        if (already_queued) {
            reason = ui_text("已在队列");
        } else if (retryable) {
            reason = ui_text("重新下载");
        } else {
            reason = spec.note.empty() ? ui_text("缺失或有新版本") : qs(spec.note);
        }
        info->addWidget(new kit::CaptionLabel(reason, widget));
        grid->addLayout(info, static_cast<int>(r), 1);
    }
    viewLayout->addLayout(grid);

    viewLayout->addSpacing(8);
    auto* source_row = new QHBoxLayout();
    source_row->addWidget(new kit::BodyLabel(ui_text("下载源"), widget));
    source_combo_box = new ComboBox(widget);
    source_row->addWidget(source_combo_box, 1);
    viewLayout->addLayout(source_row);
    if (ctx_) {
        const korvane::envs::EnvConfig& env = ctx_->env_config();
        source_combo_box->set_items(build_resource_source_options(env));
        const int current = source_combo_box->find_value(YamlNode(env.resource_source()));
        // A stored source that is not among the options falls back to the first one, and
        // confirming without a change then saves that one.
        source_combo_box->setCurrentIndex(current >= 0 ? current : 0);
    }

    if (show_remember) {
        remember_check_box = new kit::CheckBox(ui_text("以后自动下载，不再询问"), widget);
        remember_check_box->setChecked(false);
        viewLayout->addWidget(remember_check_box);
    }

    widget->setMinimumWidth(560);
    _update_yes_button();
}

bool ResourceUpdateDialog::remember_choice() const {
    return remember_check_box != nullptr && remember_check_box->isChecked();
}

std::vector<ResourceDownloadSpec> ResourceUpdateDialog::selected_specs() const {
    std::vector<ResourceDownloadSpec> selected;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (row_check_boxes_[i]->isChecked()) {
            selected.push_back(specs_[i]);
        }
    }
    return selected;
}

std::string ResourceUpdateDialog::selected_source() const {
    const YamlNode value = source_combo_box->getValue();
    if (value.is_null()) {
        return korvane::envs::AUTO_RESOURCE_SOURCE_VALUE;
    }
    return value.is_string() ? value.as_string() : value.scalar_text();
}

bool ResourceUpdateDialog::validate() {
    // Repeats the button's condition before anything is written, so an empty selection leaves the
    // configuration as it was.
    if (selected_specs().empty()) {
        return false;
    }
    if (ctx_) {
        ctx_->env_config().set_resource_source(selected_source());
    }
    return true;
}

void ResourceUpdateDialog::_update_yes_button() {
    // Starts from false, so a dialog without specs has its yes button disabled.
    bool any = false;
    for (const kit::CheckBox* box : row_check_boxes_) {
        any = any || box->isChecked();
    }
    yesButton->setEnabled(any);
}

}  // namespace korvane_qt
