/*
 * Scales pixmaps and images to a screen's physical pixels through one template, so that both treat
 * null sources and rounding alike.
 */
#include "korvane_qt/utils/image_utils.h"

namespace korvane_qt {

namespace {

template <typename T>
T scale_for_high_dpi(const T& source, const QSize& target_size, qreal pixel_ratio, Qt::AspectRatioMode aspect_mode) {
    if (source.isNull()) {
        return T();
    }
    // 160 x 160 at a ratio of 1.5 gives 240 x 240 physical pixels.
    const QSize physical(qRound(target_size.width() * pixel_ratio), qRound(target_size.height() * pixel_ratio));
    T scaled = source.scaled(physical, aspect_mode, Qt::SmoothTransformation);
    // Without the ratio the result would paint at its physical size, 240 wide instead of 160.
    scaled.setDevicePixelRatio(pixel_ratio);
    return scaled;
}

}  // namespace

QPixmap scale_pixmap_for_high_dpi(const QPixmap& pixmap, const QSize& target_size, qreal pixel_ratio,
                                  Qt::AspectRatioMode aspect_mode) {
    return scale_for_high_dpi(pixmap, target_size, pixel_ratio, aspect_mode);
}

QImage scale_image_for_high_dpi(const QImage& image, const QSize& target_size, qreal pixel_ratio,
                                Qt::AspectRatioMode aspect_mode) {
    return scale_for_high_dpi(image, target_size, pixel_ratio, aspect_mode);
}

}  // namespace korvane_qt
