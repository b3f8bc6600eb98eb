// kr_rasterise_icons: draws the kit's SVG icons into PNG masks for the Windows program,
// which carries no SVG renderer.
//
//   kr_rasterise_icons OUT_DIR SIZES SVG...
//
// SIZES is a comma-separated list of edge lengths in pixels. Each SVG is drawn at each size
// with its currentColor as opaque white, the way the kit draws it on Linux (the whole
// square, antialiased), into OUT_DIR/<name>_<size>.png; the kit tints the mask at paint
// time. A drawing without currentColor is drawn as it is, at its own size, into
// OUT_DIR/<name>.png. OUT_DIR/kit_icons.qrc lists them under the prefix /korvane_qt/kit/icons_png.
// Exit status 1 when a drawing cannot be read or a file cannot be written.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: kr_rasterise_icons OUT_DIR SIZES SVG...\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "kr_rasterise_icons: cannot create %s\n", argv[1]);
        return 1;
    }
    QList<int> sizes;
    for (const QString& s : QString::fromLatin1(argv[2]).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = s.toInt(&ok);
        if (!ok || n <= 0 || n > 1024) {
            std::fprintf(stderr, "kr_rasterise_icons: bad size %s\n", qPrintable(s));
            return 2;
        }
        sizes << n;
    }
    QString qrc;
    QTextStream q(&qrc);
    q << "<RCC>\n  <qresource prefix=\"/korvane_qt/kit/icons_png\">\n";
    for (int i = 3; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "kr_rasterise_icons: cannot read %s\n", argv[i]);
            return 1;
        }
        QByteArray svg = file.readAll();
        const bool tinted = svg.contains("currentColor");
        svg.replace("currentColor", "#ffffff");
        QSvgRenderer renderer(svg);
        if (!renderer.isValid()) {
            std::fprintf(stderr, "kr_rasterise_icons: %s is not a drawing\n", argv[i]);
            return 1;
        }
        const QString name = QFileInfo(path).completeBaseName();
        // A drawing with colours of its own (the check marks of the style sheets) is kept
        // as drawn, at its own size, as <name>.png.
        const QList<int> edges = tinted ? sizes : QList<int>{renderer.defaultSize().width()};
        for (int size : edges) {
            QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            renderer.render(&p, QRectF(0, 0, size, size));
            p.end();
            const QString file_name =
                tinted ? QStringLiteral("%1_%2.png").arg(name).arg(size) : QStringLiteral("%1.png").arg(name);
            if (!image.save(out.filePath(file_name), "PNG")) {
                std::fprintf(stderr, "kr_rasterise_icons: cannot write %s\n", qPrintable(out.filePath(file_name)));
                return 1;
            }
            q << "    <file>" << file_name << "</file>\n";
        }
    }
    q << "  </qresource>\n</RCC>\n";
    QFile index(out.filePath(QStringLiteral("kit_icons.qrc")));
    if (!index.open(QIODevice::WriteOnly | QIODevice::Truncate) || index.write(qrc.toUtf8()) < 0) {
        std::fprintf(stderr, "kr_rasterise_icons: cannot write the resource list\n");
        return 1;
    }
    return 0;
}
