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
using kestal::SupervisorState;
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

        auto state = std::make_unique<SupervisorState>();
        testing::internal::CaptureStdout();
        const int rc = kestal::load_config(path.c_str(), state.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(rc, c.rc);
        if (rc != 0) continue;

        ASSERT_EQ(state->process_count, static_cast<int>(c.names.size()));
        for (int i = 0; i < kMaxProcesses; ++i) {
            const kestal::ProcessEntry& row = state->process_table[static_cast<std::size_t>(i)];
            const std::string expected = i < state->process_count ? c.names[static_cast<std::size_t>(i)] : "";
            EXPECT_EQ(std::string(row.name), expected) << "row " << i;
            EXPECT_EQ(row.pid, 0) << "row " << i;
        }
    }
}

}  // namespace
