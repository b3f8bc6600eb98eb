// Editor bindings to settings keys: converters, reading through the getter, writing with update.

#include "korvane/base/config/yaml_config_adapter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "fixtures/env_settings_fixture.h"

namespace {

using korvane::config::AdapterValueError;
using korvane::config::convert_adapter_value;
using korvane::config::YamlConfigAdapter;
using korvane::config::YamlNode;

TEST(YamlConfigAdapterTest, Converters) {
    struct Case {
        YamlNode in;
        std::optional<std::string> converter;
        YamlNode out;
    };
    // Conversion to int drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3, where
    // rounding down would give -4. Surrounding spaces are accepted in " -12 ", and no converter
    // leaves the text "7" as text.
    const Case cases[] = {
        {"7", "int", 7},
        {"7", std::nullopt, "7"},
        {" -12 ", "int", -12},
        {3.9, "int", 3},
        {-3.9, "int", -3},
        {true, "int", 1},
        {"1.5", "float", 1.5},
        {4, "float", 4.0},
        {7, "str", "7"},
        {true, "str", "true"},
        {"abc", "str", "abc"},
        {"7", "bytes", "7"},  // an unknown name passes the value on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_adapter_value(c.in, c.converter), c.out)
            << c.in.scalar_text() << " via " << c.converter.value_or("(none)");
    }
    // The whole text has to be a number, so "7x" is refused instead of read as 7. Empty and null
    // do not become 0, and the twenty-digit value exceeds even an unsigned 64-bit integer.
    for (const YamlNode& bad : {YamlNode("abc"), YamlNode("7x"), YamlNode(""), YamlNode(nullptr),
                                YamlNode("99999999999999999999")}) {
        EXPECT_THROW(convert_adapter_value(bad, "int"), AdapterValueError) << bad.scalar_text();
    }
    EXPECT_THROW(convert_adapter_value(YamlNode("1.5.2"), "float"), AdapterValueError);
    // Infinity has no integer value, and casting it in C++ is undefined, so it must be refused
    // before any cast.
    EXPECT_THROW(convert_adapter_value(YamlNode(std::numeric_limits<double>::infinity()), "int"), AdapterValueError);
}

TEST(YamlConfigAdapterTest, ReadsThroughTheGetterAndWritesWithUpdate) {
    korvane::test::EnvSettingsFixture fx;
    auto& env = fx.env();

    // An absent key reads the getter's default, and reading writes nothing.
    auto adapter = env.get_prop_adapter("repository_url");
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->field, "repository_url");
    // The adapter refers to this very config object, so the config has to outlive it.
    EXPECT_EQ(adapter->config, &env);
    EXPECT_EQ(adapter->get_value(), YamlNode("auto"));
    EXPECT_FALSE(env.is_file_exists());

    adapter->set_value("https://code.invalid/other.git");
    EXPECT_EQ(env.repository_url(), "https://code.invalid/other.git");
    EXPECT_TRUE(env.is_file_exists());

    // The setter converter shapes what is stored; the getter converter what is read.
    YamlConfigAdapter typed(&env, "personal_proxy", nullptr, "int", "str");
    // The "str" setter converter stores the number 8080 as the text "8080"; the "int" getter
    // converter turns that text back into 8080 on reading.
    typed.set_value(8080);
    EXPECT_EQ(env.get("personal_proxy"), YamlNode("8080"));
    EXPECT_EQ(typed.get_value(), YamlNode(8080));
}

TEST(YamlConfigAdapterTest, UnknownPropertyOrUnconvertibleValueFailsTheRead) {
    korvane::test::EnvSettingsFixture fx;
    auto& env = fx.env();
    // Asking for an unknown key still yields an adapter; the error appears only when its value is
    // read.
    EXPECT_THROW(env.get_prop_adapter("no_such_key")->get_value(), AdapterValueError);
    env.set_personal_proxy("abc");
    // The setting itself accepts "abc"; it is the "int" converter, applied on reading, that
    // throws.
    EXPECT_THROW(env.get_prop_adapter("personal_proxy", "int")->get_value(), AdapterValueError);
    // An adapter without a config can be constructed, but reading and writing both throw.
    YamlConfigAdapter detached(nullptr, "proxy_type");
    EXPECT_THROW(detached.get_value(), AdapterValueError);
    EXPECT_THROW(detached.set_value("x"), AdapterValueError);
}

}  // namespace
