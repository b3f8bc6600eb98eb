// The one-click chain: fixed order, equal steps, stop at the first failure.

#include "korvane/base/operation/install_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures/env_settings_fixture.h"
#include "korvane/base/operation/korvane_env_context.h"

namespace {

using namespace korvane::operation;
using Action = OneClickChain::Action;

TEST(InstallStepsTest, FixedOrderAndTitles) {
    std::vector<std::string> titles;
    for (InstallStepKind kind : ONE_CLICK_ORDER) {
        titles.emplace_back(install_step_title(kind));
    }
    EXPECT_THAT(titles, ::testing::ElementsAre("代码版本", "UV", "Python 虚拟环境", "运行环境", "启动器"));
}

// Only checks that each step has a callable method. None is called, so nothing gets installed
// here.
TEST(InstallStepsTest, OneClickStepsOnTheContextFollowTheFixedOrder) {
    korvane::test::EnvSettingsFixture fx;
    KorvaneEnvContext ctx;
    const auto steps = one_click_install_steps(ctx);
    std::vector<std::string> titles;
    for (const auto& step : steps) {
        titles.push_back(step.title);
        EXPECT_TRUE(static_cast<bool>(step.method)) << step.title;
    }
    EXPECT_THAT(titles, ::testing::ElementsAre("代码版本", "UV", "Python 虚拟环境", "运行环境", "启动器"));
}

// Walks a five-step chain by hand: start() hands out index 0, and each successful on_step_done()
// hands out the next index until the fifth reports Done.
TEST(OneClickChainTest, AllSucceedInEqualSteps) {
    OneClickChain chain(5);
    EXPECT_FALSE(chain.running());
    auto next = chain.start();
    EXPECT_EQ(next.action, Action::StartNext);
    EXPECT_EQ(next.index, 0);
    std::vector<double> fractions{next.fraction};
    for (int i = 1; i < 5; ++i) {
        next = chain.on_step_done(true);
        ASSERT_EQ(next.action, Action::StartNext);
        EXPECT_EQ(next.index, i);
        EXPECT_EQ(chain.installing_idx(), i);
        fractions.push_back(next.fraction);
    }
    next = chain.on_step_done(true);
    EXPECT_EQ(next.action, Action::Done);
    fractions.push_back(next.fraction);
    // ElementsAre compares the doubles exactly, so the fraction has to come out as index / count:
    // 3 / 5.0 equals 0.6, while adding 0.2 three times gives 0.6000000000000001. The last value,
    // 1.0, arrives with Done.
    EXPECT_THAT(fractions, ::testing::ElementsAre(0.0, 0.2, 0.4, 0.6, 0.8, 1.0));
    EXPECT_FALSE(chain.running());
    // A completion after the chain ended belongs to a card run on its own.
    EXPECT_EQ(chain.on_step_done(true).action, Action::Ignore);
    EXPECT_EQ(chain.on_step_done(false).action, Action::Ignore);
}

TEST(OneClickChainTest, StopsAtTheFirstFailureAndIgnoresLaterCompletions) {
    OneClickChain chain(5);
    chain.start();
    chain.on_step_done(true);
    chain.on_step_done(true);
    auto next = chain.on_step_done(false);  // the third step fails
    // Two successes moved the chain from index 0 to 2, and Stop carries the index of the step that
    // failed, not of the one that would follow.
    EXPECT_EQ(next.action, Action::Stop);
    EXPECT_EQ(next.index, 2);
    // -1 means that no step is being installed, which is why the completion reported next is
    // ignored.
    EXPECT_EQ(chain.installing_idx(), -1);
    EXPECT_EQ(chain.on_step_done(true).action, Action::Ignore);
    // A new chain starts from the first step again.
    next = chain.start();
    EXPECT_EQ(next.action, Action::StartNext);
    EXPECT_EQ(next.index, 0);
}

// With no steps there is nothing to wait for, so start() itself returns Done and the chain never
// counts as running.
TEST(OneClickChainTest, EmptyChainIsDoneAtOnce) {
    OneClickChain chain(0);
    auto next = chain.start();
    EXPECT_EQ(next.action, Action::Done);
    EXPECT_FALSE(chain.running());
}

TEST(RunInstallChainTest, RunsInOrderAndStopsAtTheFailedStep) {
    std::vector<std::string> ran;
    // Makes a step that records its name, reports once through its callback and returns the chosen
    // result. The inner lambda copies name and ok because it outlives this call; ran is shared by
    // reference so the order across steps can be checked.
    auto step = [&ran](std::string name, bool ok) {
        return NamedInstallStep{name, [&ran, name, ok](const InstallProgressCallback& cb) {
                                    ran.push_back(name);
                                    if (cb) cb(0.5, name);
                                    return InstallResult{ok, name + (ok ? " ok" : " failed")};
                                }};
    };
    std::vector<double> chain_fractions;
    std::vector<std::string> step_messages;
    // 99 is neither a step index nor -1, so a run that never wrote the output would be noticed.
    int failed = 99;
    auto result = run_install_chain({step("a", true), step("b", true), step("c", false), step("d", true)},
                                    [&](double f, const std::string&) { chain_fractions.push_back(f); },
                                    [&](double, const std::string& m) { step_messages.push_back(m); }, &failed);
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, "c failed");
    EXPECT_EQ(failed, 2);
    EXPECT_THAT(ran, ::testing::ElementsAre("a", "b", "c"));
    EXPECT_THAT(step_messages, ::testing::ElementsAre("a", "b", "c"));
    // The chain reports as each step starts: 0/4, 1/4 and 2/4 for a, b and c. After c fails there
    // is neither 0.75 for d nor a closing 1.0.
    EXPECT_THAT(chain_fractions, ::testing::ElementsAre(0.0, 0.25, 0.5));

    ran.clear();
    chain_fractions.clear();
    result = run_install_chain({step("a", true), step("b", true)},
                               [&](double f, const std::string&) { chain_fractions.push_back(f); }, nullptr, &failed);
    EXPECT_TRUE(result.first);
    // The variable still held 2 from the failed run, so -1 shows that success overwrites it.
    EXPECT_EQ(failed, -1);
    EXPECT_THAT(chain_fractions, ::testing::ElementsAre(0.0, 0.5, 1.0));
}

// An exception must not leave run_install_chain; it counts as a failure of the step that threw.
// The second step would succeed, so a chain that carried on past the exception could end with a
// success.
TEST(RunInstallChainTest, AThrowingOrMissingMethodFailsItsStep) {
    std::vector<NamedInstallStep> steps{
        {"throws", [](const InstallProgressCallback&) -> InstallResult { throw std::runtime_error("boom"); }},
        {"never", [](const InstallProgressCallback&) { return InstallResult{true, ""}; }}};
    int failed = -1;
    EXPECT_FALSE(run_install_chain(steps, nullptr, nullptr, &failed).first);
    EXPECT_EQ(failed, 0);
    // The method is an empty std::function. Calling one throws std::bad_function_call, yet the
    // caller must still receive an ordinary failed result.
    EXPECT_FALSE(run_install_chain({{"empty", nullptr}}, nullptr, nullptr, &failed).first);
}

}  // namespace
