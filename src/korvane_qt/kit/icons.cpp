/*
 * Makes QIcons that hold no finished picture, only a drawing's identity and the rules for its
 * colour. When Qt paints one or asks for a pixmap, the engine settles the colour, looks in the
 * pixmap cache and, on a miss, renders from the SVG source or, in a build without an SVG renderer,
 * from a prepared mask. As the colour is part of the cache key, a theme change needs no clearing:
 * the next paint simply asks under another key. One table links each enum value to its resource
 * name.
 */
#include "korvane_qt/kit/icons.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#ifdef KR_KIT_ICONS_RASTERISED
#include <QImage>

#include <algorithm>
#include <iterator>
#else
#include <QSvgRenderer>
#endif

// Registered at most once; Q_INIT_RESOURCE must be used outside any namespace.
static void kr_init_korvane_qt_resources() {
    // A local static is initialised on the first call only, which makes later calls free of
    // effect.
    static const bool done = [] {
        Q_INIT_RESOURCE(korvane_qt);
        return true;
    }();
    (void)done;
}

namespace korvane_qt::kit {

namespace {

struct IconInfo {
    KitIcon icon;
    const char* name;
};

// all_icons() returns this order, so the rows follow the enum. A new enum value needs a row here,
// or icon_name() gives an empty name and no drawing is found.
constexpr IconInfo kIcons[] = {
    {KitIcon::Download, "download"},
    {KitIcon::Sync, "sync"},
    {KitIcon::Folder, "folder"},
    {KitIcon::FolderAdd, "folder_add"},
    {KitIcon::Accept, "accept"},
    {KitIcon::Language, "language"},
    {KitIcon::Globe, "globe"},
    {KitIcon::Code, "code"},
    {KitIcon::CloudDownload, "cloud_download"},
    {KitIcon::Application, "application"},
    {KitIcon::Cloud, "cloud"},
    {KitIcon::Wifi, "wifi"},
    {KitIcon::Home, "home"},
    {KitIcon::GitHub, "github"},
    {KitIcon::Dictionary, "dictionary"},
    {KitIcon::Chat, "chat"},
    {KitIcon::Info, "info"},
    {KitIcon::Hide, "hide"},
    {KitIcon::View, "view"},
    {KitIcon::Close, "close"},
    {KitIcon::ChevronDown, "chevron_down"},
    {KitIcon::Copy, "copy"},
    {KitIcon::Link, "link"},
    {KitIcon::Brightness, "brightness"},
    {KitIcon::Setting, "setting"},
};

#ifndef KR_KIT_ICONS_RASTERISED
// The reference points into the hash and may not survive a later insert, so callers copy the data
// at once. There is no lock; calls must come from one thread.
const QByteArray& svg_source(KitIcon which) {
    static QHash<int, QByteArray> sources;
    auto it = sources.find(static_cast<int>(which));
    if (it == sources.end()) {
        ensure_kit_resources();
        QFile file(icon_path(which));
        QByteArray data;
        if (file.open(QIODevice::ReadOnly)) {
            data = file.readAll();
        }
        // A file that could not be opened is stored as empty data, and so is not tried again.
        it = sources.insert(static_cast<int>(which), data);
    }
    return *it;
}
#endif

#ifdef KR_KIT_ICONS_RASTERISED
// A build without an SVG renderer carries each drawing as white masks at these edge lengths
// (windows/CMakeLists.txt makes them from the same SVG files at build time); the mask
// nearest above the size asked for is scaled to it and filled with the colour.
constexpr int kMaskSizes[] = {12, 16, 20, 24, 32, 40, 48, 64, 96, 128, 256};

QImage tinted_mask(KitIcon which, const QSize& size, const QColor& colour) {
    const int edge = std::max(size.width(), size.height());
    // Used when no size is large enough: an edge of 300 scales the 256 mask up, while 18 takes the
    // 20 mask. The table must stay in ascending order for the search to work.
    int chosen = kMaskSizes[std::size(kMaskSizes) - 1];
    for (int s : kMaskSizes) {
        if (s >= edge) {
            chosen = s;
            break;
        }
    }
    QImage mask(QStringLiteral(":/korvane_qt/kit/icons_png/%1_%2.png").arg(icon_name(which)).arg(chosen));
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents. The cleared image is also the result when the mask
    // cannot be loaded.
    out.fill(Qt::transparent);
    if (mask.isNull()) {
        return out;
    }
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(QPoint(0, 0), size), mask);
    // SourceIn keeps the mask's coverage and replaces its colour. The alpha values multiply, so a
    // faded colour needs no further step.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), colour);
    return out;
}
#endif

// Draws the SVG with "currentColor" replaced by the colour chosen at paint time.
class TintedSvgEngine : public QIconEngine {
public:
    TintedSvgEngine(KitIcon which, QColor tint, Theme theme, QColor disabled = QColor())
        : which_(which), tint_(tint), theme_(theme), disabled_(disabled) {}

    // QIcon clones the engine when a shared icon is modified, so every field must be passed on.
    QIconEngine* clone() const override { return new TintedSvgEngine(which_, tint_, theme_, disabled_); }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // Renders in device pixels, 24 x 24 for a 16 x 16 rect at 1.5x. Tagging the result with
        // the ratio makes it draw one to one instead of being scaled.
        QPixmap pm = render(rect.size() * ratio, mode);
        pm.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, pm);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override { return render(size, mode); }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    QString key() const override { return QStringLiteral("korvane_kit_svg"); }

private:
    QColor colour(QIcon::Mode mode) const {
        // An explicit disabled colour is used unchanged and bypasses the fading below.
        if (mode == QIcon::Disabled && disabled_.isValid()) {
            return disabled_;
        }
        QColor c = tint_;
        if (!c.isValid()) {
            // Auto is resolved at each request, which is how an existing icon follows the theme.
            const bool dark = theme_ == Theme::Auto ? is_dark_theme() : theme_ == Theme::Dark;
            c = icon_color(dark);
        }
        if (mode == QIcon::Disabled) {
            // Scales the alpha already there: an opaque colour ends at 0.36, a half-transparent
            // one at 0.18.
            c.setAlphaF(c.alphaF() * 0.36);
        }
        return c;
    }

    QPixmap render(const QSize& size, QIcon::Mode mode) const {
        if (size.isEmpty()) {
            return {};
        }
        const QColor c = colour(mode);
        // Mode and theme are left out because the colour already reflects them. The alpha must be
        // in the key, or normal and disabled icons would share an entry.
        const QString cache_key = QStringLiteral("kr_icon_%1_%2_%3x%4")
                                      .arg(static_cast<int>(which_))
                                      .arg(c.name(QColor::HexArgb))
                                      .arg(size.width())
                                      .arg(size.height());
        QPixmap pm;
        if (QPixmapCache::find(cache_key, &pm)) {
            return pm;
        }
#ifdef KR_KIT_ICONS_RASTERISED
        pm = QPixmap::fromImage(tinted_mask(which_, size, c));
#else
        QByteArray svg = svg_source(which_);
        // Works on a copy, so the stored source keeps its placeholder. The alpha is dropped here
        // and applied as opacity on the root element below.
        svg.replace("currentColor", c.name(QColor::HexRgb).toLatin1());
        if (c.alpha() < 255) {
            // Relies on the root tag being written as "<svg" followed by a space. An alpha of 0.36
            // becomes opacity="0.360".
            svg.replace("<svg ", QByteArray("<svg opacity=\"") + QByteArray::number(c.alphaF(), 'f', 3) + "\" ");
        }
        pm = QPixmap(size);
        pm.fill(Qt::transparent);
        QSvgRenderer renderer(svg);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
        // Painting must end before the pixmap is put in the cache and returned.
        p.end();
#endif
        QPixmapCache::insert(cache_key, pm);
        return pm;
    }

    KitIcon which_;
    QColor tint_;
    Theme theme_;
    QColor disabled_;
};

}  // namespace

const std::vector<KitIcon>& all_icons() {
    static const std::vector<KitIcon> list = [] {
        std::vector<KitIcon> v;
        for (const auto& info : kIcons) {
            v.push_back(info.icon);
        }
        return v;
    }();
    return list;
}

QString icon_name(KitIcon which) {
    for (const auto& info : kIcons) {
        if (info.icon == which) {
            return QString::fromLatin1(info.name);
        }
    }
    // A value without a row yields a null string.
    return {};
}

QString icon_path(KitIcon which) {
    return QStringLiteral(":/korvane_qt/kit/icons/%1.svg").arg(icon_name(which));
}

// Gives code inside the namespace a way to the registration, which has to stand outside it.
void ensure_kit_resources() {
    kr_init_korvane_qt_resources();
}

QColor icon_color(bool dark) {
    return dark ? QColor(255, 255, 255) : QColor(32, 32, 32);
}

QIcon icon(KitIcon which, const QColor& tint) {
    // QIcon takes ownership of the engine, here and in the two functions below.
    return QIcon(new TintedSvgEngine(which, tint, Theme::Auto));
}

QIcon icon_for_theme(KitIcon which, Theme theme) {
    return QIcon(new TintedSvgEngine(which, QColor(), theme));
}

QIcon icon_with_colors(KitIcon which, const QColor& normal, const QColor& disabled) {
    return QIcon(new TintedSvgEngine(which, normal, Theme::Auto, disabled));
}

}  // namespace korvane_qt::kit
