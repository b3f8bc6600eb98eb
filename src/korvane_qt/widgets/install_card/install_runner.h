#pragma once
// The worker threads of an install card. InstallRunner runs the card's install method,
// DisplayChecker its display check; both report to the GUI thread through queued
// signals and touch no widget.

#include <QColor>
#include <QIcon>
#include <QMetaType>
#include <QThread>

#include <functional>
#include <optional>

#include "korvane/base/operation/install_steps.h"
#include "korvane_qt/widgets/install_card/install_display_checks.h"

Q_DECLARE_METATYPE(korvane_qt::DisplayColour)

namespace korvane_qt {

using korvane::operation::InstallMethod;
using korvane::operation::InstallResult;

class InstallRunner : public QThread {
    Q_OBJECT
public:
    explicit InstallRunner(InstallMethod method, QObject* parent = nullptr);

    // Emits progress_changed; called by the install method on the runner's thread.
    void progress_callback(double progress, const std::string& message);

signals:
    void progress_changed(float progress, const QString& message);
    // The install method's result (not QThread's own argument-less finished()).
    void finished(bool success, const QString& message);

protected:
    void run() override;

private:
    InstallMethod method_;
};

// Takes nothing; gives the card's state, or nothing to leave the display unchanged.
using DisplayCheck = std::function<std::optional<DisplayState>()>;

class DisplayChecker : public QThread {
    Q_OBJECT
public:
    explicit DisplayChecker(DisplayCheck check, QObject* parent = nullptr);

signals:
    // Only when the check gave a state.
    void finished(korvane_qt::DisplayColour colour, const QString& message);

protected:
    void run() override;

private:
    DisplayCheck check_;
};

// The colour of a state: the theme's default blue, gold, red.
QColor display_colour(DisplayColour colour);
// The kit's information icon in that colour; made on the GUI thread.
QIcon display_icon(DisplayColour colour);

}  // namespace korvane_qt
