#include "korvane_qt/utils/icon_preload.h"

#include <QFileInfo>
#include <QHash>
#include <QImageReader>

#include <algorithm>
#include <future>
#include <mutex>

namespace korvane_qt {

namespace {

// The icon file's images the way QIcon reads them: one after the other until the reader has
// no further image. A file that is missing or of no known format gives none.
QList<QImage> read_all_images(const QString& path) {
    QList<QImage> images;
    QImageReader reader(path);
    if (reader.format().isEmpty()) {
        return images;
    }
    for (;;) {
        const QImage image = reader.read();
        if (image.isNull()) {
            break;
        }
        images.append(image);
        if (!reader.jumpToNextImage()) {
            break;
        }
    }
    return images;
}

struct Preloads {
    std::mutex mutex;
    QHash<QString, std::shared_future<QList<QImage>>> files;
};

Preloads& preloads() {
    // Never destroyed: a preload nobody waited for must not be joined during static
    // destruction, after the application (and its image plugins) are gone.
    static auto* instance = new Preloads;
    return *instance;
}

QString key_of(const QString& path) {
    return QFileInfo(path).absoluteFilePath();
}

bool is_ico(const QString& path) {
    return path.endsWith(QLatin1String(".ico"), Qt::CaseInsensitive);
}

// The colour depth the .ico entry had before decoding (an entry without the note is a PNG).
int original_ico_depth(const QImage& image) {
    const QString depth = image.text(QStringLiteral("_q_icoOrigDepth"));
    return depth.isEmpty() ? 32 : depth.toInt();
}

}  // namespace

void preload_icon_file(const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    const QString key = key_of(path);
    auto& all = preloads();
    std::lock_guard lock(all.mutex);
    if (all.files.contains(key)) {
        return;
    }
    all.files.insert(key, std::async(std::launch::async, [key] { return read_all_images(key); }).share());
}

QList<QImage> icon_file_images(const QString& path) {
    if (path.isEmpty()) {
        return {};
    }
    const QString key = key_of(path);
    auto& all = preloads();
    std::shared_future<QList<QImage>> images;
    {
        std::lock_guard lock(all.mutex);
        auto it = all.files.constFind(key);
        if (it == all.files.constEnd()) {
            std::promise<QList<QImage>> read_now;
            read_now.set_value(read_all_images(key));
            it = all.files.insert(key, read_now.get_future().share());
        }
        images = *it;
    }
    return images.get();
}

QPixmap pixmap_from_icon_file(const QString& path) {
    const QList<QImage> images = icon_file_images(path);
    return images.isEmpty() ? QPixmap() : QPixmap::fromImage(images.first());
}

QIcon icon_from_file(const QString& path) {
    const QList<QImage> images = path.isEmpty() || !is_ico(path) ? QList<QImage>() : icon_file_images(path);
    if (images.isEmpty()) {
        return QIcon(path);  // what Qt makes of another format, or of a file it cannot read
    }
    // One image per size, the one of the highest original depth (an .ico may carry an old
    // low-colour copy of a size).
    QList<QImage> best;
    for (const QImage& image : images) {
        auto same_size = std::find_if(best.begin(), best.end(),
                                      [&image](const QImage& kept) { return kept.size() == image.size(); });
        if (same_size == best.end()) {
            best.append(image);
        } else if (original_ico_depth(image) > original_ico_depth(*same_size)) {
            *same_size = image;
        }
    }
    QIcon icon;
    for (const QImage& image : best) {
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

}  // namespace korvane_qt
