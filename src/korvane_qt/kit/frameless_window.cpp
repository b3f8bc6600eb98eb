/*
 * Draws a window without system decorations and supplies in its place the edges, title bar and
 * caption buttons. Mouse input meets two stages: the window's event filter on the native handle
 * sees it first and claims left presses near an edge for resizing, and what it lets through
 * reaches the title bar, which starts a move or toggles the maximised state. Both hand the drag
 * itself to the window system, so no geometry is tracked here. Colours are looked up when
 * painting, so a theme change needs only a repaint, which the window spreads over a short fade.
 */
#include "korvane_qt/kit/frameless_window.h"

#include <QEnterEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QWindow>
#include <QtMath>

#include <algorithm>
#include <cmath>

#include "korvane_qt/kit/theme.h"

namespace korvane_qt::kit {

// --- caption buttons --------------------------------------------------------------

TitleBarButton::TitleBarButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    setFixedSize(46, 32);
    setCursor(Qt::ArrowCursor);
    // Caption buttons are for the pointer; the keyboard has the window system's own keys.
    setFocusPolicy(Qt::NoFocus);
    // Indexed by the value of Kind, so the order must stay that of the enum. The object names let
    // a style sheet address one button.
    static const char* const names[] = {"minBtn", "maxBtn", "closeBtn"};
    setObjectName(QString::fromLatin1(names[static_cast<int>(kind)]));
    // Only the close button starts with colours of its own. The others keep invalid colours, which
    // paintEvent reads as "use the theme's".
    if (kind == Kind::Close) {
        hover_ = Qt::white;
        pressed_ = Qt::white;
        hover_bg_ = QColor(232, 17, 35);
        pressed_bg_ = QColor(241, 112, 122);
    }
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { update(); });
}

// An invalid colour is accepted here and in the setters below: it returns that state to the
// fallback chosen in paintEvent.
void TitleBarButton::setNormalColor(const QColor& c) {
    normal_ = c;
    update();
}
void TitleBarButton::setHoverColor(const QColor& c) {
    hover_ = c;
    update();
}
void TitleBarButton::setPressedColor(const QColor& c) {
    pressed_ = c;
    update();
}
void TitleBarButton::setNormalBackgroundColor(const QColor& c) {
    normal_bg_ = c;
    update();
}
void TitleBarButton::setHoverBackgroundColor(const QColor& c) {
    hover_bg_ = c;
    update();
}
void TitleBarButton::setPressedBackgroundColor(const QColor& c) {
    pressed_bg_ = c;
    update();
}

// Changes the glyph only. A click decides by the window's real state, not by this flag.
void TitleBarButton::setMaxState(bool maximised) {
    max_state_ = maximised;
    update();
}

void TitleBarButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TitleBarButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void TitleBarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Invalid colours fall back to the theme's defaults.
    const bool dark = is_dark_theme();
    const QColor theme_glyph = dark ? QColor(Qt::white) : QColor(Qt::black);
    QColor glyph = normal_.isValid() ? normal_ : theme_glyph;
    QColor background = normal_bg_.isValid() ? normal_bg_ : QColor(Qt::transparent);
    // Tested before hover, because a button held down normally has the pointer over it as well.
    // The glyph falls back in steps: pressed colour, then normal colour, then black or white by
    // theme.
    if (isDown()) {
        glyph = pressed_.isValid() ? pressed_ : glyph;
        // The fallback veils are white on dark and black on light: alpha 51 of 255 is 20 percent
        // when pressed, 26 about 10 percent on hover.
        background = pressed_bg_.isValid() ? pressed_bg_ : (dark ? QColor(255, 255, 255, 51) : QColor(0, 0, 0, 51));
    } else if (hovered_) {
        glyph = hover_.isValid() ? hover_ : glyph;
        background = hover_bg_.isValid() ? hover_bg_ : (dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26));
    }
    painter.fillRect(rect(), background);
    paint_caption_glyph(&painter, glyph);
}

void TitleBarButton::paint_caption_glyph(QPainter* painter, const QColor& glyph) const {
    // The glyph is laid out in device pixels: lines one device pixel thick per whole scale
    // step, on whole device pixels, at every scale (1x, 1.5x, 2x ...) and wherever the button
    // lies in the window. A pen on logical coordinates would straddle two device pixels and
    // be smeared over both by antialiasing.
    const QTransform to_device = painter->deviceTransform();
    // Length of the transformed x unit vector, which is the device pixel ratio for a plain scale.
    // It is held at 1 or more so that lines never vanish.
    const qreal scale = std::max<qreal>(1.0, std::hypot(to_device.m11(), to_device.m12()));
    // At 1x a line is 1 pixel thick; at 1.5x qRound gives 2, and half below becomes 8, so the
    // glyph is 16 device pixels wide.
    const int line = std::max(1, qRound(scale));
    const QPointF centre = to_device.map(QPointF(width() / 2.0, height() / 2.0));
    const int cx = qFloor(centre.x());
    const int cy = qFloor(centre.y());
    const int half = qRound(5 * scale);  // the glyphs are 10 logical pixels wide

    painter->save();
    // Cancels the scale and offset that the painter applies by itself, so the coordinates below
    // are device pixels. This relies on the painter arriving without a world transform of its own,
    // as it does from paintEvent.
    painter->setWorldTransform(to_device.inverted());
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(Qt::NoPen);
    // A square outline of `line` thickness inside the box, in device pixels.
    const auto outline = [&](const QRect& box) {
        painter->fillRect(QRect(box.left(), box.top(), box.width(), line), glyph);
        // QRect::bottom() is top + height - 1, hence the + 1. A box with top 11 and height 10 has
        // bottom 20: a 2-pixel line fills rows 19 and 20.
        painter->fillRect(QRect(box.left(), box.bottom() + 1 - line, box.width(), line), glyph);
        painter->fillRect(QRect(box.left(), box.top(), line, box.height()), glyph);
        painter->fillRect(QRect(box.right() + 1 - line, box.top(), line, box.height()), glyph);
    };
    switch (kind_) {
        case Kind::Minimize:
            painter->fillRect(QRect(cx - half, cy - line / 2, 2 * half, line), glyph);
            break;
        case Kind::Maximize:
            if (max_state_) {
                // restore: a front square and the corner of one behind it
                const int side = qRound(8 * scale);
                // The two squares together fill the same box as the maximise glyph. At 1x, half is
                // 5 and side 8, so shift is 2: the front square sits 2 pixels lower and the back
                // one 2 pixels further right.
                const int shift = 2 * half - side;
                const QRect front(cx - half, cy - half + shift, side, side);
                const QRect back(cx - half + shift, cy - half, side, side);
                outline(front);
                // Keeps the back square's outline out of the front square, whose inside is not
                // filled and would let it show through.
                painter->setClipRegion(QRegion(back).subtracted(QRegion(front)));
                outline(back);
                painter->setClipping(false);
            } else {
                outline(QRect(cx - half, cy - half, 2 * half, 2 * half));
            }
            break;
        case Kind::Close: {
            // Diagonals stay antialiased, but run through pixel centres (an odd line) or
            // pixel corners (an even one), so that every row has one full-strength pixel.
            painter->setRenderHint(QPainter::Antialiasing, true);
            // The width is in device pixels too, as the scale has been cancelled. The flat cap
            // adds no length beyond the end points.
            QPen pen(glyph, line);
            pen.setCapStyle(Qt::FlatCap);
            painter->setPen(pen);
            const qreal o = (line % 2) ? 0.5 : 0.0;
            const qreal a = cx + o - half;
            const qreal b = cx + o + half;
            const qreal t = cy + o - half;
            const qreal u = cy + o + half;
            painter->drawLine(QPointF(a, t), QPointF(b, u));
            painter->drawLine(QPointF(b, t), QPointF(a, u));
            break;
        }
    }
    // Undoes the transform, pen and render hints for whatever is painted next.
    painter->restore();
}

// --- title bars -------------------------------------------------------------------

TitleBar::TitleBar(QWidget* parent)
    : QWidget(parent),
      hBoxLayout(new QHBoxLayout(this)),
      minBtn(new TitleBarButton(TitleBarButton::Kind::Minimize, this)),
      maxBtn(new TitleBarButton(TitleBarButton::Kind::Maximize, this)),
      closeBtn(new TitleBarButton(TitleBarButton::Kind::Close, this)) {
    // The width is provisional, as FramelessWindow::resizeEvent stretches the bar. The height
    // equals that of the buttons.
    resize(200, 32);
    setFixedHeight(32);
    hBoxLayout->setSpacing(0);
    hBoxLayout->setContentsMargins(0, 0, 0, 0);
    hBoxLayout->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    // Takes up the free width and so pushes the buttons to the right. SplitTitleBar inserts its
    // items in front of this stretch.
    hBoxLayout->addStretch(1);
    hBoxLayout->addWidget(minBtn, 0, Qt::AlignRight);
    hBoxLayout->addWidget(maxBtn, 0, Qt::AlignRight);
    hBoxLayout->addWidget(closeBtn, 0, Qt::AlignRight);

    // window() is looked up at each click rather than captured, so the buttons act on the window
    // that holds the bar at that time.
    QObject::connect(minBtn, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
    QObject::connect(maxBtn, &QAbstractButton::clicked, this, [this] { toggle_max_state(); });
    QObject::connect(closeBtn, &QAbstractButton::clicked, this, [this] { window()->close(); });
    if (parent) {
        // Installed once, on the window the parent belongs to now. It is what keeps the maximise
        // glyph up to date.
        parent->window()->installEventFilter(this);
    }
}

// Labels count as draggable, so the icon and title of a SplitTitleBar move the window like the
// empty bar does.
bool TitleBar::canDrag(const QPoint& pos) const {
    QWidget* child = childAt(pos);
    return !child || !qobject_cast<QAbstractButton*>(child);
}

void TitleBar::toggle_max_state() {
    QWidget* w = window();
    if (w->isMaximized()) {
        w->showNormal();
    } else {
        w->showMaximized();
    }
}

bool TitleBar::eventFilter(QObject* watched, QEvent* event) {
    // Listening to the state change, not to the click, also covers changes made by the window
    // system or by other code. The event is passed on, so the window still handles it.
    if (watched == window() && event->type() == QEvent::WindowStateChange) {
        maxBtn->setMaxState(window()->isMaximized());
    }
    return QWidget::eventFilter(watched, event);
}

// The base handler is not called, as QWidget's version forwards a double click to mousePressEvent,
// which would start a move while the state is toggled.
void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && double_click_enabled_ && canDrag(event->position().toPoint())) {
        toggle_max_state();
    }
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !canDrag(event->position().toPoint())) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The handle is null until the native window has been created.
    if (QWindow* handle = window()->windowHandle()) {
        handle->startSystemMove();
    }
}

SplitTitleBar::SplitTitleBar(QWidget* parent)
    : TitleBar(parent), iconLabel(new QLabel(this)), titleLabel(new QLabel(this)) {
    iconLabel->setFixedSize(18, 18);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    // The base constructor leaves the stretch at index 0. These four inserts put gap, icon, gap
    // and title at 0 to 3 and shift the stretch to 4, so their order matters.
    hBoxLayout->insertSpacing(0, 10);
    hBoxLayout->insertWidget(1, iconLabel, 0, Qt::AlignLeft | Qt::AlignBottom);
    hBoxLayout->insertSpacing(2, 8);
    hBoxLayout->insertWidget(3, titleLabel, 0, Qt::AlignLeft | Qt::AlignBottom);
    if (parent) {
        QWidget* w = parent->window();
        QObject::connect(w, &QWidget::windowIconChanged, this, [this](const QIcon& icon) { setIcon(icon); });
        QObject::connect(w, &QWidget::windowTitleChanged, this, [this](const QString& title) { setTitle(title); });
        // The signals report later changes only, so the present icon and title are copied once by
        // hand.
        setIcon(w->windowIcon());
        setTitle(w->windowTitle());
    }
}

void SplitTitleBar::setIcon(const QIcon& icon) {
    iconLabel->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(18, 18));
}

void SplitTitleBar::setTitle(const QString& title) {
    titleLabel->setText(title);  // the bar's layout sizes it (with the font its sheet gives)
}

// --- frameless window -------------------------------------------------------------

FramelessWindow::FramelessWindow(QWidget* parent) : FramelessWindow(parent, NoDefaultTitleBar{}) {
    // The delegated constructor has already set Qt::Window, so for a window with a parent the
    // bar's parent->window() finds this window and not the outer one.
    setTitleBar(new TitleBar(this));
}

FramelessWindow::FramelessWindow(QWidget* parent, NoDefaultTitleBar)
    : QWidget(parent), bg_animation_(new QVariantAnimation(this)) {
    setWindowFlags(windowFlags() | Qt::Window | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground, false);
    bg_animation_->setDuration(200);
    QObject::connect(bg_animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        bg_ = v.value<QColor>();
        update();
    });
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { on_theme_changed(); });
}

// The override cursor belongs to the whole application. A window destroyed while the pointer is on
// its edge must take its entry back, or the resize cursor would stay.
FramelessWindow::~FramelessWindow() {
    if (QGuiApplication::overrideCursor() && property("_kr_edge_cursor").toBool()) {
        QGuiApplication::restoreOverrideCursor();
    }
}

void FramelessWindow::setTitleBar(QWidget* title_bar) {
    // Setting the same bar again must stop here, or the bar would be scheduled for deletion and
    // kept in use.
    if (title_bar_ == title_bar) {
        return;
    }
    if (title_bar_) {
        // Deletion waits for the event loop, so a handler of the old bar may itself call this.
        // Hiding removes it from view at once.
        title_bar_->deleteLater();
        title_bar_->hide();
    }
    title_bar_ = title_bar;
    // The new bar must not be null, as it is used from here on. Reparenting is skipped where it is
    // not needed because setParent hides a widget.
    if (title_bar_->parentWidget() != this) {
        title_bar_->setParent(this);
    }
    title_bar_->raise();
    // Showing it now would polish and lay it out before the window's sheets reach it
    // (and again after); a child that is not hidden appears with the window anyway.
    if (isVisible() || title_bar_->isHidden()) {
        title_bar_->show();
    }
}

QColor FramelessWindow::normalBackgroundColor() const {
    return is_dark_theme() ? QColor(32, 32, 32) : QColor(243, 243, 243);
}

QColor FramelessWindow::backgroundColor() const {
    // Until the first paint or theme change bg_ holds no colour, so the theme is asked directly.
    // During a fade this is the intermediate colour.
    return bg_ready_ ? bg_ : normalBackgroundColor();
}

void FramelessWindow::on_theme_changed() {
    // Read before the flag is set and the animation stopped: a change in the middle of a fade then
    // starts from the colour on screen, and an unset bg_ is never used.
    const QColor from = backgroundColor();
    bg_ready_ = true;
    bg_animation_->stop();
    // Nobody would see a fade in a hidden window, so it takes the final colour at once.
    if (!isVisible()) {
        bg_ = normalBackgroundColor();
        return;
    }
    bg_animation_->setStartValue(from);
    bg_animation_->setEndValue(normalBackgroundColor());
    bg_animation_->start();
}

void FramelessWindow::paintEvent(QPaintEvent*) {
    // Done at the first paint and not in the constructor, where a call to the virtual
    // normalBackgroundColor() would not reach a subclass's override.
    if (!bg_ready_) {
        bg_ = normalBackgroundColor();
        bg_ready_ = true;
    }
    QPainter painter(this);
    painter.fillRect(rect(), bg_);
}

void FramelessWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Null while a window built with NoDefaultTitleBar has not set its bar yet.
    if (title_bar_) {
        title_bar_->resize(width(), title_bar_->height());
    }
}

void FramelessWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
}

void FramelessWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The native handle may not exist before the window is shown. Filtering the handle, not this
    // widget, shows mouse events before they are given to child widgets, so the border works above
    // any content.
    if (!handle_filter_installed_ && windowHandle()) {
        windowHandle()->installEventFilter(this);
        handle_filter_installed_ = true;
    }
}

Qt::Edges FramelessWindow::edges_at(const QPoint& pos) const {
    Qt::Edges edges;
    if (!resize_enabled_ || isMaximized() || isFullScreen()) {
        return edges;
    }
    const int border = 6;
    // With a width of 800, x from 0 to 5 is the left edge and from 794 the right. A corner sets
    // two flags: (3, 3) gives left and top.
    if (pos.x() < border) edges |= Qt::LeftEdge;
    if (pos.x() >= width() - border) edges |= Qt::RightEdge;
    if (pos.y() < border) edges |= Qt::TopEdge;
    if (pos.y() >= height() - border) edges |= Qt::BottomEdge;
    return edges;
}

bool FramelessWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != windowHandle()) {
        return QWidget::eventFilter(watched, event);
    }
    const auto type = event->type();
    if (type == QEvent::MouseMove || type == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const Qt::Edges edges = edges_at(mouse->position().toPoint());
        // Moves with a button held are left alone, so a drag that began inside keeps its cursor
        // when it crosses the border.
        if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
            Qt::CursorShape shape = Qt::ArrowCursor;
            // Corners come first, since the single-edge tests further down would also match them.
            if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) {
                shape = Qt::SizeFDiagCursor;
            } else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) {
                shape = Qt::SizeBDiagCursor;
            } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
                shape = Qt::SizeHorCursor;
            } else if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
                shape = Qt::SizeVerCursor;
            }
            // Records whether this window has an entry on the application's cursor stack. Set and
            // restore stay paired that way; going from a side to a corner only changes the
            // existing entry.
            const bool has = property("_kr_edge_cursor").toBool();
            if (edges && !has) {
                QGuiApplication::setOverrideCursor(shape);
                setProperty("_kr_edge_cursor", true);
            } else if (edges && has) {
                QGuiApplication::changeOverrideCursor(shape);
            } else if (!edges && has) {
                QGuiApplication::restoreOverrideCursor();
                setProperty("_kr_edge_cursor", false);
            }
        } else if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges) {
            windowHandle()->startSystemResize(edges);
            // Consumes the press, so a title bar under the top border does not start a move as
            // well: at y = 3 the window is resized, at y = 10 it is moved.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace korvane_qt::kit
