#include "korvane_qt/utils/icon_preload.h"

#include <QFileInfo>
#include <QHash>
#include <QImageReader>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

// One file's read: done by the worker, or by the first caller that needs the images before the
// worker got to run (on a busy machine the worker may not be scheduled in time, and waiting
// for it would make the start-up slower than reading at once).
struct Preload {
    std::mutex mutex;
    std::condition_variable finished;
    bool claimed = false;
    bool done = false;
    QList<QImage> images;

    void run_unless_claimed(const QString& path) {
        {
            std::lock_guard lock(mutex);
            if (claimed) {
                return;
            }
            claimed = true;
        }
        QList<QImage> read = read_all_images(path);
        {
            std::lock_guard lock(mutex);
            images = std::move(read);
            done = true;
        }
        finished.notify_all();
    }

    QList<QImage> result(const QString& path) {
        run_unless_claimed(path);
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return done; });
        return images;
    }
};

struct Preloads {
    std::mutex mutex;
    QHash<QString, std::shared_ptr<Preload>> files;
};

Preloads& preloads() {
    // Never destroyed: a worker may still hold its entry when static destruction begins.
    static auto* instance = new Preloads;
    return *instance;
}

// The entry of the path; created = true when this call made it.
std::shared_ptr<Preload> entry_of(const QString& key, bool* created = nullptr) {
    auto& all = preloads();
    std::lock_guard lock(all.mutex);
    auto& entry = all.files[key];
    if (created) {
        *created = !entry;
    }
    if (!entry) {
        entry = std::make_shared<Preload>();
    }
    return entry;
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
#ifdef __MINGW32__
    // Not on a worker in the MinGW build: a thread that has read an image there crashes as it
    // ends, in Qt Core's clean-up of the thread's regular-expression JIT stack (a thread_local
    // whose destructor finds its pointer already destroyed). The first caller reads the file.
    return;
#endif
    if (path.isEmpty()) {
        return;
    }
    const QString key = key_of(path);
    bool created = false;
    std::shared_ptr<Preload> entry = entry_of(key, &created);
    if (created) {
        std::thread([entry, key] { entry->run_unless_claimed(key); }).detach();
    }
}

QList<QImage> icon_file_images(const QString& path) {
    if (path.isEmpty()) {
        return {};
    }
    const QString key = key_of(path);
    return entry_of(key)->result(key);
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
