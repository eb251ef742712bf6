// SPDX-License-Identifier: MIT
// load_config: every shape of the "config" file the supervisor may meet, and
// the process table it leaves behind.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/config.h"
#include "test_support.h"

namespace {

using kestal::kDefaultProgram;
using kestal::kMaxProcesses;
using kestal::Config;
using kestal_test::TempDir;

struct ConfigCase {
    const char* label;
    std::optional<std::string> content;  // nullopt: there is no file at all
    int rc;
    std::vector<std::string> names;  // the rows expected when rc is 0
};

std::string watch(const std::string& processes) { return R"({"__watch":{"processes":)" + processes + "}}"; }

std::vector<ConfigCase> config_cases() {
    const std::string long_base(5000, 'p');
    return {
        {"file missing", std::nullopt, -1, {}},
        {"zero bytes", "", -1, {}},
        {"white space only", " \n\t  \r\n", -1, {}},
        {"not JSON", "__watch: [kestal]", -1, {}},
        {"top level {}", "{}", 0, {kDefaultProgram}},
        {"__watch without processes", R"({"__watch":{}})", 0, {kDefaultProgram}},
        {"__watch a string", R"({"__watch":"processes"})", 0, {kDefaultProgram}},
        {"processes []", watch("[]"), 0, {kDefaultProgram}},
        {"processes a string", watch(R"("base")"), 0, {kDefaultProgram}},
        {"processes a number", watch("3"), 0, {kDefaultProgram}},
        {"processes null", watch("null"), 0, {kDefaultProgram}},
        {"top level array", R"([{"__watch":{"processes":[{"base":"a"}]}}])", 0, {kDefaultProgram}},
        {"__watch an array", R"({"__watch":[{"processes":[{"base":"a"}]}]})", 0, {kDefaultProgram}},
        {"two entries and trailing text",
         R"({"__watch":{"processes":[{"base":"a"},{"base":"b"}]}} trailing {"base":"c"} text)", 0, {"a", "b"}},
        {"other members passed over",
         R"({"x":1,"__watch":{"y":[],"processes":[{"name":"n","base":"bin/prog","extra":true}]},"z":{}})", 0,
         {"bin/prog"}},
        {"names in capitals", R"({"__WATCH":{"PROCESSES":[{"BASE":"upper"}]}})", 0, {"upper"}},
        {"names in mixed case", R"({"__Watch":{"Processes":[{"bAsE":"mixed"}]}})", 0, {"mixed"}},
        {"base a number", watch(R"([{"base":"a"},{"base":7}])"), -1, {}},
        {"base missing", watch(R"([{"name":"a"}])"), -1, {}},
        {"entry a string", watch(R"(["a"])"), -1, {}},
        {"base empty", watch(R"([{"base":""}])"), 0, {""}},
        {"two base members", watch(R"([{"base":"first","BASE":"second"}])"), 0, {"first"}},
        {"two __watch members", R"({"__watch":{"processes":[{"base":"a"}]},"__watch":{"processes":[{"base":"b"}]}})",
         0, {"a"}},
        {"base of 5000 characters", watch(R"([{"base":")" + long_base + R"("}])"), 0, {long_base.substr(0, 4095)}},
        {"processes an object of entries", watch(R"({"one":{"base":"a"},"two":{"base":"b"}})"), 0, {"a", "b"}},
        {"more than four entries",
         watch(R"([{"base":"a"},{"base":"b"},{"base":"c"},{"base":"d"},{"base":"e"},{"base":"f"}])"), 0,
         {"a", "b", "c", "d"}},
    };
}

TEST(LoadConfig, FillsTheTableFromEveryShapeOfConfigFile) {
    for (const ConfigCase& c : config_cases()) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir / "config";
        if (c.content) kestal_test::write_file(path, *c.content);

        auto config = std::make_unique<Config>();
        testing::internal::CaptureStdout();
        const int rc = kestal::load_config(path.c_str(), config.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(rc, c.rc);
        if (rc != 0) continue;

        ASSERT_EQ(config->process_count, static_cast<int>(c.names.size()));
        for (int i = 0; i < kMaxProcesses; ++i) {
            const kestal::ProgramConfig& row = config->programs[static_cast<std::size_t>(i)];
            const std::string expected = i < config->process_count ? c.names[static_cast<std::size_t>(i)] : "";
            EXPECT_EQ(std::string(row.name), expected) << "row " << i;
        }
    }
}

}  // namespace

namespace {

struct FallbackCase {
    const char* label;
    std::string setting;  // the member's JSON text inside "__watch"; "" for none
    int failures;
    int healthy_after;
    const char* ignored;  // why the setting is ignored, or null
};

TEST(LoadConfig, ReadsThePluginFallbackOrIgnoresItWithTheReason) {
    const char* const not_object = "not an object";
    const char* const bad_failures = "failures must be an integer from 1 to 1000";
    const char* const bad_healthy = "healthy_after must be an integer from 0 to 86400";
    const FallbackCase cases[] = {
        {"absent", "", 0, 300, nullptr},
        {"both given", R"({"failures":2,"healthy_after":5})", 2, 5, nullptr},
        {"empty object takes the defaults", "{}", 3, 300, nullptr},
        {"failures alone", R"({"failures":7})", 7, 300, nullptr},
        {"healthy_after alone", R"({"healthy_after":0})", 3, 0, nullptr},
        {"upper limits", R"({"failures":1000,"healthy_after":86400})", 1000, 86400, nullptr},
        {"whole number written as 2.0", R"({"failures":2.0})", 2, 300, nullptr},
        {"other members passed over", R"({"failures":4,"note":"x"})", 4, 300, nullptr},
        {"true", "true", 0, 300, not_object},
        {"null", "null", 0, 300, not_object},
        {"a number", "3", 0, 300, not_object},
        {"an array", "[3,300]", 0, 300, not_object},
        {"failures 0", R"({"failures":0})", 0, 300, bad_failures},
        {"failures 1001", R"({"failures":1001})", 0, 300, bad_failures},
        {"failures negative", R"({"failures":-1})", 0, 300, bad_failures},
        {"failures a fraction", R"({"failures":2.5})", 0, 300, bad_failures},
        {"failures a string", R"({"failures":"3"})", 0, 300, bad_failures},
        {"failures true", R"({"failures":true})", 0, 300, bad_failures},
        {"failures huge", R"({"failures":1e300})", 0, 300, bad_failures},
        {"healthy_after negative", R"({"healthy_after":-1})", 0, 300, bad_healthy},
        {"healthy_after a day and a second", R"({"healthy_after":86401})", 0, 300, bad_healthy},
        {"healthy_after null", R"({"healthy_after":null})", 0, 300, bad_healthy},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir / "config";
        const std::string member = c.setting.empty() ? "" : R"(,"plugin_fallback":)" + c.setting;
        kestal_test::write_file(path, R"({"__watch":{"processes":[{"base":"a"}])" + member + "}}");

        auto config = std::make_unique<Config>();
        kestal::ConfigNotes notes{"untouched", {}, false, false};
        testing::internal::CaptureStdout();
        ASSERT_EQ(kestal::load_config(path.c_str(), config.get(), &notes), 0);
        const char* ignored = notes.fallback_ignored;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(config->plugin_fallback.failures, c.failures);
        if (c.failures > 0) {
            EXPECT_EQ(config->plugin_fallback.healthy_after, c.healthy_after);
        }
        EXPECT_STREQ(ignored, c.ignored);
        EXPECT_EQ(config->process_count, 1);  // a bad setting never costs the table
    }
}

}  // namespace

namespace {

// "independent_restarts" and "unpack_timeout": on with a usable value, off
// and noted otherwise; the table is read either way.
TEST(LoadConfig, ReadsTheLoopSettingsOrIgnoresThem) {
    struct LoopCase {
        const char* label;
        std::string members;
        bool independent;
        int unpack_timeout;
        bool independent_ignored;
        bool unpack_timeout_ignored;
    };
    const LoopCase cases[] = {
        {"absent", "", false, 0, false, false},
        {"both set", R"(,"independent_restarts":true,"unpack_timeout":600)", true, 600, false, false},
        {"false and the largest limit", R"(,"independent_restarts":false,"unpack_timeout":86400)", false, 86400, false, false},
        {"a string and 0", R"(,"independent_restarts":"true","unpack_timeout":0)", false, 0, true, true},
        {"1 and a day and a second", R"(,"independent_restarts":1,"unpack_timeout":86401)", false, 0, true, true},
        {"null and a fraction", R"(,"independent_restarts":null,"unpack_timeout":1.5)", false, 0, true, true},
        {"an object and a string", R"(,"independent_restarts":{},"unpack_timeout":"60")", false, 0, true, true},
        {"names in another case", R"(,"Independent_Restarts":true,"UNPACK_TIMEOUT":5)", true, 5, false, false},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir / "config";
        kestal_test::write_file(path, R"({"__watch":{"processes":[{"base":"a"}])" + c.members + "}}");
        auto config = std::make_unique<Config>();
        config->independent_restarts = !c.independent;  // every load sets both
        config->unpack_timeout = 7;
        kestal::ConfigNotes notes{};
        ASSERT_EQ(kestal::load_config(path.c_str(), config.get(), &notes), 0);
        EXPECT_EQ(config->independent_restarts, c.independent);
        EXPECT_EQ(config->unpack_timeout, c.unpack_timeout);
        EXPECT_EQ(notes.independent_ignored, c.independent_ignored);
        EXPECT_EQ(notes.unpack_timeout_ignored, c.unpack_timeout_ignored);
        EXPECT_EQ(config->process_count, 1);
    }
}

// A row's "watchdog": its seconds, or ignored (left off) with the row kept.
TEST(LoadConfig, ReadsEachRowsWatchdogOrIgnoresIt) {
    struct WatchdogCase {
        const char* member;  // JSON text of the member; "" for none
        int seconds;
        bool ignored;
    };
    const WatchdogCase cases[] = {
        {"", 0, false},         {"1", 1, false},       {"60", 60, false},     {"86400", 86400, false},
        {"60.0", 60, false},    {"0", 0, true},        {"-5", 0, true},       {"86401", 0, true},
        {"2.5", 0, true},       {"\"60\"", 0, true},   {"true", 0, true},     {"null", 0, true},
        {"{}", 0, true},        {"1e300", 0, true},
    };
    for (const WatchdogCase& c : cases) {
        SCOPED_TRACE(c.member);
        TempDir dir;
        const std::string path = dir / "config";
        const std::string member = *c.member ? std::string(R"(,"WatchDog":)") + c.member : "";
        kestal_test::write_file(path, R"({"__watch":{"processes":[{"base":"plain","watchdog":5},{"base":"a")" + member +
                                          "}]}}");
        auto config = std::make_unique<Config>();
        kestal::ConfigNotes notes{};
        ASSERT_EQ(kestal::load_config(path.c_str(), config.get(), &notes), 0);
        ASSERT_EQ(config->process_count, 2);
        EXPECT_EQ(config->programs[0].watchdog_seconds, 5);
        EXPECT_FALSE(notes.watchdog_ignored[0]);
        EXPECT_EQ(config->programs[1].watchdog_seconds, c.seconds);
        EXPECT_EQ(notes.watchdog_ignored[1], c.ignored);
    }
}

}  // namespace
