#pragma once
// Scaling of pixmaps and images for high-DPI screens.

#include <QImage>
#include <QPixmap>
#include <QSize>

namespace korvane_qt {

// Scales to target_size × pixel_ratio physical pixels (smooth transformation) and sets the
// result's device pixel ratio, so that it paints at target_size. A null source gives a null result.
QPixmap scale_pixmap_for_high_dpi(const QPixmap& pixmap, const QSize& target_size, qreal pixel_ratio,
                                  Qt::AspectRatioMode aspect_mode = Qt::KeepAspectRatio);
QImage scale_image_for_high_dpi(const QImage& image, const QSize& target_size, qreal pixel_ratio,
                                Qt::AspectRatioMode aspect_mode = Qt::KeepAspectRatio);

}  // namespace korvane_qt
