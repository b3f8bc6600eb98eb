#pragma once
// The kit's icon set: SVG drawings carried as resources, tinted by theme at paint time.

#include <QColor>
#include <QIcon>
#include <QString>

#include <vector>

#include "korvane_qt/kit/theme.h"

namespace korvane_qt::kit {

enum class KitIcon {
    Download,
    Sync,
    Folder,
    FolderAdd,
    Accept,
    Language,
    Globe,
    Code,
    CloudDownload,
    Application,
    Cloud,
    Wifi,
    Home,
    GitHub,
    Dictionary,
    Chat,
    Info,
    Hide,
    View,
    Close,
    ChevronDown,
    Copy,
    Link,
    Brightness,
    Setting,
};

// Every member, in declaration order.
const std::vector<KitIcon>& all_icons();

// File name without extension, e.g. "folder_add".
QString icon_name(KitIcon icon);
// Resource path of the drawing.
QString icon_path(KitIcon icon);
// Makes sure the kit's resources are registered (idempotent).
void ensure_kit_resources();

// An icon that follows the theme (dark glyph on light, light glyph on dark) when
// tint is invalid, and is drawn in tint otherwise.
QIcon icon(KitIcon icon, const QColor& tint = QColor());
// An icon drawn for a fixed theme.
QIcon icon_for_theme(KitIcon icon, Theme theme);
// An icon drawn in `normal`, and in `disabled` (used as it is, not faded) while its widget is
// disabled: for glyphs on a surface whose disabled look is not the theme's usual one.
QIcon icon_with_colors(KitIcon icon, const QColor& normal, const QColor& disabled);

// Glyph colour of untinted icons for the effective theme.
QColor icon_color(bool dark);

}  // namespace korvane_qt::kit
