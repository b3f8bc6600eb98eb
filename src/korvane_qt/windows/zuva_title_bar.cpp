/*
 * Lays out the window's title bar with icon, title, version, download and feedback buttons, and
 * shortens button texts when the window gets narrow. Text changes and resizes lead to
 * fit_buttons(), which caps button widths, while TitleBarTextButton paints whatever part of its
 * text fits under the cap. Clicks on the version buttons copy the stored version, and quick
 * repeated clicks on the code version request developer mode. Home mode adds shadows and switches
 * a property that style rules can match.
 */
#include "korvane_qt/windows/zuva_title_bar.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QUrl>

#include <algorithm>

#include <chrono>

#include "korvane/utils/i18_utils.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/icons.h"
#include "korvane_qt/utils/widget_utils.h"

namespace korvane_qt {

namespace {

QString tr_cn(const char* text) {
    return QString::fromStdString(korvane::gt(text));
}

// "ⓘ {label} {value}"
QString info_text(const char* label_cn, const QString& value) {
    return QStringLiteral("ⓘ %1 %2").arg(tr_cn(label_cn), value);
}

// A monotonic clock, so changing the system time neither expires nor revives counted clicks.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

constexpr double kClickWindowSeconds = 5.0;
constexpr size_t kDeveloperModeClicks = 7;

}  // namespace

ZuvaTitleBar::ZuvaTitleBar(QWidget* parent)
    : kit::TitleBar(parent),
      iconLabel(new QLabel(this)),
      titleLabel(new QLabel(this)),
      launcherVersionButton(new TitleBarTextButton(info_text("启动器版本", tr_cn("未知")), this)),
      codeVersionButton(new TitleBarTextButton(info_text("代码版本", tr_cn("未知")), this)),
      downloadQueueButton(new QPushButton(tr_cn("下载"), this)),
      questionButton(new TitleBarTextButton(QStringLiteral("ⓘ ") + tr_cn("问题反馈"), this)),
      clock_(steady_seconds) {
    setFixedHeight(32);
    iconLabel->setFixedSize(18, 18);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));

    launcherVersionButton->setObjectName(QStringLiteral("launcherVersionButton"));
    launcherVersionButton->setVisible(false);
    codeVersionButton->setObjectName(QStringLiteral("codeVersionButton"));
    codeVersionButton->setVisible(false);
    downloadQueueButton->setObjectName(QStringLiteral("downloadQueueButton"));
    downloadQueueButton->setIcon(kit::icon(kit::KitIcon::Download));
    downloadQueueButton->setIconSize(QSize(12, 12));
    downloadQueueButton->setToolTip(tr_cn("下载队列"));
    questionButton->setObjectName(QStringLiteral("questionButton"));
    for (QPushButton* b : {launcherVersionButton, codeVersionButton, downloadQueueButton, questionButton}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setFocusPolicy(Qt::NoFocus);
        // The kit's themed tip: Qt's own would take the button's sheet, red included.
        kit::install_tool_tip_filter(b);
    }

    // [spacing 0, icon, title, stretch, buttons, min, max, close]
    hBoxLayout->insertSpacing(0, 0);
    hBoxLayout->insertWidget(1, iconLabel, 0, Qt::AlignLeft | Qt::AlignBottom);
    hBoxLayout->insertWidget(2, titleLabel, 0, Qt::AlignLeft | Qt::AlignBottom);
    auto* button_row = new QHBoxLayout();
    button_row->setContentsMargins(0, 0, 0, 0);
    for (QPushButton* b : {launcherVersionButton, codeVersionButton, downloadQueueButton, questionButton}) {
        button_row->addWidget(b, 0, Qt::AlignLeft | Qt::AlignBottom);
    }
    // The two inserts above move the kit's stretch to position 3, so index 4 puts the row behind
    // it and ahead of the window buttons.
    hBoxLayout->insertLayout(4, button_row);

    QObject::connect(launcherVersionButton, &QPushButton::clicked, this, [this] { copy_version(launcher_version); });
    QObject::connect(codeVersionButton, &QPushButton::clicked, this, [this] {
        copy_version(code_version);
        on_code_version_clicked();
    });
    QObject::connect(downloadQueueButton, &QPushButton::clicked, this, [this] { emit download_queue_requested(); });
    QObject::connect(questionButton, &QPushButton::clicked, this, [this] { open_github(); });

    shadow_targets_ = {titleLabel, launcherVersionButton, codeVersionButton, downloadQueueButton,
                       questionButton, minBtn, maxBtn, closeBtn};
    setProperty("homeMode", QStringLiteral("false"));

    // The window is looked up once, at construction; the bar follows the icon and title of that
    // window only.
    if (parent) {
        QWidget* w = parent->window();
        QObject::connect(w, &QWidget::windowIconChanged, this, [this](const QIcon& icon) { setIcon(icon); });
        QObject::connect(w, &QWidget::windowTitleChanged, this, [this](const QString& title) { setTitle(title); });
    }
}

// --- giving way at small widths ---------------------------------------------------------

int TitleBarTextButton::text_room() const {
    // Asks the style for the contents area, so padding from a style sheet is already taken off.
    // The result can be negative on a very narrow button, which shownText() clamps to 0.
    QStyleOptionButton option;
    initStyleOption(&option);
    int room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
    if (!icon().isNull()) {
        room -= iconSize().width() + 4;  // the gap the style leaves after the icon
    }
    return room;
}

QString TitleBarTextButton::shownText() const {
    const QFontMetrics metrics = fontMetrics();
    const int room = text_room();
    if (metrics.horizontalAdvance(text()) <= room) {
        return text();
    }
    return metrics.elidedText(text(), Qt::ElideRight, std::max(0, room));
}

// The narrowest width that still shows the first character and an ellipsis. With a full hint of
// 120, a text 90 wide and a shortened one 20 wide, it is 120 - 90 + 20 + 1 = 51. The outer min
// covers very short texts, where the ellipsis would make the button wider than its full size.
int TitleBarTextButton::leastWidth() const {
    const QFontMetrics metrics = fontMetrics();
    const QString least = text().isEmpty() ? QString() : text().left(1) + QChar(0x2026);
    const int full = sizeHint().width();
    return std::min(full, full - metrics.horizontalAdvance(text()) + metrics.horizontalAdvance(least) + 1);
}

void TitleBarTextButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Only the painted text is shortened. text() stays whole, so sizeHint() keeps reporting the
    // full width that fit_buttons() measures against.
    option.text = shownText();
    painter.drawControl(QStyle::CE_PushButton, option);
}

// The first entry is cut first: code version, then launcher version, then feedback. The casts hold
// because the constructor creates these three as TitleBarTextButton; the download button is a
// plain QPushButton and is never cut.
std::vector<TitleBarTextButton*> ZuvaTitleBar::giving_way_order() const {
    return {static_cast<TitleBarTextButton*>(codeVersionButton), static_cast<TitleBarTextButton*>(launcherVersionButton),
            static_cast<TitleBarTextButton*>(questionButton)};
}

bool ZuvaTitleBar::event(QEvent* event) {
    // The base class handles the event first, so the layout has dealt with it before the buttons
    // are measured.
    const bool handled = kit::TitleBar::event(event);
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Polish) {
        fit_buttons();
    } else if (event->type() == QEvent::Show && fit_pending_) {
        // fitted once the layout has placed the row again
        fit_pending_ = false;
        // The posted event comes back through the branch above and calls fit_buttons() from there.
        // Qt owns and deletes it.
        QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
    }
    return handled;
}

void ZuvaTitleBar::resizeEvent(QResizeEvent* event) {
    kit::TitleBar::resizeEvent(event);
    fit_buttons();
}

void ZuvaTitleBar::fit_buttons() {
    // A bar hidden on purpose (the one a window replaces with its own, as the directory picker
    // does) is fitted when it is shown again: measuring its texts now would only load fonts
    // nobody sees.
    if (isHidden() && testAttribute(Qt::WA_WState_ExplicitShowHide)) {
        fit_pending_ = true;
        return;
    }
    const auto order = giving_way_order();
    // What the row wants: the layout's hint (which sees the caps in force) plus what the caps cut.
    int wanted = hBoxLayout->sizeHint().width();
    // Adding back what the caps cut keeps the result stable. In a bar 600 wide that wants 640, the
    // code version button goes from 120 to 80; on the next pass the layout asks for 600, the
    // missing 40 are added, and the same cap comes out.
    for (TitleBarTextButton* b : order) {
        if (!b->isHidden()) {
            wanted += std::max(0, b->sizeHint().width() - b->maximumWidth());
        }
    }
    int excess = wanted - width();
    for (TitleBarTextButton* b : order) {
        int cap = QWIDGETSIZE_MAX;
        if (!b->isHidden() && excess > 0) {
            const int full = b->sizeHint().width();
            // A button gives up no more than it has above its least width; what is left of the
            // excess passes to the next one. With an excess of 100 and a button that can shrink
            // from 120 to 51, 69 are taken here and 31 remain.
            const int cut = std::min(excess, std::max(0, full - b->leastWidth()));
            excess -= cut;
            if (cut > 0) {
                cap = full - cut;
            }
        }
        // Set only on a real change: a new maximum width triggers another layout request, which
        // calls this method again, so setting it every time could keep the bar refitting itself.
        if (b->maximumWidth() != cap) {
            b->setMaximumWidth(cap);
        }
        // The whole text as the tooltip while it is cut short.
        const bool elided = cap != QWIDGETSIZE_MAX;
        const QString tip = elided ? b->text() : QString();
        if (b->toolTip() != tip) {
            b->setToolTip(tip);
        }
    }
}

void ZuvaTitleBar::setIcon(const QIcon& icon) {
    iconLabel->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(18, 18));
}

void ZuvaTitleBar::setTitle(const QString& title) {
    titleLabel->setText(title);  // the bar's layout sizes it (with the font its sheet gives)
}

// An empty version changes the stored value and the label but not the visibility: a hidden button
// stays hidden, and one already shown is not hidden again.
void ZuvaTitleBar::setLauncherVersion(const QString& version) {
    launcher_version = version;
    launcherVersionButton->setText(info_text("启动器版本", version));
    if (!version.isEmpty()) {
        launcherVersionButton->setVisible(true);
    }
}

void ZuvaTitleBar::setCodeVersion(const QString& version) {
    code_version = version;
    codeVersionButton->setText(info_text("代码版本", version));
    if (!version.isEmpty()) {
        codeVersionButton->setVisible(true);
    }
}

// Shares the button and launcher_version with setLauncherVersion() and setVersion(), so the last
// call of the three decides both the label and the text a click copies.
void ZuvaTitleBar::setInstallerVersion(const QString& version) {
    launcher_version = version;
    launcherVersionButton->setText(info_text("安装器版本", version));
    if (!version.isEmpty()) {
        launcherVersionButton->setVisible(true);
    }
}

void ZuvaTitleBar::setVersion(const QString& version) {
    launcher_version = version;
    launcherVersionButton->setText(info_text("程序版本", version));
    if (!version.isEmpty()) {
        launcherVersionButton->setVisible(true);
    }
}

// The number shows active downloads if there are any, otherwise failed ones, while the red colour
// depends on failures alone. Two active and one failed give "下载 2" in red.
void ZuvaTitleBar::set_download_queue_counts(int active, int failed) {
    const QString label = tr_cn("下载");
    if (active > 0) {
        downloadQueueButton->setText(QStringLiteral("%1 %2").arg(label).arg(active));
    } else if (failed > 0) {
        downloadQueueButton->setText(QStringLiteral("%1 %2").arg(label).arg(failed));
    } else {
        downloadQueueButton->setText(label);
    }
    downloadQueueButton->setProperty("hasError", failed > 0);
    downloadQueueButton->setStyleSheet(failed > 0 ? QStringLiteral("color: #d13438;") : QString());
}

void ZuvaTitleBar::set_home_mode(bool enable) {
    if (enable) {
        home_mode_ = true;
        setProperty("homeMode", QStringLiteral("true"));
        setStyleSheet(styleSheet());  // re-polish so the property rules apply
        for (QWidget* target : shadow_targets_) {
            apply_shadow(target, 5, 1, 1, 255);
        }
        return;
    }
    // Leaving a mode that was not entered does nothing, which spares the re-polish and leaves the
    // targets' graphics effects alone.
    if (!home_mode_) {
        return;
    }
    home_mode_ = false;
    for (QWidget* target : shadow_targets_) {
        // The widget owns its effect, so setting null also deletes the shadow.
        target->setGraphicsEffect(nullptr);
    }
    setProperty("homeMode", QStringLiteral("false"));
    setStyleSheet(styleSheet());
}

void ZuvaTitleBar::open_github() {
    if (!issue_url.isEmpty()) {
        QDesktopServices::openUrl(QUrl(issue_url));
    }
}

void ZuvaTitleBar::copy_version(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(text);
    }
    auto* bar = new kit::InfoBar(kit::InfoBarIcon::Success, tr_cn("已复制版本号"), QString(), Qt::Horizontal, true,
                                 2000, kit::InfoBarPosition::TopRight, window());
    bar->setCustomBackgroundColor(QColor(Qt::white), QColor(0x20, 0x20, 0x20));
    bar->show();
}

// Counts clicks in a sliding window, not from a fixed start: each click first drops those older
// than five seconds. Seven clicks half a second apart span three seconds and raise the signal; at
// one click per second no more than six are ever kept, so it is not raised.
void ZuvaTitleBar::on_code_version_clicked() {
    const double now = clock_();
    // a click exactly five seconds old still counts
    std::erase_if(code_clicks_, [now](double t) { return now - t > kClickWindowSeconds; });
    code_clicks_.push_back(now);
    if (code_clicks_.size() >= kDeveloperModeClicks) {
        // Emptied before the signal, so the next request needs seven new clicks and an eighth
        // quick click does not repeat it.
        code_clicks_.clear();
        emit developer_mode_requested();
    }
}

}  // namespace korvane_qt
