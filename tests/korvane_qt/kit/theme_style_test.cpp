// Themes, the themed style sheets and their reload, the icon set.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QWidget>

#include "korvane_qt/kit/icons.h"
#include "korvane_qt/kit/style_sheet.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/services/styles_manager.h"

namespace kit = korvane_qt::kit;
using korvane_qt::KrQtStyleSheet;

namespace {

// Restores the light theme and the application palette after each test.
class ThemeTest : public ::testing::Test {
protected:
    // Each test starts from the Light theme, so calls that name no theme, such as path(), have a
    // known answer. The palette is saved first because a test may replace it, and it is global to
    // the application.
    void SetUp() override {
        saved_palette_ = QApplication::palette();
        kit::set_theme(kit::Theme::Light);
    }
    void TearDown() override {
        // The fixed Light theme goes back before the palette. In Auto mode the restored palette
        // would be followed, so a test that ended in Auto could switch themes once more here.
        kit::set_theme(kit::Theme::Light);
        QApplication::setPalette(saved_palette_);
    }
    QPalette saved_palette_;
};

// Renders the widget offscreen with grab(), so it need not be shown, and reads the middle pixel. A
// 40 x 40 widget at a device pixel ratio of 1 is read at (20, 20), away from its edges.
QColor centre_pixel(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

}  // namespace

TEST_F(ThemeTest, SheetPathFollowsThemeAndValue) {
    EXPECT_EQ(KrQtStyleSheet::TITLE_BAR.path(kit::Theme::Light), ":/korvane_qt/qss/light/title_bar.qss");
    EXPECT_EQ(KrQtStyleSheet::TITLE_BAR.path(kit::Theme::Dark), ":/korvane_qt/qss/dark/title_bar.qss");
    EXPECT_EQ(KrQtStyleSheet::TITLE_BAR.path(), ":/korvane_qt/qss/light/title_bar.qss");
    kit::set_theme(kit::Theme::Dark);
    // Auto resolves to the theme in force, here Dark, and does not become a folder name.
    EXPECT_EQ(KrQtStyleSheet::TITLE_BAR.path(kit::Theme::Auto), ":/korvane_qt/qss/dark/title_bar.qss");
}

TEST_F(ThemeTest, MembersResolveToResourcesExceptNoneAndLinkCard) {
    struct Row {
        const KrQtStyleSheet* member;
        const char* value;
        bool present;
    };
    const Row rows[] = {
        {&KrQtStyleSheet::NONE, "none", false},
        {&KrQtStyleSheet::DIALOG, "dialog", true},
        {&KrQtStyleSheet::SAMPLE_CARD, "sample_card", true},
        {&KrQtStyleSheet::LINK_CARD, "link_card", false},
        {&KrQtStyleSheet::GAME_DIALOG, "game_dialog", true},
        {&KrQtStyleSheet::SHARED_BATTLE_DIALOG, "shared_battle_dialog", true},
        {&KrQtStyleSheet::NOTICE_CARD, "notice_card", true},
        {&KrQtStyleSheet::PIVOT, "pivot", true},
        {&KrQtStyleSheet::MULTI_SELECTION_COMBO_BOX, "multi_selection_combo_box", true},
        {&KrQtStyleSheet::STACKED_WIDGET, "stacked_widget", true},
        {&KrQtStyleSheet::TITLE_BAR, "title_bar", true},
        {&KrQtStyleSheet::NAVIGATION_INTERFACE, "navigation_interface", true},
        {&KrQtStyleSheet::AREA_WIDGET, "area_widget", true},
    };
    // A fatal check, because the loop below indexes members() by row. Comparing by position also
    // pins the order of members(), and comparing addresses shows that it lists the static objects
    // themselves and not copies.
    ASSERT_EQ(KrQtStyleSheet::members().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.value);
        EXPECT_EQ(KrQtStyleSheet::members()[i], row.member);
        EXPECT_EQ(row.member->value(), row.value);
        for (auto theme : {kit::Theme::Light, kit::Theme::Dark}) {
            const QString text = row.member->content(theme);
            // An absent file must give empty content in both themes, and a sheet added to only one
            // of the two folders fails here.
            EXPECT_EQ(!text.isEmpty(), row.present);
            EXPECT_EQ(QFile::exists(row.member->path(theme)), row.present);
        }
    }
    // the window sheet travels with the collection without a member
    EXPECT_TRUE(QFile::exists(":/korvane_qt/qss/light/zuva_window.qss"));
    EXPECT_TRUE(QFile::exists(":/korvane_qt/qss/dark/zuva_window.qss"));
}

TEST_F(ThemeTest, ApplyingAMemberWithoutFileLoadsNoSheet) {
    QWidget widget;
    // Starts with a sheet of its own, so the check shows that applying a member without a file
    // clears what was there.
    widget.setStyleSheet("QWidget { color: red; }");
    KrQtStyleSheet::NONE.apply(&widget);
    EXPECT_TRUE(widget.styleSheet().isEmpty());
    KrQtStyleSheet::LINK_CARD.apply(&widget);
    EXPECT_TRUE(widget.styleSheet().isEmpty());
}

TEST_F(ThemeTest, EveryFontDeclarationUsesTheFamilyList) {
    // Matches only the font shorthand at the start of a line. The colon must follow the word, so
    // "font-size: 14px;" is passed over, while "font: 14px X;" captures " 14px X". MultilineOption
    // lets ^ match at each line of the sheet.
    const QRegularExpression font_line(QStringLiteral("^\\s*font\\s*:(.*);"), QRegularExpression::MultilineOption);
    for (const KrQtStyleSheet* member : KrQtStyleSheet::members()) {
        for (auto theme : {kit::Theme::Light, kit::Theme::Dark}) {
            const QString text = member->content(theme);
            auto it = font_line.globalMatch(text);
            while (it.hasNext()) {
                const QString decl = it.next().captured(1);
                EXPECT_TRUE(decl.contains(QString::fromLatin1(kit::FONT_FAMILY_CSS)))
                    << member->path(theme).toStdString() << ": " << decl.toStdString();
            }
        }
    }
}

TEST_F(ThemeTest, StackedWidgetSheetFollowsThemeWithoutReapplying) {
    QWidget widget;
    widget.setObjectName("StackedWidget");
    // Asks for the background to be painted from the style sheet, which the pixel checks below
    // depend on.
    widget.setAttribute(Qt::WA_StyledBackground);
    widget.resize(40, 40);
    KrQtStyleSheet::STACKED_WIDGET.apply(&widget);
    EXPECT_TRUE(widget.styleSheet().contains("transparent"));
    EXPECT_NE(centre_pixel(&widget), QColor(35, 39, 46));

    kit::set_theme(kit::Theme::Dark);
    // No event loop runs between the switch and this check, so set_theme must have updated the
    // registered widget before it returned.
    EXPECT_TRUE(widget.styleSheet().contains("rgb(35, 39, 46)"));
    EXPECT_EQ(centre_pixel(&widget), QColor(35, 39, 46));

    kit::set_theme(kit::Theme::Light);
    EXPECT_NE(centre_pixel(&widget), QColor(35, 39, 46));
}

TEST_F(ThemeTest, ApplyingAnotherSheetReplacesTheFirstAndDeletedWidgetsAreForgotten) {
    auto* widget = new QWidget();
    widget->setObjectName("areaWidget");
    KrQtStyleSheet::STACKED_WIDGET.apply(widget);
    KrQtStyleSheet::AREA_WIDGET.apply(widget);
    // The second apply replaces the registration, so a theme switch reloads AREA_WIDGET and not
    // the earlier sheet.
    EXPECT_EQ(kit::registered_style_sheet(widget).get(), &KrQtStyleSheet::AREA_WIDGET);
    kit::set_theme(kit::Theme::Dark);
    EXPECT_EQ(widget->styleSheet(), KrQtStyleSheet::AREA_WIDGET.content(kit::Theme::Dark));
    delete widget;
    kit::set_theme(kit::Theme::Light);  // must not touch the deleted widget
    SUCCEED();
}

TEST_F(ThemeTest, AutoFollowsTheApplicationPalette) {
    QSignalSpy spy(kit::theme_signals(), &kit::ThemeSignals::themeChanged);
    QPalette light;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    light.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(light);
    kit::set_theme(kit::Theme::Auto);
    EXPECT_FALSE(kit::is_dark_theme());

    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);
    // Lets a palette change that arrives as an event be handled before the result is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(kit::is_dark_theme());
    ASSERT_GE(spy.count(), 1);
    // The signal carries the resolved theme, Dark, and not the Auto mode that was set. The last
    // emission is read because entering Auto may already have caused one.
    EXPECT_EQ(spy.last().at(0).value<kit::Theme>(), kit::Theme::Dark);

    // a fixed mode no longer follows the palette
    kit::set_theme(kit::Theme::Light);
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    EXPECT_FALSE(kit::is_dark_theme());
}

TEST_F(ThemeTest, IconsExistAndAreTintedByThemeOrColour) {
    for (kit::KitIcon which : kit::all_icons()) {
        SCOPED_TRACE(kit::icon_name(which).toStdString());
        EXPECT_TRUE(QFile::exists(kit::icon_path(which)));
    }
    // The darkest (light theme) or lightest (dark theme) opaque pixel tells the glyph colour.
    auto glyph = [](const QIcon& icon) {
        // Scans row by row and returns the first fully opaque pixel. Partly transparent edge
        // pixels are passed over, and an icon with no opaque pixel gives an invalid QColor.
        const QImage image = icon.pixmap(48, 48).toImage();
        QColor found;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() == 255) {
                    return c;
                }
            }
        }
        return found;
    };
    EXPECT_EQ(glyph(kit::icon(kit::KitIcon::Info)), kit::icon_color(false));
    kit::set_theme(kit::Theme::Dark);
    EXPECT_EQ(glyph(kit::icon(kit::KitIcon::Info)), kit::icon_color(true));
    // A colour given by the caller wins over the theme's colour.
    EXPECT_EQ(glyph(kit::icon(kit::KitIcon::Info, QColor(0xd1, 0x34, 0x38))), QColor(0xd1, 0x34, 0x38));
    // The theme argument decides here, not the current theme, which is still Dark.
    EXPECT_EQ(glyph(kit::icon_for_theme(kit::KitIcon::Download, kit::Theme::Light)), kit::icon_color(false));
}
