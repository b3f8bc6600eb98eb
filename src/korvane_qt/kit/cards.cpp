/*
 * Builds setting cards and stacks them in titled groups. An IconSource is turned into a QIcon when
 * it is set, and SettingIconWidget paints that icon inside the card. The card paints its own
 * rounded background, while a kit sheet is applied to card and group. Icon and card both schedule
 * a repaint when the theme changes.
 */
#include "korvane_qt/kit/cards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "korvane_qt/kit/kit_style.h"

namespace korvane_qt::kit {

// An unset source or an empty path gives a null QIcon, which SettingIconWidget draws as nothing.
QIcon to_icon(const IconSource& source) {
    if (const auto* k = std::get_if<KitIcon>(&source)) {
        return icon(*k);
    }
    if (const auto* q = std::get_if<QIcon>(&source)) {
        return *q;
    }
    if (const auto* p = std::get_if<QString>(&source)) {
        return p->isEmpty() ? QIcon() : QIcon(*p);
    }
    return {};
}

// Tests the source without building an icon. A path counts as non-empty even if no such file
// exists, and a kit icon is never empty.
bool is_empty_icon(const IconSource& source) {
    if (std::holds_alternative<std::monostate>(source)) {
        return true;
    }
    if (const auto* q = std::get_if<QIcon>(&source)) {
        return q->isNull();
    }
    if (const auto* p = std::get_if<QString>(&source)) {
        return p->isEmpty();
    }
    return false;
}

SettingIconWidget::SettingIconWidget(const IconSource& icon, QWidget* parent) : QWidget(parent), icon_(to_icon(icon)) {
    // Passing this as the context object makes Qt drop the connection when the widget is
    // destroyed, so the lambda cannot run on a dead widget.
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { update(); });
}

void SettingIconWidget::setIcon(const IconSource& icon) {
    icon_ = to_icon(icon);
    update();
}

void SettingIconWidget::paintEvent(QPaintEvent*) {
    if (icon_.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    icon_.paint(&painter, rect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

// hBoxLayout is installed on the card at once; vBoxLayout starts without a parent and gets one
// through addLayout.
SettingCard::SettingCard(const IconSource& icon, const QString& title, const QString& content, QWidget* parent)
    : QFrame(parent),
      iconLabel(new SettingIconWidget(icon, this)),
      titleLabel(new QLabel(title, this)),
      contentLabel(new QLabel(content, this)),
      hBoxLayout(new QHBoxLayout(this)),
      vBoxLayout(new QVBoxLayout()) {
    // The height depends on the description given at construction: 50 without one, 70 with one.
    // setContent does not change it.
    setFixedHeight(content.isEmpty() ? 50 : 70);
    iconLabel->setFixedSize(16, 16);
    contentLabel->setObjectName(QStringLiteral("contentLabel"));
    // A hidden label takes no room in the layout, so a title without a description is centred on
    // its own.
    contentLabel->setVisible(!content.isEmpty());

    hBoxLayout->setSpacing(0);
    hBoxLayout->setContentsMargins(16, 0, 0, 0);
    hBoxLayout->setAlignment(Qt::AlignVCenter);
    vBoxLayout->setSpacing(0);
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    vBoxLayout->setAlignment(Qt::AlignVCenter);

    hBoxLayout->addWidget(iconLabel, 0, Qt::AlignLeft);
    hBoxLayout->addSpacing(16);
    hBoxLayout->addLayout(vBoxLayout);
    vBoxLayout->addWidget(titleLabel, 0, Qt::AlignLeft);
    vBoxLayout->addWidget(contentLabel, 0, Qt::AlignLeft);
    hBoxLayout->addSpacing(16);
    // The stretch takes up the spare width, so an editor added to hBoxLayout afterwards lands at
    // the right edge. The right margin is 0, so such an editor has to bring its own spacing.
    hBoxLayout->addStretch(1);

    apply_kit_sheet(this, KitSheet::SettingCard);
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { update(); });
}

void SettingCard::setTitle(const QString& title) {
    titleLabel->setText(title);
}

void SettingCard::setContent(const QString& content) {
    contentLabel->setText(content);
    contentLabel->setVisible(!content.isEmpty());
}

void SettingCard::setIconSize(int width, int height) {
    iconLabel->setFixedSize(width, height);
}

void SettingCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The theme is read on each paint, which is why a plain update() is enough after a theme
    // change.
    const bool dark = is_dark_theme();
    painter.setBrush(dark ? QColor(255, 255, 255, 13) : QColor(255, 255, 255, 170));
    painter.setPen(dark ? QColor(0, 0, 0, 48) : QColor(0, 0, 0, 19));
    // A one-pixel pen is centred on its path, so the half-pixel inset keeps the border sharp and
    // inside the widget: a 300 by 50 card is outlined from 0.5 to 299.5 and from 0.5 to 49.5.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

SettingCardGroup::SettingCardGroup(const QString& title, QWidget* parent)
    : QWidget(parent),
      titleLabel(new QLabel(title, this)),
      vBoxLayout(new QVBoxLayout(this)),
      cardLayout(new QVBoxLayout()) {
    titleLabel->setObjectName(QStringLiteral("settingCardGroupTitle"));
    // Keeps the group's minimum size in step with its layout, so it cannot be squeezed below what
    // its cards need.
    vBoxLayout->setSizeConstraint(QLayout::SetMinimumSize);
    vBoxLayout->setSpacing(0);
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    vBoxLayout->setAlignment(Qt::AlignTop);
    cardLayout->setSpacing(2);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setAlignment(Qt::AlignTop);
    vBoxLayout->addWidget(titleLabel);
    vBoxLayout->addSpacing(12);
    vBoxLayout->addLayout(cardLayout, 1);
    apply_kit_sheet(this, KitSheet::SettingCardGroup);
}

// The card must not be null. The group becomes its Qt parent and deletes it with itself; cards
// appear in the order they were added.
void SettingCardGroup::addSettingCard(QWidget* card) {
    card->setParent(this);
    cardLayout->addWidget(card);
    adjustSize();
}

void SettingCardGroup::addSettingCards(const QList<QWidget*>& cards) {
    // One fit for the lot: each fit polishes and measures the whole group.
    for (QWidget* card : cards) {
        card->setParent(this);
        cardLayout->addWidget(card);
    }
    adjustSize();
}

}  // namespace korvane_qt::kit
