#pragma once
// Asks which of the available resource downloads to put into the download queue, and from
// which source. One row per resource (check box, version change, reason), the source
// selector and optionally a box for not asking again.
//
// It only collects the choice: confirming stores the chosen source as resource_source;
// the caller enqueues selected_specs() itself and decides what to do with remember_choice.
// A resource whose task is already queued or running cannot be chosen again; the yes button
// is enabled exactly while at least one row is checked.

#include <QString>

#include <map>
#include <string>
#include <vector>

#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/services/download_queue_service.h"

class QGridLayout;

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace korvane_qt {

namespace kit {
class CheckBox;
}
class ComboBox;

class ResourceUpdateDialog : public kit::MessageBoxBase {
public:
    ResourceUpdateDialog(korvane::operation::KorvaneEnvContext* ctx, DownloadQueueService* queue,
                         std::vector<ResourceDownloadSpec> specs, const QString& title = QStringLiteral("可用资源更新"),
                         bool show_remember = false, QWidget* parent = nullptr);

    // True only when the remember box exists and is checked.
    bool remember_choice() const;
    // The checked specs, in the order given.
    std::vector<ResourceDownloadSpec> selected_specs() const;
    // The selected source item's value; "auto" when the item carries none.
    std::string selected_source() const;
    // False when nothing is selected; otherwise stores the source as resource_source.
    bool validate() override;

    const std::vector<ResourceDownloadSpec>& specs() const { return specs_; }

    // Task key to the row's check box (the first row of a key that appears twice).
    std::map<std::string, kit::CheckBox*> check_boxes;
    ComboBox* source_combo_box;
    kit::CheckBox* remember_check_box = nullptr;  // null without show_remember

private:
    void _update_yes_button();

    korvane::operation::KorvaneEnvContext* ctx_;
    DownloadQueueService* queue_;
    std::vector<ResourceDownloadSpec> specs_;
    std::vector<kit::CheckBox*> row_check_boxes_;  // one per spec, in order
};

// The text of a row's version column: current (or "未安装") " → " target.
QString resource_version_text(const ResourceDownloadSpec& spec);

}  // namespace korvane_qt
