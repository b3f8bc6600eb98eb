/*
 * Drives a chain of install cards from a single button. The click starts the card's own runner,
 * which merely queues install_all on the GUI thread; from then on each finished signal of a
 * chained card leads to on_install_done, which asks chain_ what comes next and starts that card,
 * stops or finishes. Indexes from chain_ are positions in install_cards, so that list must keep
 * its order and length after construction.
 */
#include "korvane_qt/widgets/install_card/all_install_card.h"

#include <QHBoxLayout>
#include <QMetaObject>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/project_config.h"
#include "korvane/utils/app_utils.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

using korvane::operation::InstallProgressCallback;
using korvane::operation::OneClickChain;

namespace {

// Called while the base class arguments are built, so it takes ctx as a parameter instead of
// reading the member. A null context or an unset link gives an empty link.
QString quick_start_link(KorvaneEnvContext* ctx) {
    if (ctx == nullptr) {
        return {};
    }
    return qs(ctx->project_config().quick_start_link.value_or(""));
}

}  // namespace

AllInstallCard::AllInstallCard(KorvaneEnvContext* ctx, const QList<BaseInstallCard*>& install_cards, QWidget* parent)
    : BaseInstallCard(
          ctx, QStringLiteral("全部"),
          [this](const InstallProgressCallback& cb) { return install_from_runner(cb); }, kit::KitIcon::Download,
          QStringLiteral("一键安装"), QStringLiteral("请先查看安装指南再继续"),
          QList<QWidget*>{new kit::HyperlinkButton(quick_start_link(ctx), ui_text("安装指南")),
                          new kit::PushButton(ui_text("启动Korvane"))},
          parent),
      install_cards(install_cards),
      chain_(static_cast<std::size_t>(install_cards.size())) {
    // The casts are unchecked: positions 1 and 2 must match the order of the two widgets passed to
    // the base constructor above.
    guide_btn = static_cast<kit::HyperlinkButton*>(btn_layout->itemAt(1)->widget());
    run_btn = static_cast<kit::PushButton*>(btn_layout->itemAt(2)->widget());
    connect(run_btn, &QPushButton::clicked, this, &AllInstallCard::_on_run_clicked);
    for (BaseInstallCard* card : this->install_cards) {
        // Only the card the chain waits for moves it on: a card the user runs on its own
        // meanwhile must not count as the running step.
        connect(card, &BaseInstallCard::finished, this, [this, card](bool success) {
            // With no chain running the index is negative and the signal passes on to
            // on_install_done, where the chain ignores it.
            const int idx = chain_.installing_idx();
            if (idx >= 0 && this->install_cards[idx] != card) {
                return;
            }
            on_install_done(success);
        });
    }
}

InstallResult AllInstallCard::install_from_runner(const InstallProgressCallback& progress_callback) {
    // Runs on the runner's thread: starting cards touches widgets, so the chain starts on
    // the GUI thread and this returns at once.
    QMetaObject::invokeMethod(
        this, [this, progress_callback] { install_all(progress_callback); }, Qt::QueuedConnection);
    // This success just means that the start was queued. The runner then reports completion, which
    // on_progress_done swallows here, so finished is not emitted before the chain ends.
    return {true, korvane::gt("成功")};
}

InstallResult AllInstallCard::install_all(const InstallProgressCallback& progress_callback) {
    if (chain_.running()) {
        KR_LOG_WARNING("一键安装正在运行，忽略再次开始");
        return {false, korvane::gt("正在安装")};
    }
    KR_LOG_INFO("一键安装 开始");
    // Forget the previous failure only after the running check, so a refused start leaves the
    // current chain's state alone.
    failed_card_ = nullptr;
    const std::string installing = korvane::gt("安装中");
    setContent(qs(installing));
    const OneClickChain::Next next = chain_.start();
    kept_callback_ = progress_callback;
    if (kept_callback_) {
        kept_callback_(next.fraction, installing);
    }
    if (next.action == OneClickChain::Action::StartNext) {
        install_cards[next.index]->start_progress();
    } else {
        finish_chain_success();
    }
    return {true, korvane::gt("成功")};
}

void AllInstallCard::on_install_done(bool success) {
    const OneClickChain::Next next = chain_.on_step_done(success);
    switch (next.action) {
        case OneClickChain::Action::Ignore:
            return;
        case OneClickChain::Action::Stop:
            failed_card_ = install_cards[next.index];
            setContent(ui_text("安装失败") + QStringLiteral(" ") + install_cards[next.index]->title);
            // The failed card, the text and the callback are settled before the signal goes out: a
            // receiver can read the failure, and a chain it starts at once does not lose its new
            // callback.
            kept_callback_ = nullptr;
            emit finished(false);
            return;
        case OneClickChain::Action::StartNext:
        case OneClickChain::Action::Done:
            break;
    }
    KR_LOG_INFO("一键安装 开始下一个");
    if (kept_callback_) {
        kept_callback_(next.fraction, korvane::gt("安装中"));
    }
    if (next.action == OneClickChain::Action::StartNext) {
        install_cards[next.index]->start_progress();
        return;
    }
    finish_chain_success();
}

void AllInstallCard::finish_chain_success() {
    show_state(DisplayColour::Blue, ui_text("安装成功"));
    // Dropped before the signal for the same reason as in the failure case.
    kept_callback_ = nullptr;
    emit finished(true);
}

void AllInstallCard::on_progress_done(bool, const QString&) {}

void AllInstallCard::abandon_chain() {
    if (chain_.running()) {
        // The answer is discarded on purpose: acting on it would show a failure and emit finished.
        chain_.on_step_done(false);
        kept_callback_ = nullptr;
    }
}

void AllInstallCard::_on_run_clicked() {
    KR_LOG_INFO("启动中...大约需要10+秒");
    korvane::app_utils::start_korvane(true);
}

}  // namespace korvane_qt
