// High-DPI scaling and drop shadows.

#include <gtest/gtest.h>

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "korvane_qt/utils/image_utils.h"
#include "korvane_qt/utils/widget_utils.h"

using namespace korvane_qt;

TEST(ImageUtilsTest, NullSourcesGiveNullResults) {
    EXPECT_TRUE(scale_pixmap_for_high_dpi(QPixmap(), QSize(160, 160), 1.5).isNull());
    EXPECT_TRUE(scale_image_for_high_dpi(QImage(), QSize(160, 160), 1.5).isNull());
}

// The target is a logical size: it is multiplied by the ratio to get the pixel box, and the aspect
// mode then fits the source into that box. Pixmaps and images must agree.
TEST(ImageUtilsTest, ScalesToPhysicalSizeAndPaintsAtTheLogicalSize) {
    struct Row {
        QSize source;
        QSize target;
        qreal ratio;
        Qt::AspectRatioMode mode;
        QSize physical;
    };
    // In the first row 160 x 1.5 gives 240 pixels. A 64 x 32 source in a 320 x 320 box becomes 320
    // x 160 when the ratio is kept. Expanding covers a 125 x 125 box, so the height reaches 125
    // and the width 250.
    const Row rows[] = {
        {{32, 32}, {160, 160}, 1.5, Qt::KeepAspectRatio, {240, 240}},
        {{32, 32}, {96, 96}, 1.0, Qt::KeepAspectRatio, {96, 96}},
        {{64, 32}, {160, 160}, 2.0, Qt::KeepAspectRatio, {320, 160}},
        {{64, 32}, {160, 160}, 2.0, Qt::IgnoreAspectRatio, {320, 320}},
        {{64, 32}, {100, 100}, 1.25, Qt::KeepAspectRatioByExpanding, {250, 125}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.physical.width());
        QPixmap pixmap(row.source);
        pixmap.fill(Qt::blue);
        const QPixmap scaled = scale_pixmap_for_high_dpi(pixmap, row.target, row.ratio, row.mode);
        EXPECT_EQ(scaled.size(), row.physical);
        EXPECT_DOUBLE_EQ(scaled.devicePixelRatio(), row.ratio);
        // Dividing the pixels by the ratio gives the painted size, for example 240 / 1.5 = 160.
        EXPECT_EQ(scaled.deviceIndependentSize(), QSizeF(row.physical) / row.ratio);

        QImage image(row.source, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        const QImage scaled_image = scale_image_for_high_dpi(image, row.target, row.ratio, row.mode);
        EXPECT_EQ(scaled_image.size(), row.physical);
        EXPECT_DOUBLE_EQ(scaled_image.devicePixelRatio(), row.ratio);
    }
    // the example of a square icon: paints as 160 × 160
    QPixmap icon(32, 32);
    icon.fill(Qt::red);
    EXPECT_EQ(scale_pixmap_for_high_dpi(icon, QSize(160, 160), 1.5).deviceIndependentSize(), QSizeF(160, 160));
}

TEST(WidgetUtilsTest, ApplyShadowReplacesAnyEffect) {
    QWidget widget;
    // QPointer turns null when its object is deleted, which lets the test see that the old effect
    // was destroyed and not merely detached.
    QPointer<QGraphicsOpacityEffect> old = new QGraphicsOpacityEffect();
    widget.setGraphicsEffect(old);
    apply_shadow(&widget);
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(widget.graphicsEffect());
    ASSERT_NE(shadow, nullptr);
    EXPECT_TRUE(old.isNull());
    // The values that apply when only the widget is passed: blur 5, no offset, opaque black.
    EXPECT_EQ(shadow->blurRadius(), 5);
    EXPECT_EQ(shadow->offset(), QPointF(0, 0));
    EXPECT_EQ(shadow->color(), QColor(0, 0, 0, 255));
    apply_shadow(&widget, 12, 2, 3, 80);
    // Fetched again because installing a graphics effect deletes the previous one, so the earlier
    // pointer may no longer be valid.
    shadow = qobject_cast<QGraphicsDropShadowEffect*>(widget.graphicsEffect());
    EXPECT_EQ(shadow->blurRadius(), 12);
    EXPECT_EQ(shadow->offset(), QPointF(2, 3));
    EXPECT_EQ(shadow->color(), QColor(0, 0, 0, 80));
}
