#pragma once
// Turns a batch of log lines into the HTML the log view appends: error keywords bold
// in the error colour, bracketed groups in the normal colour.
//
// Log lines carry outside text (server messages, URLs, file names), so every line is
// HTML-escaped first and shown as text; the colouring then works on the escaped text.

#include <QString>
#include <QStringList>

namespace korvane_qt {

// In the order they are applied; case-sensitive.
inline const QStringList LOG_ERROR_KEYWORDS = {"失败", "错误", "异常", "警告", "ERROR", "WARNING", "FAIL", "Exception",
                                               "Error"};

QString format_log_line(const QString& line, const QString& normal_colour, const QString& error_colour);
// One line as is; several joined with "<br>".
QString format_log_lines(const QStringList& lines, const QString& normal_colour, const QString& error_colour);

}  // namespace korvane_qt
