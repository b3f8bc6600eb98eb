// Icon files read ahead: what the windows get must be what QPixmap(path) and QIcon(path) give.

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>

#include "korvane_qt/utils/icon_preload.h"

using namespace korvane_qt;

namespace {

const QString kLogo = QStringLiteral(KR_SOURCE_ROOT "/resources/assets/ui/logo.ico");

QImage rgba(const QPixmap& pixmap) {
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void expect_same_icon(const QIcon& got, const QIcon& want) {
    ASSERT_EQ(got.isNull(), want.isNull());
    ASSERT_EQ(got.availableSizes(), want.availableSizes());
    // every stored size, and sizes in between that the icon scales from the nearest one
    QList<QSize> sizes = want.availableSizes();
    sizes << QSize(18, 18) << QSize(96, 96) << QSize(144, 144);
    for (const QSize& size : sizes) {
        SCOPED_TRACE(size.width());
        EXPECT_EQ(rgba(got.pixmap(size)), rgba(want.pixmap(size)));
    }
}

}  // namespace

TEST(IconPreloadTest, GivesWhatQtReadsFromTheFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString png = dir.filePath(QStringLiteral("mark.png"));
    QImage mark(20, 12, QImage::Format_ARGB32);
    mark.fill(QColor(10, 120, 200, 180));
    ASSERT_TRUE(mark.save(png));

    // preloaded and read on a worker, read on first use, another format, no file
    preload_icon_file(kLogo);
    const QString cases[] = {kLogo, png, dir.filePath(QStringLiteral("missing.ico"))};
    for (const QString& path : cases) {
        SCOPED_TRACE(path.toStdString());
        const QPixmap first = pixmap_from_icon_file(path);
        const QPixmap want_first(path);
        ASSERT_EQ(first.isNull(), want_first.isNull());
        if (!want_first.isNull()) {
            EXPECT_EQ(first.size(), want_first.size());
            EXPECT_EQ(rgba(first), rgba(want_first));
        }
        expect_same_icon(icon_from_file(path), QIcon(path));
    }
    EXPECT_EQ(icon_file_images(kLogo).size(), 5);  // the logo's five sizes, largest first
    EXPECT_EQ(icon_file_images(kLogo).first().size(), QSize(256, 256));
    EXPECT_TRUE(icon_file_images(QString()).isEmpty());
}
