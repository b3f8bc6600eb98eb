#pragma once
// The first window: asks for the install directory and moves the payload into it. It runs
// before the work directory, settings, logger and catalogues exist and uses none of them.

#include <QString>

#include "korvane_qt/windows/zuva_window.h"

class QEventLoop;

namespace korvane_qt {

class DirectoryPickerInterface;

class DirectoryPickerWindow : public ZuvaWindow {
public:
    // Builds and shows the window (application-modal, 600 × 240 at (100, 100)).
    explicit DirectoryPickerWindow(QWidget* parent = nullptr, const QString& icon_path = QString(),
                                   const QString& installer_dir = QString());
    ~DirectoryPickerWindow() override;

    // Runs a local event loop until the window has closed (or, with keep_open_after_success,
    // until the move has succeeded); true when a directory resulted.
    bool exec();

    // With it set, a successful move ends exec() but leaves the window on screen, for start-up
    // to close once the installer window is up: hiding a modal window waits for the display
    // server, and the installer window's first frame need not wait for that. A failed move and
    // a close by the user close the window as always.
    void keep_open_after_success(bool keep) { keep_open_after_success_ = keep; }

    // The move into `directory` has succeeded: it becomes selected_directory, and the window
    // closes (or only ends exec(), see keep_open_after_success).
    void finish_with(const QString& directory);

    const QString installer_dir;
    const QString icon_path;
    // Non-empty only after a successful move.
    QString selected_directory;
    DirectoryPickerInterface* picker_interface = nullptr;

protected:
    // While the move runs the close is refused: the move cannot be cancelled, and the
    // program must not go on (or end) while the worker thread still writes files. The
    // window closes by itself when the move ends.
    void closeEvent(QCloseEvent* event) override;

private:
    void wait_for_runner();

    QEventLoop* loop_ = nullptr;
    bool keep_open_after_success_ = false;
    bool finished_ = false;
};

}  // namespace korvane_qt
