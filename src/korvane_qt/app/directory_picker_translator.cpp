/*
 * Looks up the picker's texts by key in two fixed tables, one Chinese and one English, and fills
 * in their {name} placeholders. detect_language asks the platform layer for the user's locale and
 * leaves the choice between "zh" and "en" to language_of_locale. get_text reads the language
 * member on each call, so a language change affects the next lookup, while strings already handed
 * out stay as they are.
 */
#include "korvane_qt/app/directory_picker_translator.h"

#include <QHash>

#include "korvane/platform/platform.h"

namespace korvane_qt {

namespace {

using Table = QHash<QString, QString>;

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Keys and placeholder names must agree with en_table and with the callers: a key without an entry
// here is shown as the key itself.
const Table& zh_table() {
    static const Table table{
        {"title", "请选择安装路径"},
        {"placeholder", "选择安装路径..."},
        {"browse", "浏览"},
        {"confirm", "确认"},
        {"select_directory", "选择目录"},
        {"warning", "警告"},
        {"root_directory_warning", "所选目录为根目录，请选择其他目录。"},
        {"path_character_warning", "所选目录的路径包含非法字符，请确保路径全为英文字符且不包含空格。"},
        {"directory_not_empty_warning", "所选目录不为空，里面的内容将被覆盖：\n{path}\n\n是否继续使用此目录？"},
        {"i_know", "我知道了"},
        {"continue_use", "继续使用"},
        {"select_other", "选择其他目录"},
        {"preparing", "正在准备安装文件..."},
        {"copying", "正在复制 {current}/{total}"},
        {"copying_bytes", "正在复制 {current}/{total} ({done} / {size})"},
        {"cleaning", "正在清理源目录..."},
        {"unpack_failed_title", "搬运失败"},
        {"unpack_failed_body", "安装文件搬运失败，请重新运行安装器。\n\n{detail}"},
        {"files_skipped_title", "部分文件未搬运"},
        {"files_skipped",
         "以下 {count} 个安装文件未通过校验或无法复制，已留在安装器目录中：\n{files}\n\n"
         "安装将在缺少这些文件的情况下继续。"},
        {"skip_hash", "哈希校验失败"},
        {"skip_size", "大小校验失败"},
        {"skip_copy", "复制失败: {detail}"},
        {"skip_more", "……另有 {count} 个"},
    };
    return table;
}

// Serves the language "en" alone. A key absent from this table does not fall back to zh_table, so
// a new text needs an entry in both.
const Table& en_table() {
    static const Table table{
        {"title", "Please Select Installation Path"},
        {"placeholder", "Select installation path..."},
        {"browse", "Browse"},
        {"confirm", "Confirm"},
        {"select_directory", "Select Directory"},
        {"warning", "Warning"},
        {"root_directory_warning", "The selected directory is a root directory, please select another directory."},
        {"path_character_warning",
         "The selected directory path contains invalid characters, please ensure the path contains only English "
         "characters and no spaces."},
        {"directory_not_empty_warning",
         "The selected directory is not empty, its contents will be overwritten:\n{path}\n\nDo you want to continue "
         "using this directory?"},
        {"i_know", "I Know"},
        {"continue_use", "Continue"},
        {"select_other", "Select Other"},
        {"preparing", "Preparing installation files..."},
        {"copying", "Copying {current}/{total}"},
        {"copying_bytes", "Copying {current}/{total} ({done} / {size})"},
        {"cleaning", "Cleaning source directory..."},
        {"unpack_failed_title", "Migration Failed"},
        {"unpack_failed_body", "Installation file migration failed. Please re-run the installer.\n\n{detail}"},
        {"files_skipped_title", "Some Files Not Moved"},
        {"files_skipped",
         "{count} installation files failed their check or could not be copied and stay in the installer's "
         "folder:\n{files}\n\nThe installation goes on without them."},
        {"skip_hash", "hash check failed"},
        {"skip_size", "size check failed"},
        {"skip_copy", "copy failed: {detail}"},
        {"skip_more", "... and {count} more"},
    };
    return table;
}

}  // namespace

QString DirectoryPickerTranslator::get_text(const QString& key, NamedValues values) const {
    // The whole string is compared, so a locale name such as "en-US" stored as the language would
    // select the Chinese table.
    const Table& table = language == QStringLiteral("en") ? en_table() : zh_table();
    QString text = table.value(key, key);
    // One pass over the text, so a value that itself holds "{name}" is never expanded again.
    for (qsizetype pos = 0; (pos = text.indexOf(QLatin1Char('{'), pos)) >= 0;) {
        // With current "3" and total "12", the English "Copying {current}/{total}" has its first
        // brace at 8 and the closing one at 16. After the replacement pos is 9, the next brace is
        // found at 10, and the result is "Copying 3/12".
        const qsizetype end = text.indexOf(QLatin1Char('}'), pos + 1);
        // An opening brace with no closing one after it ends the scan, and the rest of the text
        // stays as written.
        if (end < 0) {
            break;
        }
        const QString name = text.mid(pos + 1, end - pos - 1);
        bool replaced = false;
        for (const auto& [value_name, value] : values) {
            if (value_name == name) {
                text.replace(pos, end - pos + 1, value);
                // Resumes behind the inserted value. An empty value leaves pos where it is, and
                // the loop still advances because the placeholder is gone.
                pos += value.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            // A name the caller gave no value for stays in the text, braces included.
            pos = end + 1;
        }
    }
    return text;
}

QString DirectoryPickerTranslator::language_of_locale(const std::optional<std::string>& locale_name) {
    if (!locale_name) {
        return QStringLiteral("zh");
    }
    // A search from the back that starts at 0 can match only at the beginning, so this is a
    // case-sensitive prefix test: "zh-CN" gives "zh", "en-US" gives "en".
    return locale_name->rfind("zh", 0) == 0 ? QStringLiteral("zh") : QStringLiteral("en");
}

QString DirectoryPickerTranslator::detect_language() {
    std::optional<std::string> locale;
    try {
        locale = korvane::platform::user_locale_name();
    } catch (const std::exception&) {
        // A failed query goes on as "no value", which language_of_locale turns into "zh", so the
        // picker still gets a language.
        locale.reset();
    }
    return language_of_locale(locale);
}

}  // namespace korvane_qt
