#pragma once
// The directory picker's only page: choose and check the install directory, then show the
// payload move's progress until it ends.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <vector>

#include "korvane/utils/payload_mover.h"
#include "korvane_qt/app/directory_picker_translator.h"

class QLabel;
class QStackedWidget;
class QTimer;

namespace korvane_qt {

namespace kit {
class IndeterminateProgressBar;
class LineEdit;
class PrimaryPushButton;
class ProgressBar;
class SubtitleLabel;
class BodyLabel;
class CaptionLabel;
class ToolButton;
}  // namespace kit

class UnpackResourceRunner;

// What a chosen folder is, in the order the picker checks it.
enum class PickedPathKind { DriveRoot, BadCharacters, NotEmpty, Installed, Usable };
// DriveRoot through the platform layer's test; BadCharacters for any non-ASCII character, a
// space or a control character; Installed for a folder holding this installer's own install (the install manifest a
// payload move leaves there last), which is used again without a warning; NotEmpty for a
// folder holding any other entry, hidden ones included.
PickedPathKind classify_picked_path(const QString& path);

// How many of the files a move left behind its box names; the rest are counted.
inline constexpr std::size_t kSkippedFilesListed = 5;
// The box text after a move that left files behind: each with its reason, the first
// kSkippedFilesListed of them and "and N more".
QString skipped_files_text(const DirectoryPickerTranslator& translator,
                           const std::vector<korvane::payload_mover::SkippedFile>& skipped);

class DirectoryPickerInterface : public QWidget {
    Q_OBJECT
public:
    // The folder dialog: the chosen path, or empty when cancelled.
    using FolderChooser = std::function<QString(QWidget* parent, const QString& caption)>;
    // A box with a title, a content text and an OK text; with a cancel text it asks and
    // returns whether OK was chosen, without one it only informs (and returns true).
    using MessagePrompt = std::function<bool(QWidget* parent, const QString& title, const QString& content,
                                             const QString& ok_text, const QString& cancel_text)>;

    DirectoryPickerInterface(const QString& icon_path, const QString& installer_dir, QWidget* parent = nullptr);

    // The system folder dialog and the kit's message box; tests and the run hook replace them.
    FolderChooser folder_chooser;
    MessagePrompt message_prompt;

    QString selected_path;
    const QString icon_path;
    const QString installer_dir;
    DirectoryPickerTranslator translator;
    QPointer<UnpackResourceRunner> runner;
    QString last_log_message;
    QString pending_log_message;
    int files_done = 0;
    int files_total = 0;
    qint64 bytes_done = 0;
    qint64 bytes_total = 0;  // 0 until the first byte report
    QTimer* log_timer;

    kit::ToolButton* language_button;
    QLabel* logo_label = nullptr;
    QStackedWidget* page_stack;
    kit::SubtitleLabel* title_label;
    kit::LineEdit* path_edit;
    kit::PrimaryPushButton* browse_button;
    kit::PrimaryPushButton* confirm_button;
    kit::BodyLabel* count_label;
    QStackedWidget* bar_stack;
    kit::ProgressBar* progress_bar;
    kit::IndeterminateProgressBar* busy_bar;
    kit::CaptionLabel* status_label;

    void on_browse_clicked();
    void on_confirm_clicked();
    void on_language_toggled();
    void log_message(const QString& text);
    void progress_changed(int current, int total);
    // The bar counts bytes from the first report on (steady within a large file, never back).
    void bytes_changed(qint64 done, qint64 total);
    void unpack_done(bool success);
    // True while a started move has not finished.
    bool is_moving() const;

private:
    void clear_selection();
    void accept_path(const QString& path);
    void show_pending_log_message();
    void update_count_label();
    void apply_texts();
};

}  // namespace korvane_qt
