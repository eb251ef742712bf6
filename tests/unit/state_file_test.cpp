// SPDX-License-Identifier: MIT
// The state file's text: names of any bytes come back unchanged through a
// JSON parser, and the moments carry both clocks.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "supervisor/state_file.h"

namespace {

std::string state_text(const kestal::SupervisorState& state, long long wall, long long mono_ms,
                       long long wall_ms = -1) {
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    if (!out) return "";
    EXPECT_TRUE(kestal::write_state_json(out, &state, wall, mono_ms, wall_ms));
    std::rewind(out);
    std::string result;
    for (int c; (c = std::fgetc(out)) != EOF;) result += static_cast<char>(c);
    std::fclose(out);
    return result;
}

TEST(StateFileText, NamesOfAnyBytesComeBackUnchanged) {
    auto state = std::make_unique<kestal::SupervisorState>();
    const std::string names[] = {"quote\"back\\slash", "line\nfeed\ttab\x01\x7f", "\xff\xfe not UTF-8 \xc3\xa9"};
    state->config.process_count = 3;
    for (int i = 0; i < 3; ++i) {
        std::snprintf(state->config.programs[static_cast<std::size_t>(i)].name, kestal::kPathBufSize, "%s",
                      names[i].c_str());
    }
    std::snprintf(state->process_table[0].history.last_line, kestal::kExitLineBufSize, "%s", "a \"line\"");
    state->process_table[0].history.endings = 1;
    state->process_table[1].restart = kestal::RestartTimer{12345, 10, 0};
    state->process_table[1].state = kestal::RowState::kRestartPending;

    cJSON* root = cJSON_Parse(state_text(*state, 990, 2345).c_str());
    ASSERT_NE(root, nullptr);
    const cJSON* programs = cJSON_GetObjectItem(root, "programs");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(programs, i), "name")), names[i]);
    }
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(
                     cJSON_GetObjectItem(cJSON_GetArrayItem(programs, 0), "last_ending"), "line")),
                 "a \"line\"");
    EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(root, "sleeping_for")), names[1]);
    const cJSON* sleeping = cJSON_GetArrayItem(programs, 1);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(sleeping, "restart_due")), 1000);
    EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(sleeping, "restart_due_mono")), 12.345);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(root, "written")), 990);
    EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(root, "written_mono")), 2.345);
    cJSON_Delete(root);
}

// A pending restart's wall-clock due time follows the wall clock of each
// write, from its monotonic deadline: a step of the clock (NTP setting a
// board that booted in 1970, or a clock set back) cannot leave it wrong once
// the state is written again. It falls in the second the deadline falls in.
TEST(StateFileText, RestartDueFollowsTheWallClockOfEachWrite) {
    auto state = std::make_unique<kestal::SupervisorState>();
    state->config.process_count = 1;
    std::snprintf(state->config.programs[0].name, kestal::kPathBufSize, "%s", "alpha");
    state->process_table[0].restart = kestal::RestartTimer{20000, 10, 1};  // due at 20 s monotonic
    state->process_table[0].state = kestal::RowState::kRestartPending;
    struct Case {
        long long wall_ms;  // the wall clock at the write, which happens at 10.5 s monotonic
        double due;
    };
    const Case cases[] = {
        {1000000, 1009},             // 9.5 s later: 1009.5, in second 1009
        {1000600, 1010},             // 1010.1
        {1000000 + 315360000000LL, 315361009},  // ten years on
        {500, 10},                              // set back to the epoch: 10.0
    };
    for (const Case& c : cases) {
        cJSON* root = cJSON_Parse(state_text(*state, c.wall_ms / 1000, 10500, c.wall_ms).c_str());
        ASSERT_NE(root, nullptr);
        const cJSON* alpha = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "programs"), 0);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(alpha, "restart_due")), c.due) << c.wall_ms;
        EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(alpha, "restart_due_mono")), 20.0);
        cJSON_Delete(root);
    }
}

}  // namespace
