// The caption buttons' glyphs are drawn on whole device pixels at the usual scales, so they
// look crisp: no line is smeared over two half-strength pixels.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <string>

#include "korvane_qt/kit/frameless_window.h"
#include "korvane_qt/kit/theme.h"

namespace kit = korvane_qt::kit;
using Kind = kit::TitleBarButton::Kind;

namespace {

// Ink of a pixel drawn black on white: 0 (white) .. 255 (black).
int ink(const QImage& image, int x, int y) {
    return 255 - qGray(image.pixel(x, y));
}

QImage render_at(kit::TitleBarButton& button, qreal scale) {
    QImage image(QSize(qRound(button.width() * scale), qRound(button.height() * scale)), QImage::Format_RGB32);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::white);
    QPainter painter(&image);
    button.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);  // on white, not the palette
    painter.end();
    return image;
}

}  // namespace

TEST(CaptionGlyphTest, LinesAreCrispAtEveryScale) {
    kit::set_theme(kit::Theme::Light);
    struct Case {
        Kind kind;
        bool maximised;
        const char* name;
    };
    const Case cases[] = {{Kind::Minimize, false, "minimise"},
                          {Kind::Maximize, false, "maximise"},
                          {Kind::Maximize, true, "restore"},
                          {Kind::Close, false, "close"}};
    for (const qreal scale : {1.0, 1.5, 2.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(scale));
            kit::TitleBarButton button(c.kind);
            button.setNormalColor(Qt::black);
            button.setMaxState(c.maximised);
            const QImage image = render_at(button, scale);
            int inked = 0;
            int partial = 0;
            int inked_rows = 0;
            int rows_without_full_pixel = 0;
            for (int y = 0; y < image.height(); ++y) {
                int row_max = 0;
                for (int x = 0; x < image.width(); ++x) {
                    const int v = ink(image, x, y);
                    row_max = std::max(row_max, v);
                    inked += v > 12;
                    partial += v > 12 && v < 243;
                }
                if (row_max > 12) {
                    ++inked_rows;
                    rows_without_full_pixel += row_max < 220;
                }
            }
            ASSERT_GT(inked, 0) << "no glyph drawn";
            if (c.kind == Kind::Close) {
                // antialiased diagonals, but each row has a pixel at (nearly) full strength,
                // the tips of the strokes (top and bottom row) apart
                EXPECT_LE(rows_without_full_pixel, 2) << inked_rows << " rows";
            } else {
                // horizontal and vertical lines: only full pixels
                EXPECT_EQ(partial, 0) << inked << " inked pixels";
            }
            // one device pixel per whole scale step for the minimise line
            if (c.kind == Kind::Minimize) {
                EXPECT_EQ(inked_rows, std::max(1, qRound(scale)));
            }
        }
    }
}
