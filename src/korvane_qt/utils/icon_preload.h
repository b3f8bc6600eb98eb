#pragma once
// Icon files read ahead on a worker thread. The logo is an .ico holding a large PNG, and
// decoding it costs about as much as building the directory picker's widgets; started as soon
// as the application exists, it is ready by the time the picker and the installer window show
// it. Both windows read the same file, which is then decoded once.

#include <QIcon>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QString>

namespace korvane_qt {

// Starts reading every image of the file on a worker thread (once per path; a second call for
// the same path does nothing). Call it on the GUI thread, after the application was created.
// Does nothing in the MinGW build (see the definition).
void preload_icon_file(const QString& path);

// Every image of the file in the order the reader yields them, as QIcon reads a file; empty
// when the file cannot be read. Waits for a preload of the path that is running; one whose
// worker has not started yet, or a path never preloaded, is read now (and kept for the next
// caller).
QList<QImage> icon_file_images(const QString& path);

// As QPixmap(path): the file's first image.
QPixmap pixmap_from_icon_file(const QString& path);

// As QIcon(path): every image of an .ico file (the best of each size); any other file is
// handed to QIcon as it is.
QIcon icon_from_file(const QString& path);

}  // namespace korvane_qt
