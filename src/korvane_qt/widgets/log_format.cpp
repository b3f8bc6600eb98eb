/*
 * Colours log lines for an HTML view: each line is escaped, keywords are wrapped in error spans,
 * then bracketed groups in normal spans. The order matters, since escaping later would destroy the
 * spans and the bracket step looks for them.
 */
#include "korvane_qt/widgets/log_format.h"

#include <QRegularExpression>

namespace korvane_qt {

QString format_log_line(const QString& line, const QString& normal_colour, const QString& error_colour) {
    QString text = line.toHtmlEscaped();
    const QString error_open = QStringLiteral("<span style=\"color: %1; font-weight: bold;\">").arg(error_colour);
    // Matches need not be whole words: RuntimeError becomes Runtime followed by a bold Error.
    for (const QString& keyword : LOG_ERROR_KEYWORDS) {
        if (text.contains(keyword)) {
            text.replace(keyword, error_open + keyword + QStringLiteral("</span>"));
        }
    }
    if (line.contains(u'[') && line.contains(u']')) {
        static const QRegularExpression group(QStringLiteral("\\[([^\\]]+)\\]"));
        const QString normal_open = QStringLiteral("<span style=\"color: %1;\">").arg(normal_colour);
        QString out;
        qsizetype last = 0;
        auto it = group.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            const QString content = m.captured(1);
            out += text.mid(last, m.capturedStart() - last);
            // A group that already holds a span is copied unchanged so that the error colour wins:
            // [ERROR] keeps its error span, while [12:00] gets the normal colour inside its
            // brackets. An empty [] does not match.
            if (content.contains(QStringLiteral("<span")) || content.contains(QStringLiteral("</span>"))) {
                out += m.captured(0);
            } else {
                out += u'[' + normal_open + content + QStringLiteral("</span>]");
            }
            last = m.capturedEnd();
        }
        out += text.mid(last);
        text = out;
    }
    return text;
}

QString format_log_lines(const QStringList& lines, const QString& normal_colour, const QString& error_colour) {
    QStringList out;
    out.reserve(lines.size());
    for (const QString& line : lines) {
        out.push_back(format_log_line(line, normal_colour, error_colour));
    }
    return out.join(QStringLiteral("<br>"));
}

}  // namespace korvane_qt
