#pragma once
// Scroll area with animated (smooth) wheel scrolling that can be switched off per orientation.

#include <QScrollArea>

class QVariantAnimation;

namespace korvane_qt::kit {

enum class SmoothMode { NoSmooth, Smooth };

class ScrollArea : public QScrollArea {
public:
    explicit ScrollArea(QWidget* parent = nullptr);
    using QAbstractScrollArea::setViewportMargins;
    using QAbstractScrollArea::viewportMargins;

    void setSmoothMode(SmoothMode mode, Qt::Orientation orientation);
    SmoothMode smoothMode(Qt::Orientation orientation) const;
    // Transparent background and borderless; the kit's thin scroll bars either way.
    void enableTransparentBackground();
    // Duration of one animated step in milliseconds.
    void setScrollAnimation(Qt::Orientation orientation, int duration_ms);

protected:
    // For subclasses that set a sheet of their own on the area (the scroll bars keep the kit's).
    struct OwnSheet {};
    ScrollArea(OwnSheet, QWidget* parent);
    void wheelEvent(QWheelEvent* event) override;

private:
    struct Smooth {
        SmoothMode mode = SmoothMode::Smooth;
        int duration = 260;
        int target = 0;
        QVariantAnimation* animation = nullptr;
    };
    Smooth& smooth(Qt::Orientation orientation);
    const Smooth& smooth(Qt::Orientation orientation) const;
    void scroll_smoothly(Qt::Orientation orientation, int delta);

    Smooth vertical_;
    Smooth horizontal_;
};

}  // namespace korvane_qt::kit
