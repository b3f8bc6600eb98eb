// The English catalogue covers every text the installer shows: every literal handed to gt() in
// the sources has an English entry, and the installer window built in English shows no
// Chinese text on any of its pages (texts localised on their way, such as option labels and
// page names, included).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

#include <map>
#include <set>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/utils/i18_utils.h"
#include "korvane_qt/view/installer_interface.h"
#include "korvane_qt/view/source_config_interface.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "ossel_kr/gui/installer_window_setup.h"
#include "ossel_kr/gui/ossel_installer_window.h"

namespace {

QString read_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QString unescape(QString text) {
    text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
    text.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    return text;
}

// msgid -> msgstr of the English catalogue source (one-line entries, as the file is written)
std::map<QString, QString> english_entries() {
    const QString po = read_text(QStringLiteral(KR_SOURCE_ROOT "/resources/assets/text/po/en/ui.po"));
    std::map<QString, QString> entries;
    static const QRegularExpression entry(QStringLiteral(R"re(msgid "((?:[^"\\]|\\.)*)"\nmsgstr "((?:[^"\\]|\\.)*)")re"));
    for (auto it = entry.globalMatch(po); it.hasNext();) {
        const auto m = it.next();
        entries[unescape(m.captured(1))] = unescape(m.captured(2));
    }
    return entries;
}

bool has_chinese(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    }
    return false;
}

}  // namespace

TEST(EnglishCatalogueTest, EveryLiteralHandedToGtHasAnEnglishEntry) {
    const auto entries = english_entries();
    ASSERT_GT(entries.size(), 50u);
    // gt("..."), coalesce_gt(x, "..."), and the pages' tr_text("...") shorthand, where the literal
    // is the whole argument (a text composed at run time cannot have an entry)
    static const QRegularExpression call(QStringLiteral(
        R"re(\b(?:gt|tr_text)\(\s*"((?:[^"\\]|\\.)*)"\s*[,)]|\bcoalesce_gt\([^,]*,\s*"((?:[^"\\]|\\.)*)"\s*[,)])re"));
    std::set<QString> missing;
    int literals = 0;
    QDirIterator files(QStringLiteral(KR_SOURCE_ROOT "/src"), {"*.cpp", "*.h"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString source = read_text(path);
        for (auto it = call.globalMatch(source); it.hasNext();) {
            const auto m = it.next();
            const QString text = unescape(m.captured(1).isNull() ? m.captured(2) : m.captured(1));
            ++literals;
            const auto found = entries.find(text);
            if (found == entries.end() || found->second.isEmpty()) {
                missing.insert(QFileInfo(path).fileName() + ": " + text);
            }
        }
    }
    EXPECT_GT(literals, 20);
    for (const QString& m : missing) ADD_FAILURE() << "no English entry: " << m.toStdString();
}

TEST(EnglishCatalogueTest, TheInstallerWindowInEnglishShowsNoChineseText) {
    korvane::test::InstallerWindowSetup setup("en");
    {
        korvane::operation::KorvaneEnvContext ctx;
        ossel_kr::OsselInstallerWindow window(ctx, QString::fromStdString(korvane::gt("{project_name}-installer")));
        // build every page: confirm to the wizard, open its steps
        window.source_config_interface->on_confirm_clicked();
        window.main_installer_interface->show_advanced();
        // the bindings arrive two event-loop turns later and set the cards' descriptions again
        QTest::qWait(50);

        std::vector<QString> shown = {window.windowTitle()};
        for (QWidget* w : window.findChildren<QWidget*>()) {
            if (auto* label = qobject_cast<QLabel*>(w)) shown.push_back(label->text());
            if (auto* button = qobject_cast<QAbstractButton*>(w)) shown.push_back(button->text());
            if (auto* edit = qobject_cast<QLineEdit*>(w)) shown.push_back(edit->placeholderText());
            if (auto* combo = qobject_cast<QComboBox*>(w)) {
                for (int i = 0; i < combo->count(); ++i) shown.push_back(combo->itemText(i));
            }
            shown.push_back(w->toolTip());
        }
        EXPECT_GT(shown.size(), 30u);
        for (const QString& text : shown) {
            EXPECT_FALSE(has_chinese(text)) << "shown without an English entry: " << text.toStdString();
        }
    }
}
