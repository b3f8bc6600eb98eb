#include "korvane_qt/widgets/setting_card/setting_card_base.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextDocument>
#include <QVBoxLayout>

#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

SettingCardBase::SettingCardBase(const kit::IconSource& icon, const QString& title, const QString& content,
                                 IconSize icon_size, Margins margins, QWidget* parent)
    : kit::SettingCard(icon, QString(), QString(), parent), has_icon_(!kit::is_empty_icon(icon)) {
    // The kit card lays itself out; this row has its own spacing rules, so the kit's
    // items are taken out and put back in this order. A taken item belongs to us: the
    // spacers and the icon's wrapper item go (the icon widget stays a child of the card and
    // gets a new item below); the nested layout is its own item and is added back.
    while (QLayoutItem* item = hBoxLayout->takeAt(0)) {
        if (item->layout() == nullptr) delete item;
    }
    setFixedHeight(50);
    hBoxLayout->setSpacing(0);
    hBoxLayout->setContentsMargins(margins.left, 0, margins.right, 0);
    hBoxLayout->setAlignment(Qt::AlignVCenter);

    if (has_icon_) {
        iconLabel->setFixedSize(icon_size.width, icon_size.height);
        hBoxLayout->addWidget(iconLabel, 0, Qt::AlignLeft);
    } else {
        iconLabel->hide();
    }
    hBoxLayout->addSpacing(margins.top);
    hBoxLayout->addLayout(vBoxLayout);
    hBoxLayout->addSpacing(margins.bottom);
    hBoxLayout->addStretch(1);

    titleLabel->setText(ui_text(title.toStdString()));
    contentLabel->setMaximumWidth(CONTENT_MAX_WIDTH);
    // Descriptions carry outside text (paths, server messages): shown as text, never as markup.
    contentLabel->setTextFormat(Qt::PlainText);
    content_ = content.isEmpty() ? QString() : ui_text(content.toStdString());
    contentLabel->setText(content_);
    contentLabel->setVisible(!content_.isEmpty());
}

void SettingCardBase::setContent(const QString& content) {
    content_ = content;
    if (content.isNull()) {
        contentLabel->setText(QString());
        contentLabel->setToolTip(QString());
        contentLabel->setVisible(false);
        return;
    }
    const QFontMetrics metrics(contentLabel->font());
    const int width = contentLabel->maximumWidth();
    contentLabel->setText(metrics.elidedText(content, Qt::ElideRight, width));
    QString tooltip;
    if (metrics.horizontalAdvance(content) > width) {
        // Tooltips take anything that looks like markup as markup; outside text stays text.
        tooltip = Qt::mightBeRichText(content) ? QStringLiteral("<qt>%1</qt>").arg(content.toHtmlEscaped()) : content;
    }
    contentLabel->setToolTip(tooltip);
    contentLabel->setVisible(!content.isEmpty());
}

void SettingCardBase::setIconSize(int width, int height) {
    if (has_icon_) {
        iconLabel->setFixedSize(width, height);
    }
}

}  // namespace korvane_qt
