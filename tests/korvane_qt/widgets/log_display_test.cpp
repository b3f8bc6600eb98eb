// Log receiver, log line formatting and the log view.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWheelEvent>

#include <atomic>
#include <set>
#include <thread>

#include "korvane/utils/log_utils.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/widgets/log_display_card.h"
#include "korvane_qt/widgets/log_format.h"
#include "korvane_qt/widgets/log_receiver.h"

using namespace korvane_qt;

namespace {

TEST(LogReceiverTest, CollectsOnlyWhileOnAndKeepsTheLast64) {
    LogReceiver receiver;
    // A line handled before set_update(true) is dropped, not held back until updates are switched
    // on, so the fetch below comes back empty.
    receiver.handle("before");
    EXPECT_TRUE(receiver.get_new_logs().empty());
    receiver.set_update(true);
    for (int i = 0; i < 70; ++i) {
        receiver.handle("line " + std::to_string(i));
    }
    const auto ring = receiver.log_list();
    ASSERT_EQ(ring.size(), 64u);
    EXPECT_EQ(ring.front(), "line 6");
    EXPECT_EQ(ring.back(), "line 69");
    EXPECT_EQ(receiver.pending_count(), 70u);
    // Fetching hands over the pending lines and empties the list, which is why the second fetch
    // finds nothing. Reading the ring above took nothing from it: the pending count was still 70
    // afterwards.
    const auto pending = receiver.get_new_logs();
    ASSERT_EQ(pending.size(), 70u);
    EXPECT_EQ(pending.front(), "line 0");
    EXPECT_TRUE(receiver.get_new_logs().empty());
    // The pending list was just drained, so it needs a fresh line here; otherwise the last check
    // could not tell whether clear_logs empties it as well as the ring.
    receiver.handle("x");
    receiver.clear_logs();
    EXPECT_TRUE(receiver.log_list().empty());
    EXPECT_TRUE(receiver.get_new_logs().empty());
}

// Four workers log 3000 lines each while this thread keeps draining the receiver, so handling and
// fetching overlap. The outcome must be 12000 lines, all different.
TEST(LogReceiverTest, ConcurrentLoggingFromSeveralThreadsLosesAndDoublesNothing) {
    auto logger = std::make_shared<spdlog::logger>("cards_log_receiver_test");
    logger->set_level(spdlog::level::info);
    std::vector<std::string> seen;
    {
        // The inner scope destroys the receiver while the logger lives on, which the final log
        // call after the scope depends on.
        LogReceiver receiver;
        receiver.attach(logger);
        receiver.set_update(true);
        constexpr int threads = 4;
        constexpr int per_thread = 3000;
        // Counts the workers that have logged everything. The loop below polls it instead of
        // joining first, so that fetches run during the logging and not just after it.
        std::atomic<int> done{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int n = 0; n < per_thread; ++n) {
                    logger->info("t{}-{}", t, n);
                }
                ++done;
            });
        }
        while (done.load() < threads) {  // the GUI side fetches meanwhile
            for (auto& line : receiver.get_new_logs()) seen.push_back(std::move(line));
        }
        for (auto& w : workers) w.join();
        // Lines logged between the last fetch in the loop and the moment done reaches 4 are still
        // pending, so without this drain the total could fall short of 12000.
        for (auto& line : receiver.get_new_logs()) seen.push_back(std::move(line));
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
        // A set drops repeats, so equal sizes mean that no line was delivered twice. With the
        // count above, this also rules out a lost line hidden by a doubled one.
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
        // Each thread's lines arrive in the order it logged them.
        int last_of_first = -1;
        // Only thread 0 is followed. "t0-17" gives 17 after the three-character prefix and must
        // come right after 16; starting from -1 makes 0 the first number expected.
        for (const auto& line : seen) {
            if (line.rfind("t0-", 0) == 0) {
                const int n = std::stoi(line.substr(3));
                EXPECT_EQ(n, last_of_first + 1);
                last_of_first = n;
            }
        }
    }
    // Destroyed receivers are detached: logging afterwards touches nothing.
    logger->info("after");
}

TEST(LogFormatTest, KeywordsAndBracketsAreColoured) {
    // The two colours are passed to the formatter, while err and norm spell out the opening tags
    // it should build from them. A colour changed in one place has to be changed in the other.
    const QString n = "#00A064";
    const QString e = "#E74C3C";
    const QString err = "<span style=\"color: #E74C3C; font-weight: bold;\">";
    const QString norm = "<span style=\"color: #00A064;\">";
    struct Case {
        const char* line;
        QString expected;
    };
    // The first row shows that a keyword is found inside a run of text, since only the end of
    // "下载失败" is wrapped. An opening bracket without a closing one leaves the line as it is.
    const Case cases[] = {
        {"下载失败 [uv] Error", "下载" + err + "失败</span> [" + norm + "uv</span>] " + err + "Error</span>"},
        // a bracketed keyword is wrapped first; the group then holds a span and gets no colour
        {"[失败] 结束", "[" + err + "失败</span>] 结束"},
        {"plain text", "plain text"},
        {"only [ one", "only [ one"},
        {"[a][b]", "[" + norm + "a</span>][" + norm + "b</span>]"},
        {"WARNING ERROR", err + "WARNING</span> " + err + "ERROR</span>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(QString::fromUtf8(c.line), n, e), c.expected) << c.line;
    }
}

TEST(LogFormatTest, MarkupInALineIsEscapedAndShownAsText) {
    // The raw string mixes a tag, a lone ampersand and a tag inside brackets, so escaping and
    // bracket colouring both have to work on the same line.
    const QString out = format_log_line(R"(<b>x</b> & [<img src=a onerror=1>] "q")", "#1", "#2");
    EXPECT_FALSE(out.contains("<b>"));
    EXPECT_FALSE(out.contains("<img"));
    // Each character is escaped once: the ampersands that belong to "&lt;" and "&gt;" must not
    // turn into "&amp;" themselves.
    EXPECT_TRUE(out.contains("&lt;b&gt;x&lt;/b&gt; &amp; "));
    // The escaped group is still a bracketed group and gets the normal colour.
    EXPECT_TRUE(out.contains("[<span style=\"color: #1;\">&lt;img src=a onerror=1&gt;</span>]"));
    // A literal span in the message cannot switch the bracket rule off or inject a style.
    const QString forged = format_log_line("[<span style=\"x\">]", "#1", "#2");
    // The formatter's own span opens right after the bracket and the message's tag follows as
    // "&lt;span". In "[失败]" above, by contrast, the span inside the group comes from the keyword
    // rule and does keep the colour away.
    EXPECT_TRUE(forged.startsWith("[<span style=\"color: #1;\">&lt;span"));
}

TEST(LogFormatTest, BatchesJoinWithBreaks) {
    // Breaks stand between lines and not after them: one line has none, three lines have two.
    EXPECT_EQ(format_log_lines({"one"}, "#1", "#2"), "one");
    EXPECT_EQ(format_log_lines({"a", "b", "c"}, "#1", "#2").count("<br>"), 2);
}

class LogDisplayCardTest : public ::testing::Test {
protected:
    // Logs through the application's macro, so the card has to pick the line up from the real
    // logger. The "{}" format keeps braces in the text from being read as placeholders.
    void log_line(const std::string& text) { KR_LOG_INFO("{}", text); }
};

TEST_F(LogDisplayCardTest, ShowsWhatIsLoggedWhileRunningAsText) {
    LogDisplayCard card;
    EXPECT_TRUE(card.isReadOnly());
    log_line("before start");
    card.start();
    EXPECT_TRUE(card.is_running());
    EXPECT_TRUE(card.auto_scroll());
    EXPECT_TRUE(card.update_timer->isActive());
    EXPECT_EQ(card.update_timer->interval(), 100);
    log_line("<b>server</b> says [hi] 失败");
    // Called by hand because no event loop runs in this test, so the 100 ms timer gets no chance
    // to fire.
    card.update_logs();
    // The plain text is what remains after the view has parsed its HTML. Seeing "<b>" in it proves
    // that the tag was escaped and not applied as bold.
    const QString shown = card.toPlainText();
    EXPECT_FALSE(shown.contains("before start"));
    EXPECT_TRUE(shown.contains("<b>server</b> says [hi] 失败")) << shown.toStdString();

    card.pause();
    EXPECT_FALSE(card.update_timer->isActive());
    log_line("while paused");  // lost
    card.start();             // a resume keeps the text
    EXPECT_TRUE(card.toPlainText().contains("server"));
    log_line("after resume");
    card.stop();  // the final flush shows what was pending
    EXPECT_TRUE(card.toPlainText().contains("after resume"));
    EXPECT_FALSE(card.toPlainText().contains("while paused"));
    EXPECT_FALSE(card.is_running());
    log_line("after stop");
    // After stop the receiver no longer collects, so even an explicit update has nothing to add.
    card.update_logs();
    EXPECT_FALSE(card.toPlainText().contains("after stop"));

    card.start();  // not resuming: begins empty
    EXPECT_TRUE(card.toPlainText().isEmpty());
    card.stop();
}

// Each update_logs call adds one text block, however many lines it fetched. 200 updates of two
// lines leave 192 blocks, so eight batches are gone, and the last block holds both lines of batch
// 199.
TEST_F(LogDisplayCardTest, KeepsAtMost192Batches) {
    LogDisplayCard card;
    card.start();
    for (int i = 0; i < 200; ++i) {
        card.receiver.handle("batch " + std::to_string(i) + " a");
        card.receiver.handle("batch " + std::to_string(i) + " b");
        card.update_logs();
    }
    EXPECT_EQ(card.document()->blockCount(), 192);
    EXPECT_TRUE(card.document()->lastBlock().text().contains("batch 199 a"));
    EXPECT_TRUE(card.document()->lastBlock().text().contains("batch 199 b"));
    card.stop();
}

TEST_F(LogDisplayCardTest, ColoursFollowTheTheme) {
    kit::set_theme(kit::Theme::Dark);
    LogDisplayCard card;
    card.start();
    EXPECT_EQ(card.normal_colour(), "#00D9A3");
    EXPECT_EQ(card.error_colour(), "#FF6B6B");
    // The card is started again after the change before its colours are read. The theme is shared
    // state, and this test leaves it set to Light.
    kit::set_theme(kit::Theme::Light);
    card.start();
    EXPECT_EQ(card.normal_colour(), "#00A064");
    EXPECT_EQ(card.error_colour(), "#E74C3C");
    card.stop();
}

void wheel(LogDisplayCard& card) {
    QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // Calls the filter directly rather than sending the event, so just the card's own reaction to
    // the wheel is exercised. The angle of 120 is one notch upwards.
    card.eventFilter(card.viewport(), &event);
}

TEST_F(LogDisplayCardTest, WheelSuspendsAutoScrollUntilTheResetUnlessPausedOrSelected) {
    LogDisplayCard card;
    // Shortens the reset delay, which the next test shows to be 15000 ms otherwise, so that the 80
    // ms waits outlast it. The waits also run the event loop, which the timer needs in order to
    // fire.
    card.scroll_reset_ms = 20;
    card.start();
    wheel(card);
    EXPECT_FALSE(card.auto_scroll());
    EXPECT_TRUE(card.scroll_reset_timer->isActive());
    QTest::qWait(80);
    EXPECT_TRUE(card.auto_scroll());

    // With a selection the reset does not turn it back on.
    card.receiver.handle("some text to select");
    card.update_logs();
    card.selectAll();
    wheel(card);
    QTest::qWait(80);
    EXPECT_FALSE(card.auto_scroll());
    // textCursor returns a copy, so the selection in the view goes away only once the changed
    // cursor is set back.
    QTextCursor cursor = card.textCursor();
    cursor.clearSelection();
    card.setTextCursor(cursor);

    // After pause and start the card stays marked paused: no automatic return.
    card.pause();
    card.start();
    EXPECT_TRUE(card.is_pause());
    EXPECT_TRUE(card.auto_scroll());
    wheel(card);
    QTest::qWait(80);
    EXPECT_FALSE(card.auto_scroll());
    // Stop clears the pause mark that start alone left in place, so the next start counts as a new
    // run.
    card.stop();
    card.start();
    EXPECT_FALSE(card.is_pause());
    card.stop();
}

TEST_F(LogDisplayCardTest, ClickSuspendsAndScrollingToTheBottomResumes) {
    LogDisplayCard card;
    card.resize(300, 100);
    card.show();
    card.start();
    for (int i = 0; i < 60; ++i) card.receiver.handle("line " + std::to_string(i));
    card.update_logs();
    QScrollBar* bar = card.verticalScrollBar();
    // Guards the checks below: if all the text fitted in the view, the minimum and maximum would
    // be equal and the bar's position would prove nothing. The small size and 60 lines are there
    // to provide the range.
    ASSERT_GT(bar->maximum(), bar->minimum());
    EXPECT_EQ(bar->value(), bar->maximum());

    QTest::mousePress(card.viewport(), Qt::LeftButton);
    EXPECT_FALSE(card.auto_scroll());
    bar->setValue(bar->maximum());  // ignored while the button is down
    EXPECT_FALSE(card.auto_scroll());
    QTest::mouseRelease(card.viewport(), Qt::LeftButton);
    EXPECT_TRUE(card.scroll_reset_timer->isActive());
    EXPECT_EQ(card.scroll_reset_timer->interval(), 15000);

    // Moving to the top first makes the later jump to the maximum a real change of value; a Qt
    // scroll bar does not signal a value it already has.
    bar->setValue(bar->minimum());
    card.receiver.handle("new line");
    card.update_logs();
    EXPECT_EQ(bar->value(), bar->minimum());  // suspended: stays where the user is
    // Reaching the bottom by hand turns following on again at once and cancels the reset that was
    // still waiting.
    bar->setValue(bar->maximum());
    EXPECT_TRUE(card.auto_scroll());
    EXPECT_FALSE(card.scroll_reset_timer->isActive());
    card.stop();
}

}  // namespace
