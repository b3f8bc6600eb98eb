/*
 * Draws and runs the kit's transient surfaces: stacked info bars, dimming modal dialogs, themed
 * tooltips and a splash screen. An info bar registers with a process-wide manager when it is shown
 * and leaves it in its destructor, and both steps lay out the bars that share its parent and
 * position. Info bars, dialogs and the splash screen follow their parent's size through event
 * filters installed on the parent or its window. The tooltip filter watches one widget and reuses
 * a single tip window for it. Custom-painted surfaces read the theme while painting, so a repaint
 * is enough to pick up a theme change.
 */
#include "korvane_qt/kit/flyouts.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

#include "korvane/utils/i18_utils.h"
#include "korvane_qt/kit/kit_style.h"
#include "korvane_qt/kit/widgets.h"

namespace korvane_qt::kit {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A filled circle of the kind's colour with a white glyph.
QPixmap info_icon_pixmap(InfoBarIcon kind, int size, qreal ratio) {
    // The pixmap is allocated in device pixels but painted in logical ones: size 16 at ratio 2
    // gives 32x32 pixels, while the painter still works in 0..16.
    QPixmap pm(QSize(size, size) * ratio);
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(info_bar_colour(kind));
    p.drawEllipse(QRectF(0, 0, size, size));
    // The round cap matters for the Warning and Information glyphs, because drawPoint then leaves
    // a round dot as wide as the pen, about 1.8 for size 16.
    QPen pen(Qt::white, size / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // Glyph points are fractions of the size, so the shapes scale with it: at 16 the tick starts
    // at (4.48, 8.32).
    const qreal s = size;
    switch (kind) {
        case InfoBarIcon::Success: {
            QPainterPath path;
            path.moveTo(s * 0.28, s * 0.52);
            path.lineTo(s * 0.44, s * 0.67);
            path.lineTo(s * 0.72, s * 0.36);
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
            break;
        }
        case InfoBarIcon::Error:
            p.drawLine(QPointF(s * 0.34, s * 0.34), QPointF(s * 0.66, s * 0.66));
            p.drawLine(QPointF(s * 0.66, s * 0.34), QPointF(s * 0.34, s * 0.66));
            break;
        case InfoBarIcon::Warning:
            p.drawLine(QPointF(s * 0.5, s * 0.26), QPointF(s * 0.5, s * 0.58));
            p.drawPoint(QPointF(s * 0.5, s * 0.74));
            break;
        case InfoBarIcon::Information:
            p.drawPoint(QPointF(s * 0.5, s * 0.28));
            p.drawLine(QPointF(s * 0.5, s * 0.44), QPointF(s * 0.5, s * 0.74));
            break;
    }
    return pm;
}

QColor default_background(InfoBarIcon kind, bool dark) {
    switch (kind) {
        case InfoBarIcon::Success: return dark ? QColor(57, 61, 27) : QColor(223, 246, 221);
        case InfoBarIcon::Warning: return dark ? QColor(67, 53, 25) : QColor(255, 244, 206);
        case InfoBarIcon::Error: return dark ? QColor(68, 39, 38) : QColor(253, 231, 233);
        // Information has no tint of its own and takes the neutral grey below.
        case InfoBarIcon::Information: break;
    }
    return dark ? QColor(39, 39, 39) : QColor(244, 244, 244);
}

// Places the info bars of each parent and position one below (or above) the other.
class InfoBarManager {
public:
    static InfoBarManager& instance() {
        static InfoBarManager m;
        return m;
    }

    // Called from showEvent, once the bar has its final size. A bar without a parent or with
    // position None is not tracked and stays where its owner puts it.
    void add(InfoBar* bar) {
        QWidget* parent = bar->parentWidget();
        if (!parent || bar->position() == InfoBarPosition::None) {
            return;
        }
        auto& list = bars_[parent][static_cast<int>(bar->position())];
        // A bar that is hidden and shown again keeps its place in the stack instead of being
        // listed twice.
        if (!list.contains(bar)) {
            list.append(bar);
        }
        arrange(parent, bar->position());
    }

    // Called from the InfoBar destructor. The bars left at the same position are laid out again,
    // which closes the gap.
    void remove(InfoBar* bar, QWidget* parent) {
        if (!parent) {
            return;
        }
        auto it = bars_.find(parent);
        if (it == bars_.end()) {
            return;
        }
        // For a bar that was never added, this lookup may create an empty list, which the code
        // below takes out again.
        auto& list = (*it)[static_cast<int>(bar->position())];
        list.removeAll(bar);
        list.removeAll(nullptr);
        if (!list.isEmpty()) {
            arrange(parent, bar->position());
            return;
        }
        // Empty entries are dropped at both levels, so no raw parent pointer stays behind as a key
        // once its last bar has gone.
        it->remove(static_cast<int>(bar->position()));
        if (it->isEmpty()) {
            bars_.erase(it);
        }
    }

    void arrange_all(QWidget* parent) {
        auto it = bars_.find(parent);
        if (it == bars_.end()) {
            return;
        }
        // arrange() looks up the same parent and position keys, which already exist here, so it
        // inserts nothing into the hash during the loop.
        for (auto pos_it = it->begin(); pos_it != it->end(); ++pos_it) {
            arrange(parent, static_cast<InfoBarPosition>(pos_it.key()));
        }
    }

private:
    // Stacks the bars from the edge inwards, oldest nearest the edge. With bars 50 high the
    // offsets are 24 and then 24 + 50 + 16 = 90; in a parent 600 high, bottom bars land at y = 600
    // - 24 - 50 = 526 and 600 - 90 - 50 = 460.
    void arrange(QWidget* parent, InfoBarPosition position) {
        const int margin = 24;
        const int spacing = 16;
        auto& list = bars_[parent][static_cast<int>(position)];
        // The loop dereferences each entry, so pointers cleared by a bar's destruction must go
        // first.
        list.removeAll(nullptr);
        int offset = margin;
        const bool top = position == InfoBarPosition::Top || position == InfoBarPosition::TopLeft ||
                         position == InfoBarPosition::TopRight;
        for (const QPointer<InfoBar>& bar : list) {
            const QSize size = bar->size();
            int x = 0;
            switch (position) {
                case InfoBarPosition::TopLeft:
                case InfoBarPosition::BottomLeft: x = margin; break;
                case InfoBarPosition::TopRight:
                case InfoBarPosition::BottomRight: x = parent->width() - size.width() - margin; break;
                // Top and Bottom are centred: a bar 300 wide in a parent 800 wide starts at x =
                // 250.
                default: x = (parent->width() - size.width()) / 2; break;
            }
            const int y = top ? offset : parent->height() - offset - size.height();
            bar->move(x, y);
            offset += size.height() + spacing;
        }
    }

    // Parent, then position as int, then bars in the order they were first shown. The manager
    // doesn't own the bars; QPointer turns null when one is destroyed.
    QHash<QWidget*, QHash<int, QList<QPointer<InfoBar>>>> bars_;
};

}  // namespace

QColor info_bar_colour(InfoBarIcon icon) {
    switch (icon) {
        case InfoBarIcon::Success: return QColor(0x00, 0xa8, 0x6b);
        case InfoBarIcon::Warning: return QColor(0xff, 0x8c, 0x00);
        case InfoBarIcon::Error: return QColor(0xd1, 0x34, 0x38);
        case InfoBarIcon::Information: break;
    }
    return QColor(0x00, 0x78, 0xd4);
}

// --- info bar ------------------------------------------------------------------

InfoBar::InfoBar(InfoBarIcon icon, const QString& title, const QString& content, Qt::Orientation orient,
                 bool isClosable, int duration, InfoBarPosition position, QWidget* parent)
    : QFrame(parent),
      titleLabel(new QLabel(title, this)),
      contentLabel(new QLabel(content, this)),
      closeButton(new TransparentToolButton(KitIcon::Close, this)),
      icon_(icon),
      title_(title),
      content_(content),
      orient_(orient),
      closable_(isClosable),
      duration_(duration),
      position_(position),
      opacity_(new QGraphicsOpacityEffect(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // QGraphicsOpacityEffect starts at 0.7 by default, so full opacity has to be set. fadeOut()
    // later animates this same effect.
    opacity_->setOpacity(1.0);
    setGraphicsEffect(opacity_);

    auto* icon_label = new QLabel(this);
    icon_label->setFixedSize(36, 36);
    icon_label->setAlignment(Qt::AlignCenter);
    icon_label->setPixmap(info_icon_pixmap(icon, 16, qApp ? qApp->devicePixelRatio() : 1.0));

    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    contentLabel->setObjectName(QStringLiteral("contentLabel"));
    titleLabel->setVisible(!title.isEmpty());
    contentLabel->setVisible(!content.isEmpty());
    // Content wraps only when it sits below the title; beside the title it stays on one line.
    contentLabel->setWordWrap(orient == Qt::Vertical);

    closeButton->setFixedSize(36, 36);
    closeButton->setIconSize(QSize(12, 12));
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setVisible(isClosable);
    QObject::connect(closeButton, &QToolButton::clicked, this, [this] { fadeOut(); });

    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(6, 6, 6, 6);
    h->setSpacing(0);
    h->addWidget(icon_label, 0, Qt::AlignTop | Qt::AlignLeft);
    // The two layout types need a cast to their common base, since the conditional operator can't
    // find one by itself.
    QBoxLayout* text_layout = orient == Qt::Horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout())
                                                       : static_cast<QBoxLayout*>(new QVBoxLayout());
    text_layout->setContentsMargins(1, 8, 0, 8);
    text_layout->setSpacing(orient == Qt::Horizontal ? 12 : 4);
    text_layout->addWidget(titleLabel, 0, Qt::AlignTop);
    text_layout->addWidget(contentLabel, 0, Qt::AlignTop);
    h->addLayout(text_layout);
    h->addSpacing(12);
    // Takes up spare width, which keeps the close button at the right edge.
    h->addStretch(1);
    h->addWidget(closeButton, 0, Qt::AlignTop | Qt::AlignLeft);

    apply_kit_sheet(this, KitSheet::InfoBar);
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { update(); });
    if (parent) {
        // Resizes of the parent reach eventFilter() through this, which is how the bar keeps its
        // place.
        parent->installEventFilter(this);
    }
    adjust_text();
}

// Unregistering here covers a bar deleted directly as well as one that faded out. The parent link
// still holds at this point, and the manager needs it to find the stack.
InfoBar::~InfoBar() {
    InfoBarManager::instance().remove(this, parentWidget());
}

// Showing the bar is what registers it and starts its countdown. Under a parent that isn't visible
// yet, Qt delivers the show event only when the parent appears, so the time runs from then.
InfoBar* InfoBar::create(InfoBarIcon icon, const QString& title, const QString& content, Qt::Orientation orient,
                         bool isClosable, int duration, InfoBarPosition position, QWidget* parent) {
    auto* bar = new InfoBar(icon, title, content, orient, isClosable, duration, position, parent);
    bar->show();
    return bar;
}

InfoBar* InfoBar::info(const QString& title, const QString& content, Qt::Orientation orient, bool isClosable,
                       int duration, InfoBarPosition position, QWidget* parent) {
    return create(InfoBarIcon::Information, title, content, orient, isClosable, duration, position, parent);
}

InfoBar* InfoBar::success(const QString& title, const QString& content, Qt::Orientation orient, bool isClosable,
                          int duration, InfoBarPosition position, QWidget* parent) {
    return create(InfoBarIcon::Success, title, content, orient, isClosable, duration, position, parent);
}

InfoBar* InfoBar::warning(const QString& title, const QString& content, Qt::Orientation orient, bool isClosable,
                          int duration, InfoBarPosition position, QWidget* parent) {
    return create(InfoBarIcon::Warning, title, content, orient, isClosable, duration, position, parent);
}

// Unlike its siblings this defaults to a duration of -1, so an error stays until it is closed.
InfoBar* InfoBar::error(const QString& title, const QString& content, Qt::Orientation orient, bool isClosable,
                        int duration, InfoBarPosition position, QWidget* parent) {
    return create(InfoBarIcon::Error, title, content, orient, isClosable, duration, position, parent);
}

// The colours are independent: an invalid QColor for one theme keeps the built-in background in
// that theme only.
void InfoBar::setCustomBackgroundColor(const QColor& light, const QColor& dark) {
    light_bg_ = light;
    dark_bg_ = dark;
    update();
}

QColor InfoBar::backgroundColor() const {
    const bool dark = is_dark_theme();
    const QColor custom = dark ? dark_bg_ : light_bg_;
    return custom.isValid() ? custom : default_background(icon_, dark);
}

// Caps the label widths from the parent's width, then resizes the bar. A parent 1000 wide gives
// limit 952, cut to 900, so text_max is 780; one 200 wide hits the floor of 240 and gets 120.
// Without a parent the limit is 900.
void InfoBar::adjust_text() {
    const int limit = parentWidget() ? std::max(240, parentWidget()->width() - 48) : 900;
    const int text_max = std::min(limit, 900) - 120;
    if (orient_ == Qt::Horizontal) {
        titleLabel->setMaximumWidth(text_max);
        // Title and content share one row, so a title 100 wide leaves 680 of 780. The floor of 60
        // keeps the cap positive when the title uses up the row.
        contentLabel->setMaximumWidth(std::max(60, text_max - titleLabel->sizeHint().width()));
    } else {
        titleLabel->setMaximumWidth(text_max);
        contentLabel->setMaximumWidth(text_max);
    }
    adjustSize();
}

// Shared end of the close button and the timer. The flag lets only the first call through, so a
// click during the fade or a late timer starts no second animation.
void InfoBar::fadeOut() {
    if (closing_) {
        return;
    }
    closing_ = true;
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(200);
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    QObject::connect(animation, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) { opacity_->setOpacity(v.toDouble()); });
    // The animation is a child of the bar and is still emitting here, so the bar is hidden at once
    // but deleted later from the event loop. Its slot in the stack is freed when the destructor
    // runs.
    QObject::connect(animation, &QVariantAnimation::finished, this, [this] {
        hide();
        deleteLater();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void InfoBar::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Must come before add(), because the manager positions the bar from its current size.
    adjust_text();
    InfoBarManager::instance().add(this);
    raise();
    // Zero starts the fade on the next pass of the event loop; a negative value starts no timer.
    // With the bar as context, the shot is dropped if the bar is destroyed first.
    if (duration_ >= 0) {
        QTimer::singleShot(duration_, this, [this] { fadeOut(); });
    }
}

// Remeasures this bar before laying out the parent's stacks. Other bars there have filters too, so
// a layout made with a neighbour's old size is redone once that neighbour has remeasured. The
// event is passed on, not consumed.
bool InfoBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        adjust_text();
        InfoBarManager::instance().arrange_all(parentWidget());
    }
    return QFrame::eventFilter(watched, event);
}

void InfoBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(backgroundColor());
    painter.setPen(is_dark_theme() ? QColor(0, 0, 0, 100) : QColor(0, 0, 0, 14));
    // The one-pixel outline is centred on its path, so insetting by half a pixel keeps it inside
    // the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

// --- masked dialogs ---------------------------------------------------------------

MaskDialogBase::MaskDialogBase(QWidget* parent) : QDialog(parent), widget(new QFrame(this)) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::Dialog);
    setAttribute(Qt::WA_TranslucentBackground);
    setModal(true);
    widget->setObjectName(QStringLiteral("centerWidget"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The alignment keeps the panel at its preferred size in the middle instead of stretching it
    // over the mask.
    layout->addWidget(widget, 1, Qt::AlignCenter);
    auto* shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setBlurRadius(60);
    shadow->setOffset(0, 10);
    shadow->setColor(QColor(0, 0, 0, 50));
    widget->setGraphicsEffect(shadow);
    if (parent) {
        // The parent may be nested deep in a window, but it is the top-level window that gets
        // covered, so that is the one to watch.
        parent->window()->installEventFilter(this);
    }
}

// An invalid colour brings back the theme's default mask.
void MaskDialogBase::setMaskColor(const QColor& color) {
    mask_ = color;
    update();
}

void MaskDialogBase::cover_parent() {
    QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    if (!host) {
        // Without a window to cover, the dialog is just its centre widget plus a shadow margin.
        layout()->setContentsMargins(24, 24, 24, 24);
        adjustSize();
        return;
    }
    // A dialog is a window of its own, so its geometry is in screen coordinates. The host's point
    // (0, 0) is its client corner, which leaves the title bar uncovered.
    setGeometry(QRect(host->mapToGlobal(QPoint(0, 0)), host->size()));
}

void MaskDialogBase::showEvent(QShowEvent* event) {
    // Runs before the base handler, because QDialog positions a dialog there that has no explicit
    // position yet.
    cover_parent();
    QDialog::showEvent(event);
}

bool MaskDialogBase::eventFilter(QObject* watched, QEvent* event) {
    // A hidden dialog can ignore these events, since showEvent() covers the host afresh.
    if (parentWidget() && watched == parentWidget()->window() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move) && isVisible()) {
        cover_parent();
    }
    return QDialog::eventFilter(watched, event);
}

// Without a parent there is nothing to dim, so only the panel and its shadow appear.
void MaskDialogBase::paintEvent(QPaintEvent*) {
    if (!parentWidget()) {
        return;
    }
    QPainter painter(this);
    QColor c = mask_;
    if (!c.isValid()) {
        // Alpha 153 of 255 is 60 % opacity.
        c = is_dark_theme() ? QColor(0, 0, 0, 153) : QColor(255, 255, 255, 153);
    }
    painter.fillRect(rect(), c);
}

// Members are initialised in declaration order, so buttonGroup has to stay declared ahead of the
// buttons and buttonLayout, which take it as their parent.
MessageBoxBase::MessageBoxBase(QWidget* parent)
    : MaskDialogBase(parent),
      viewLayout(new QVBoxLayout()),
      buttonGroup(new QFrame(widget)),
      yesButton(new PrimaryPushButton(qs(korvane::gt("确定")), buttonGroup)),
      cancelButton(new PushButton(qs(korvane::gt("取消")), buttonGroup)),
      vBoxLayout(new QVBoxLayout(widget)),
      buttonLayout(new QHBoxLayout(buttonGroup)) {
    buttonGroup->setObjectName(QStringLiteral("buttonGroup"));
    buttonGroup->setFixedHeight(81);
    vBoxLayout->setSpacing(0);
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    viewLayout->setSpacing(12);
    viewLayout->setContentsMargins(24, 24, 24, 24);
    // The stretch gives extra height to the content, while the button row stays fixed at the
    // bottom.
    vBoxLayout->addLayout(viewLayout, 1);
    vBoxLayout->addWidget(buttonGroup, 0, Qt::AlignBottom);
    buttonLayout->setSpacing(12);
    buttonLayout->setContentsMargins(24, 24, 24, 24);
    buttonLayout->addWidget(yesButton, 1, Qt::AlignVCenter);
    buttonLayout->addWidget(cancelButton, 1, Qt::AlignVCenter);
    yesButton->setMinimumWidth(130);
    cancelButton->setMinimumWidth(130);
    yesButton->setFocus();
    // validate() is called at click time, so a subclass override takes effect. Returning false
    // leaves the dialog open; cancelling skips the check.
    QObject::connect(yesButton, &QPushButton::clicked, this, [this] {
        if (validate()) {
            accept();
        }
    });
    QObject::connect(cancelButton, &QPushButton::clicked, this, [this] { reject(); });
    apply_kit_sheet(widget, KitSheet::MessageBox);
}

bool MessageBoxBase::validate() {
    return true;
}

// The stretch takes the hidden button's share of the row, so the cancel button stays in the right
// half. Call it once, as a further call adds another stretch.
void MessageBoxBase::hideYesButton() {
    yesButton->hide();
    buttonLayout->insertStretch(0, 1);
}

void MessageBoxBase::hideCancelButton() {
    cancelButton->hide();
    // 260 is the two buttons' minimum widths of 130 together, so the dialog doesn't shrink around
    // a single button.
    yesButton->setMinimumWidth(260);
}

MessageBox::MessageBox(const QString& title, const QString& content, QWidget* parent)
    : MessageBoxBase(parent), titleLabel(new QLabel(title, widget)), contentLabel(new QLabel(content, widget)) {
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    contentLabel->setObjectName(QStringLiteral("contentLabel"));
    // the content may quote outside text (a failure's detail): shown as text, never as markup
    contentLabel->setTextFormat(Qt::PlainText);
    contentLabel->setWordWrap(true);
    // Text wraps between 300 and 520 wide; longer content makes the box taller, not wider.
    contentLabel->setMinimumWidth(300);
    contentLabel->setMaximumWidth(520);
    viewLayout->addWidget(titleLabel, 0, Qt::AlignTop);
    viewLayout->addWidget(contentLabel, 0, Qt::AlignTop);
}

// --- tooltip -------------------------------------------------------------------------

ToolTip::ToolTip(const QString& text, QWidget* parent)
    : QFrame(parent), container(new QFrame(this)), label(new QLabel(text, container)), timer_(new QTimer(this)) {
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    container->setObjectName(QStringLiteral("container"));
    auto* outer = new QHBoxLayout(this);
    // These margins are room for the container's shadow inside the window. The bottom one is
    // larger than the top because the default shadow is shifted down by 5.
    outer->setContentsMargins(12, 8, 12, 12);
    outer->addWidget(container);
    auto* inner = new QHBoxLayout(container);
    inner->setContentsMargins(8, 6, 8, 6);
    inner->addWidget(label);
    timer_->setSingleShot(true);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { hide(); });
    apply_kit_sheet(this, KitSheet::ToolTip);
    setShadowEffect();
}

QString ToolTip::text() const {
    return label->text();
}

// Sizes the label before the window around it, so a caller can read the final size and position
// the tip before showing it.
void ToolTip::setText(const QString& text) {
    label->setText(text);
    label->adjustSize();
    adjustSize();
}

void ToolTip::setShadowEffect(const QColor& color, const QPointF& offset, qreal blur) {
    auto* shadow = new QGraphicsDropShadowEffect(container);
    shadow->setBlurRadius(blur);
    shadow->setOffset(offset);
    shadow->setColor(color);
    container->setGraphicsEffect(shadow);  // replaces (and deletes) the previous effect
}

void ToolTip::showEvent(QShowEvent* event) {
    adjustSize();
    // The duration is read when the tip is shown, so a value set while it is visible counts from
    // the next show.
    if (duration_ > 0) {
        timer_->start(duration_);
    }
    QFrame::showEvent(event);
}

void ToolTip::hideEvent(QHideEvent* event) {
    // Otherwise an old countdown could hide the tip during a later show with duration 0, which
    // doesn't restart the timer.
    timer_->stop();
    QFrame::hideEvent(event);
}

// --- tooltip filter -----------------------------------------------------------------

ToolTipFilter::ToolTipFilter(QWidget* parent) : QObject(parent) {
    setObjectName(QStringLiteral("_kr_tool_tip_filter"));
    parent->installEventFilter(this);
}

ToolTipFilter::~ToolTipFilter() {
    delete tip_.data();  // a top-level window of its own
}

// Safe to call repeatedly on one widget, since an existing filter is returned. The name must match
// the one set in the constructor: the class has no Q_OBJECT macro, so the name is what tells the
// filter from other children. Searching direct children only avoids finding a nested widget's
// filter.
ToolTipFilter* install_tool_tip_filter(QWidget* widget) {
    if (!widget) {
        return nullptr;
    }
    if (auto* existing = widget->findChild<ToolTipFilter*>(QStringLiteral("_kr_tool_tip_filter"),
                                                           Qt::FindDirectChildrenOnly)) {
        return existing;
    }
    return new ToolTipFilter(widget);
}

bool ToolTipFilter::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || watched != parent()) {
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::ToolTip:
            if (widget->toolTip().isEmpty()) {
                hide_tip();
            } else {
                show_tip(widget);
            }
            return true;  // never Qt's own tip as well
        case QEvent::ToolTipChange:
            // Changed text updates a visible tip in place, and clearing it hides the tip. A hidden
            // tip waits for the next tooltip request.
            if (tip_ && tip_->isVisible()) {
                if (widget->toolTip().isEmpty()) {
                    hide_tip();
                } else {
                    show_tip(widget);
                }
            }
            break;
        case QEvent::Leave:
        case QEvent::Hide:
        case QEvent::MouseButtonPress:
        case QEvent::Wheel:
        case QEvent::WindowDeactivate:
            hide_tip();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

// Centres the tip above the widget. For a widget at (500, 300), 80 wide, and a tip of 120x40, the
// position is x = 500 + (80 - 120) / 2 = 480 and y = 260.
void ToolTipFilter::show_tip(QWidget* widget) {
    if (!tip_) {
        tip_ = new ToolTip();
    }
    // Qt's default of -1 becomes 0, which means no timeout.
    tip_->setDuration(widget->toolTipDuration() > 0 ? widget->toolTipDuration() : 0);
    tip_->setText(widget->toolTip());
    tip_->adjustSize();
    const QSize size = tip_->size();
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    QPoint pos(origin.x() + (widget->width() - size.width()) / 2, origin.y() - size.height());
    QScreen* screen = widget->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    if (area.isValid()) {
        // No room above, so the tip goes directly below the widget.
        if (pos.y() < area.top()) {
            pos.setY(origin.y() + widget->height());
        }
        // QRect::right() is left + width - 1, hence the + 1: on a screen 1920 wide from 0, a tip
        // of 120 may start at 1800 at most. The inner max keeps the bounds in order for std::clamp
        // when the tip is wider than the screen.
        pos.setX(std::clamp(pos.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    }
    // Moving before showing keeps the tip from flashing at its previous place.
    tip_->move(pos);
    tip_->show();
    tip_->raise();
}

void ToolTipFilter::hide_tip() {
    if (tip_) {
        tip_->hide();
    }
}

// --- splash screen --------------------------------------------------------------------

SplashScreen::SplashScreen(const QIcon& icon, QWidget* parent) : QWidget(parent), icon_(icon) {
    setAttribute(Qt::WA_StyledBackground, false);
    if (parent) {
        parent->installEventFilter(this);
        resize(parent->size());
    }
    raise();
}

void SplashScreen::setIcon(const QIcon& icon) {
    icon_ = icon;
    update();
}

void SplashScreen::setIconSize(const QSize& size) {
    icon_size_ = size;
    update();
}

// Deletion is deferred to the event loop, so callers should drop their pointer after this call.
void SplashScreen::finish() {
    hide();
    deleteLater();
}

bool SplashScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
            resize(parentWidget()->size());
        } else if (event->type() == QEvent::ChildAdded) {
            raise();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SplashScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), is_dark_theme() ? QColor(32, 32, 32) : QColor(243, 243, 243));
    if (!icon_.isNull()) {
        // Centres the icon: the default 96x96 in an 800x600 window starts at (352, 252).
        const QRect target(QPoint((width() - icon_size_.width()) / 2, (height() - icon_size_.height()) / 2), icon_size_);
        icon_.paint(&painter, target);
    }
}

}  // namespace korvane_qt::kit
