/*
 * Lets the user choose an install folder, then shows the progress of moving the files there. A
 * picked path is classified, accepted or refused, and kept in selected_path; confirming switches
 * the page stack and starts a runner thread whose signals come back queued to the GUI thread.
 * Those reports feed the count label, the bar and a throttled status line, and the last one either
 * hands the path to the enclosing picker window or closes it. Dialogs go through two replaceable
 * callables, folder_chooser and message_prompt.
 */
#include "korvane_qt/app/directory_picker_interface.h"

#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane_qt/app/directory_picker_window.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/progress.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/services/unpack_runner.h"
#include "korvane_qt/utils/icon_preload.h"
#include "korvane_qt/utils/image_utils.h"

namespace korvane_qt {

namespace {

constexpr int kLogRefreshMs = 250;  // the status line shows the newest message at most four times a second

// Both figures in the unit of the larger: "0.4 MB", "812.0 MB", "1.25 GB".
QString size_text(qint64 bytes, qint64 scale) {
    // The unit depends on scale alone, so a pair of figures shares it: 536870912 bytes against a
    // scale of 2147483648 reads "0.50 GB", although on its own it would read "512.0 MB".
    constexpr double kMiB = 1048576.0;
    constexpr double kGiB = 1073741824.0;
    if (static_cast<double>(scale) >= kGiB) {
        return QString::number(static_cast<double>(bytes) / kGiB, 'f', 2) + QStringLiteral(" GB");
    }
    return QString::number(static_cast<double>(bytes) / kMiB, 'f', 1) + QStringLiteral(" MB");
}

// Default folder_chooser. A cancelled dialog returns an empty string, which on_browse_clicked()
// takes as the end of its loop.
QString system_folder_dialog(QWidget* parent, const QString& caption) {
    return QFileDialog::getExistingDirectory(parent, caption, QString(),
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

// Default message_prompt: blocks until the box is closed and returns true only for the yes button.
// An empty cancel_text makes it a one-button notice, whose result the callers ignore.
bool kit_message_box(QWidget* parent, const QString& title, const QString& content, const QString& ok_text,
                     const QString& cancel_text) {
    kit::MessageBox box(title, content, parent ? parent->window() : nullptr);
    box.yesButton->setText(ok_text);
    if (cancel_text.isEmpty()) {
        box.hideCancelButton();
    } else {
        box.cancelButton->setText(cancel_text);
        // The safe answer is the default: Enter keeps the folder's contents ("选择其他").
        box.yesButton->setAutoDefault(false);
        box.cancelButton->setAutoDefault(true);
        box.cancelButton->setDefault(true);
        box.cancelButton->setFocus();
    }
    return box.exec() == QDialog::Accepted;
}

}  // namespace

// The order of the tests decides the answer. The drive root comes first because its text can pass
// the character test and would then be judged by its contents alone. The characters come before
// any look at the disk, so a refused name is never listed.
PickedPathKind classify_picked_path(const QString& path) {
    if (korvane::platform::is_drive_root(path.toStdString())) {
        return PickedPathKind::DriveRoot;
    }
    // Only printable ASCII without spaces passes: "D:/Games" is accepted, "D:/My Games" stops at
    // the space and "D:/游戏" at the first character above 0x7F.
    for (const QChar c : path) {
        // A control character (newline, tab, ESC, DEL) is refused with them: it would forge
        // lines in every log record and message that names a path below the folder.
        if (c.unicode() > 0x7F || c == QLatin1Char(' ') || c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return PickedPathKind::BadCharacters;
        }
    }
    const QDir dir(path);
    // Hidden and system entries count too, so a folder that looks empty in a file manager can
    // still lead to the question about its contents. "." and ".." are left out, as they would make
    // every folder non-empty.
    const auto entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (entries.isEmpty()) {
        return PickedPathKind::Usable;
    }
    // An earlier install (or the installer's own folder): nothing foreign is overwritten.
    if (QFileInfo(dir.filePath(QStringLiteral("install_manifest.json"))).isFile()) {
        return PickedPathKind::Installed;
    }
    return PickedPathKind::NotEmpty;
}

// Builds the body of the notice shown after a move that left files behind: one "path: reason" line
// per file up to kSkippedFilesListed, then a line with the number not listed. The count in the
// heading text is the full number, not the number of lines.
QString skipped_files_text(const DirectoryPickerTranslator& translator,
                           const std::vector<korvane::payload_mover::SkippedFile>& skipped) {
    using korvane::payload_mover::SkipReason;
    // Names and details come from the manifest and the file system: escaped, and cut so that
    // one entry cannot fill the box.
    const auto shown = [](const std::string& text) {
        // Escaping comes before the cut, so the limit applies to the text as displayed; escaping
        // afterwards could make it longer again.
        return QString::fromStdString(korvane::log_safety::shortened(korvane::log_safety::escape_control(text), 160));
    };
    QStringList lines;
    for (std::size_t i = 0; i < skipped.size() && i < kSkippedFilesListed; ++i) {
        const auto& file = skipped[i];
        QString reason;
        switch (file.reason) {
        case SkipReason::HashMismatch:
            reason = translator.get_text(QStringLiteral("skip_hash"));
            break;
        case SkipReason::SizeMismatch:
            reason = translator.get_text(QStringLiteral("skip_size"));
            break;
        case SkipReason::CopyFailed:
            reason = translator.get_text(QStringLiteral("skip_copy"), {{"detail", shown(file.detail)}});
            break;
        }
        lines << shown(file.path) + QStringLiteral(": ") + reason;
    }
    if (skipped.size() > kSkippedFilesListed) {
        // The remainder only: with kSkippedFilesListed + 3 skipped files, this line says 3.
        lines << translator.get_text(QStringLiteral("skip_more"),
                                     {{"count", QString::number(skipped.size() - kSkippedFilesListed)}});
    }
    return translator.get_text(QStringLiteral("files_skipped"),
                               {{"count", QString::number(skipped.size())}, {"files", lines.join(QLatin1Char('\n'))}});
}

// Creates both pages up front, with the choose page current. The language button and logo sit
// outside page_stack, so they stay visible during the move. apply_texts() must come last, since it
// writes to widgets created here.
DirectoryPickerInterface::DirectoryPickerInterface(const QString& icon_path, const QString& installer_dir,
                                                   QWidget* parent)
    : QWidget(parent),
      folder_chooser(system_folder_dialog),
      message_prompt(kit_message_box),
      icon_path(icon_path),
      installer_dir(installer_dir),
      translator(DirectoryPickerTranslator::detect_language()),
      log_timer(new QTimer(this)) {
    setObjectName(QStringLiteral("directory_picker_interface"));
    // Single-shot: the timer runs only after a message arrives, and log_message() starts it again
    // for the next one.
    log_timer->setSingleShot(true);
    log_timer->setInterval(kLogRefreshMs);
    connect(log_timer, &QTimer::timeout, this, [this] { show_pending_log_message(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 10, 40, 40);
    layout->setSpacing(20);

    language_button = new kit::ToolButton(kit::KitIcon::Language, this);
    connect(language_button, &QToolButton::clicked, this, [this] { on_language_toggled(); });
    layout->addWidget(language_button);

    if (!icon_path.isEmpty()) {
        const QPixmap logo = pixmap_from_icon_file(icon_path);
        // A file that gives no pixmap is treated like an empty icon path: no label is made and the
        // page simply has no logo.
        if (!logo.isNull()) {
            logo_label = new QLabel(this);
            logo_label->setFixedSize(96, 96);
            logo_label->setAlignment(Qt::AlignCenter);
            // Scaled with the device pixel ratio so that the logo stays sharp on high-DPI screens
            // while keeping its 96 by 96 logical size.
            logo_label->setPixmap(scale_pixmap_for_high_dpi(logo, QSize(96, 96), devicePixelRatioF()));
            layout->addWidget(logo_label, 0, Qt::AlignHCenter);
        }
    }

    page_stack = new QStackedWidget(this);

    // Page 0: choose.
    auto* pick_page = new QWidget(page_stack);
    auto* pick_layout = new QVBoxLayout(pick_page);
    pick_layout->setContentsMargins(0, 0, 0, 0);
    pick_layout->setSpacing(20);
    title_label = new kit::SubtitleLabel(pick_page);
    title_label->setAlignment(Qt::AlignCenter);
    pick_layout->addWidget(title_label);

    auto* path_row = new QHBoxLayout();
    path_row->setSpacing(10);
    path_edit = new kit::LineEdit(pick_page);
    path_edit->setReadOnly(true);
    // Only shows the chosen path: Tab goes from the language toggle to "浏览" directly.
    path_edit->setFocusPolicy(Qt::NoFocus);
    browse_button = new kit::PrimaryPushButton(kit::KitIcon::FolderAdd, QString(), pick_page);
    connect(browse_button, &QPushButton::clicked, this, [this] { on_browse_clicked(); });
    path_row->addWidget(path_edit);
    path_row->addWidget(browse_button);
    pick_layout->addLayout(path_row);

    auto* confirm_row = new QHBoxLayout();
    confirm_button = new kit::PrimaryPushButton(kit::KitIcon::Accept, QString(), pick_page);
    confirm_button->setMinimumSize(120, 36);
    // Stays disabled until accept_path() has stored a path; clear_selection() disables it again.
    confirm_button->setEnabled(false);
    connect(confirm_button, &QPushButton::clicked, this, [this] { on_confirm_clicked(); });
    confirm_row->addStretch(1);
    confirm_row->addWidget(confirm_button);
    confirm_row->addStretch(1);
    pick_layout->addLayout(confirm_row);
    pick_layout->addStretch(1);
    // Page order matters: this page becomes index 0 and the progress page index 1, the number
    // on_confirm_clicked() switches to.
    page_stack->addWidget(pick_page);

    // Page 1: the move's progress.
    auto* progress_page = new QWidget(page_stack);
    auto* progress_layout = new QVBoxLayout(progress_page);
    progress_layout->setContentsMargins(0, 0, 0, 0);
    progress_layout->setSpacing(0);
    count_label = new kit::BodyLabel(translator.get_text(QStringLiteral("preparing")), progress_page);
    count_label->setAlignment(Qt::AlignCenter);
    progress_layout->addWidget(count_label);
    progress_layout->addSpacing(12);
    bar_stack = new QStackedWidget(progress_page);
    progress_bar = new kit::ProgressBar(bar_stack);
    // A placeholder range that shows an empty bar until the first report brings the real total.
    progress_bar->setRange(0, 1);
    progress_bar->setValue(0);
    busy_bar = new kit::IndeterminateProgressBar(bar_stack, false);
    bar_stack->addWidget(progress_bar);
    bar_stack->addWidget(busy_bar);
    // Fixed to the taller of the two bars, so that swapping them does not shift the labels around
    // them.
    bar_stack->setFixedHeight(qMax(progress_bar->sizeHint().height(), busy_bar->sizeHint().height()));
    progress_layout->addWidget(bar_stack);
    progress_layout->addSpacing(8);
    status_label = new kit::CaptionLabel(progress_page);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label->setWordWrap(false);
    // The label's own text width is ignored, so a long message cannot widen the window;
    // show_pending_log_message() shortens the text to the width the layout grants.
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_label->setMinimumWidth(0);
    progress_layout->addWidget(status_label);
    progress_layout->addStretch(1);
    page_stack->addWidget(progress_page);

    layout->addWidget(page_stack);
    layout->addStretch(1);

    apply_texts();
}

void DirectoryPickerInterface::apply_texts() {
    title_label->setText(translator.get_text(QStringLiteral("title")));
    path_edit->setPlaceholderText(translator.get_text(QStringLiteral("placeholder")));
    browse_button->setText(translator.get_text(QStringLiteral("browse")));
    confirm_button->setText(translator.get_text(QStringLiteral("confirm")));
}

void DirectoryPickerInterface::on_language_toggled() {
    // Any language other than "zh" switches to "zh", so two clicks return to the starting one.
    // Texts fetched later, such as warnings and progress counts, use the new translator without
    // further work.
    translator = DirectoryPickerTranslator(translator.language == QStringLiteral("zh") ? QStringLiteral("en")
                                                                                       : QStringLiteral("zh"));
    apply_texts();
}

// Path, display and button change together here and in accept_path(), so the confirm button is
// enabled only while selected_path holds an accepted path.
void DirectoryPickerInterface::clear_selection() {
    selected_path.clear();
    path_edit->clear();
    confirm_button->setEnabled(false);
}

void DirectoryPickerInterface::accept_path(const QString& path) {
    selected_path = path;
    path_edit->setText(path);
    confirm_button->setEnabled(true);
}

// Inside the switch, "continue" goes back to the folder dialog, while "break" leaves the switch
// and reaches accept_path(). A drive root or bad characters also clear an earlier selection;
// declining a non-empty folder leaves it, so cancelling the next dialog keeps the previous choice.
void DirectoryPickerInterface::on_browse_clicked() {
    const auto t = [this](const char* key, DirectoryPickerTranslator::NamedValues values = {}) {
        return translator.get_text(QString::fromLatin1(key), values);
    };
    // Every rejected choice reopens the dialog; only a cancel ends the loop.
    for (;;) {
        const QString path = folder_chooser(this, t("select_directory"));
        if (path.isEmpty()) {
            return;
        }
        switch (classify_picked_path(path)) {
        case PickedPathKind::DriveRoot:
            message_prompt(this, t("warning"), t("root_directory_warning"), t("i_know"), QString());
            clear_selection();
            continue;
        case PickedPathKind::BadCharacters:
            message_prompt(this, t("warning"), t("path_character_warning"), t("i_know"), QString());
            clear_selection();
            continue;
        case PickedPathKind::NotEmpty:
            if (!message_prompt(this, t("warning"), t("directory_not_empty_warning", {{"path", path}}),
                                t("continue_use"), t("select_other"))) {
                continue;
            }
            break;
        case PickedPathKind::Installed:
        // An earlier install is accepted without a question, just like an empty folder.
        case PickedPathKind::Usable:
            break;
        }
        accept_path(path);
        return;
    }
}

void DirectoryPickerInterface::on_confirm_clicked() {
    // The runner pointer doubles as a started flag, so a second click cannot begin another move.
    // The window is checked now because unpack_done() needs it to deliver the result; without one,
    // the move would end with nobody told.
    if (selected_path.isEmpty() || runner || !dynamic_cast<DirectoryPickerWindow*>(window())) {
        return;
    }
    page_stack->setCurrentIndex(1);
    // Owned by this page: its destructor waits for the thread, so no signal can outlive us.
    runner = new UnpackResourceRunner(installer_dir, selected_path, this);
    // Queued, because the reports come from the worker thread and the slots touch widgets, which
    // Qt allows only on the GUI thread. All four connections are made before start(), so no early
    // report is lost.
    connect(runner, &UnpackResourceRunner::log_message, this, &DirectoryPickerInterface::log_message,
            Qt::QueuedConnection);
    connect(runner, &UnpackResourceRunner::progress_changed, this, &DirectoryPickerInterface::progress_changed,
            Qt::QueuedConnection);
    connect(runner, &UnpackResourceRunner::bytes_changed, this, &DirectoryPickerInterface::bytes_changed,
            Qt::QueuedConnection);
    connect(runner, &UnpackResourceRunner::unpack_done, this, &DirectoryPickerInterface::unpack_done,
            Qt::QueuedConnection);
    runner->start();
}

// False before confirming, and again as soon as the runner either reports itself done or its
// thread has finished.
bool DirectoryPickerInterface::is_moving() const {
    return runner && !runner->isFinished() && !runner->is_done();
}

// Two copies are kept: pending_log_message feeds the status line, last_log_message serves as the
// detail if the move fails.
void DirectoryPickerInterface::log_message(const QString& text) {
    last_log_message = text;
    pending_log_message = text;
    // A running timer is left alone; restarting it on each message would let a steady stream
    // postpone the refresh forever. Messages at 0, 100 and 200 ms give one update at 250 ms,
    // showing the third.
    if (!log_timer->isActive()) {
        log_timer->start();
    }
}

void DirectoryPickerInterface::show_pending_log_message() {
    const int width = status_label->width();
    // Without a width there is nothing to fit the text to, so it is shown whole.
    if (width <= 0) {
        status_label->setText(pending_log_message);
        return;
    }
    // Cut in the middle, so the start of the message and its end, often a file name, both stay
    // readable.
    status_label->setText(QFontMetrics(status_label->font()).elidedText(pending_log_message, Qt::ElideMiddle, width));
}

// Handles the per-file reports. A current of -1 is not a count but the signal for the cleaning
// phase, which has no measurable progress and so gets the busy bar; a later normal report brings
// the measured bar back.
void DirectoryPickerInterface::progress_changed(int current, int total) {
    if (current == -1) {
        bar_stack->setCurrentWidget(busy_bar);
        busy_bar->start();
        count_label->setText(translator.get_text(QStringLiteral("cleaning")));
        status_label->clear();
        return;
    }
    bar_stack->setCurrentWidget(progress_bar);
    files_done = current;
    files_total = total;
    // Files move the bar only until bytes are known: a large file then moves it on its own.
    if (bytes_total <= 0) {
        progress_bar->setRange(0, total);
        progress_bar->setValue(current);
    }
    update_count_label();
}

// Switches the bar from files to bytes with the first positive total. Reports without one are
// dropped, which leaves the file count in charge.
void DirectoryPickerInterface::bytes_changed(qint64 done, qint64 total) {
    if (total <= 0) {
        return;
    }
    bar_stack->setCurrentWidget(progress_bar);
    bytes_total = total;
    // The inner min caps the report at the total and the outer max keeps the highest figure so
    // far. With 600 of 1000 held, a report of 550 stays at 600 and one of 1200 gives 1000.
    bytes_done = std::max(bytes_done, std::min(done, total));  // a late report never moves it back
    progress_bar->setRange(0, static_cast<double>(total));
    progress_bar->setValue(static_cast<double>(bytes_done));
    update_count_label();
}

// Rebuilds the whole text from the stored figures, so file and byte reports may arrive in any
// order. Both sizes are scaled by bytes_total and therefore share a unit.
void DirectoryPickerInterface::update_count_label() {
    const QString current = QString::number(files_done);
    const QString total = QString::number(files_total);
    if (bytes_total <= 0) {
        count_label->setText(translator.get_text(QStringLiteral("copying"), {{"current", current}, {"total", total}}));
        return;
    }
    count_label->setText(translator.get_text(QStringLiteral("copying_bytes"),
                                             {{"current", current},
                                              {"total", total},
                                              {"done", size_text(bytes_done, bytes_total)},
                                              {"size", size_text(bytes_total, bytes_total)}}));
}

// Last step of the move, run on the GUI thread. Success passes selected_path to the picker window,
// failure shows the reason and closes it; either way any notice comes first, while the window is
// still there as its parent.
void DirectoryPickerInterface::unpack_done(bool success) {
    auto* picker = dynamic_cast<DirectoryPickerWindow*>(window());
    if (!picker) {
        return;
    }
    if (success) {
        // The move succeeds without the files it had to leave behind: the user hears which, and why.
        if (runner && !runner->skipped_files().empty()) {
            message_prompt(this, translator.get_text(QStringLiteral("files_skipped_title")),
                           skipped_files_text(translator, runner->skipped_files()),
                           translator.get_text(QStringLiteral("i_know")), QString());
        }
        picker->finish_with(selected_path);
        return;
    }
    // The newest log message stands in for the cause of the failure, taken uncut rather than from
    // the shortened status line; "-" fills the gap when nothing was logged.
    const QString detail = last_log_message.isEmpty() ? QStringLiteral("-") : last_log_message;
    message_prompt(this, translator.get_text(QStringLiteral("unpack_failed_title")),
                   translator.get_text(QStringLiteral("unpack_failed_body"), {{"detail", detail}}),
                   translator.get_text(QStringLiteral("i_know")), QString());
    picker->close();
}

}  // namespace korvane_qt
