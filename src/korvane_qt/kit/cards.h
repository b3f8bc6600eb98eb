#pragma once
// Setting cards: a rounded row with an icon, a title, a description and editors on the
// right, and a titled group that stacks such cards.

#include <QFrame>
#include <QIcon>
#include <variant>

#include "korvane_qt/kit/icons.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace korvane_qt::kit {

// An icon given as a kit icon, a QIcon or a file path.
using IconSource = std::variant<std::monostate, KitIcon, QIcon, QString>;
QIcon to_icon(const IconSource& source);
bool is_empty_icon(const IconSource& source);

// Paints its icon over the whole widget.
class SettingIconWidget : public QWidget {
public:
    explicit SettingIconWidget(const IconSource& icon = {}, QWidget* parent = nullptr);
    void setIcon(const IconSource& icon);
    QIcon icon() const { return icon_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon icon_;
};

class SettingCard : public QFrame {
public:
    SettingCard(const IconSource& icon, const QString& title, const QString& content = {}, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setContent(const QString& content);
    void setIconSize(int width, int height);

    SettingIconWidget* iconLabel;
    QLabel* titleLabel;
    QLabel* contentLabel;
    QHBoxLayout* hBoxLayout;
    QVBoxLayout* vBoxLayout;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class SettingCardGroup : public QWidget {
public:
    explicit SettingCardGroup(const QString& title, QWidget* parent = nullptr);
    void addSettingCard(QWidget* card);
    void addSettingCards(const QList<QWidget*>& cards);

    QLabel* titleLabel;
    QVBoxLayout* vBoxLayout;
    QVBoxLayout* cardLayout;
};

}  // namespace korvane_qt::kit
