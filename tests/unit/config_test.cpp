// SPDX-License-Identifier: MIT
// load_config: every shape of the "config" file the supervisor may meet, and
// the process table it leaves behind.

#include <functional>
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

// Writes small config files into temporary directories, runs kestal::load_config on each and
// compares the return code, the process table, the optional settings and the notes with what a
// case expects. The tests share one shape: a table of cases, a loop that names the case with
// SCOPED_TRACE, a new TempDir and Config for the case, then the load and the checks. A file that
// cannot be used as a whole, or an entry without a string as its base, makes the load return -1. A
// bad optional setting does not: the load still returns 0 and keeps the row, and the problem shows
// only in ConfigNotes or in the row's refusal text.
struct ConfigCase {
    const char* label;
    std::optional<std::string> content;  // nullopt: there is no file at all
    // -1 goes with a missing, blank or unparsable file and with an entry that has no string
    // "base". Valid JSON that merely lacks a usable "processes" list expects 0 and the default
    // program as the single row.
    int rc;
    std::vector<std::string> names;  // the rows expected when rc is 0
};

// The argument is pasted in as raw JSON, so a case can put a value of any type there: watch("3")
// gives {"__watch":{"processes":3}}. Strings must bring their own quotes.
std::string watch(const std::string& processes) { return R"({"__watch":{"processes":)" + processes + "}}"; }

std::vector<ConfigCase> config_cases() {
    // Longer than the 4095 characters a row's name keeps. The case that uses it expects the first
    // 4095 and rc 0, so an overlong base is cut, not refused.
    const std::string long_base(5000, 'p');
    // Rules the rows pin down beyond the return code: member names match in any case, the first of
    // two equal members wins ("first" over "second"), text after the top-level value is passed
    // over, and entries after the fourth are dropped without an error. An empty base is a valid
    // row with an empty name, unlike a missing base, which fails the load.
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
    // The vector returned by config_cases() lives until the loop ends, so the reference c and the
    // label pointers stay valid in the body.
    for (const ConfigCase& c : config_cases()) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir / "config";
        // Without content nothing is created and the path does not exist. The "zero bytes" case
        // does hold a value, an empty string, so its file is created and the two situations are
        // tested apart.
        if (c.content) kestal_test::write_file(path, *c.content);

        // A new table for each case, so a row left by an earlier case cannot satisfy the checks
        // below.
        auto config = std::make_unique<Config>();
        testing::internal::CaptureStdout();
        const int rc = kestal::load_config(path.c_str(), config.get());
        // The load must print nothing, even when it fails. The capture is ended before the ASSERT
        // that follows, because a failed ASSERT leaves the function and would otherwise leave
        // stdout captured.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(rc, c.rc);
        // After a failed load only the return code and the silence are checked; what the table
        // then holds is not part of this test.
        if (rc != 0) continue;

        // Must stay an ASSERT: the loop below uses process_count as the bound for indexing
        // c.names, so a larger count would read past the end of the vector.
        ASSERT_EQ(config->process_count, static_cast<int>(c.names.size()));
        // Goes over the whole table, not just the filled part, so unused rows must have an empty
        // name. With {"a", "b"} expected, rows 0 and 1 hold those names and each later row must be
        // "".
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
    // 0 means that the fallback is off, either because the setting is absent or because it was
    // ignored. A usable setting has 1 to 1000 here.
    int failures;
    int healthy_after;
    const char* ignored;  // why the setting is ignored, or null
};

// An empty object is a usable setting: it turns the fallback on with 3 failures and 300 seconds,
// and a member left out takes its default from the same pair. One bad member discards the whole
// setting, so {"healthy_after":-1} expects 0 failures and not the default 3.
TEST(LoadConfig, ReadsThePluginFallbackOrIgnoresItWithTheReason) {
    // The reasons are compared by their text, so changing the wording in the loader means changing
    // it here too.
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
        // The leading comma attaches the member after the "processes" array. A setting of {} gives
        // ,"plugin_fallback":{} and an empty setting adds nothing, which leaves the JSON valid in
        // both cases.
        const std::string member = c.setting.empty() ? "" : R"(,"plugin_fallback":)" + c.setting;
        kestal_test::write_file(path, R"({"__watch":{"processes":[{"base":"a"}])" + member + "}}");

        auto config = std::make_unique<Config>();
        // The marker text proves that the load writes the reason itself: where null is expected, a
        // loader that left the field alone would still show "untouched" and fail the comparison.
        kestal::ConfigNotes notes{"untouched", {}, false, false};
        testing::internal::CaptureStdout();
        ASSERT_EQ(kestal::load_config(path.c_str(), config.get(), &notes), 0);
        const char* ignored = notes.fallback_ignored;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(config->plugin_fallback.failures, c.failures);
        // healthy_after is compared only when the fallback is on; the 300 in the rows with 0
        // failures is therefore not checked.
        if (c.failures > 0) {
            EXPECT_EQ(config->plugin_fallback.healthy_after, c.healthy_after);
        }
        // EXPECT_STREQ accepts two null pointers as equal and treats null and a string as
        // different, so the same line covers both usable and ignored settings.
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
        // JSON text that follows the "processes" array inside "__watch"; it starts with its own
        // comma, or is empty for neither member.
        std::string members;
        bool independent;
        int unpack_timeout;
        bool independent_ignored;
        bool unpack_timeout_ignored;
    };
    // An unpack_timeout of 0 in the result means no limit was taken, whether the member is absent
    // or bad; only the ignored flag tells the two apart. Written out as 0 it counts as bad, as the
    // usable values run from 1 to 86400. For independent_restarts only true and false are usable,
    // so 1 and "true" are noted as ignored.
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
        // No case expects 7, so a load that left the old value in place would fail each of them,
        // including the one where the member is absent.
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
        // 0 stands for no watchdog, so a written 0 is out of range and noted as ignored, while an
        // absent member gives 0 without a note.
        int seconds;
        bool ignored;
    };
    // Usable values are whole numbers from 1 to 86400. The value decides, not the spelling: 60.0
    // is taken as 60, while 2.5 and the string "60" are ignored.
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
        // The key is spelled in mixed case on purpose of the check: the usable rows pass only if
        // the name is matched without regard to case, while the first row below uses the plain
        // spelling.
        const std::string member = *c.member ? std::string(R"(,"WatchDog":)") + c.member : "";
        // The row "plain" has a good watchdog in each case. It shows that the settings and notes
        // are kept per row: a bad value in row 1 must leave row 0 at 5 seconds and without a note.
        kestal_test::write_file(path, R"({"__watch":{"processes":[{"base":"plain","watchdog":5},{"base":"a")" + member +
                                          "}]}}");
        auto config = std::make_unique<Config>();
        kestal::ConfigNotes notes{};
        ASSERT_EQ(kestal::load_config(path.c_str(), config.get(), &notes), 0);
        // Two rows even when the watchdog is bad: the setting is dropped, the program is not.
        ASSERT_EQ(config->process_count, 2);
        EXPECT_EQ(config->programs[0].watchdog_seconds, 5);
        EXPECT_FALSE(notes.watchdog_ignored[0]);
        EXPECT_EQ(config->programs[1].watchdog_seconds, c.seconds);
        EXPECT_EQ(notes.watchdog_ignored[1], c.ignored);
    }
}

}  // namespace

namespace {

// A row's security settings: the record they resolve to and what the state
// file shows of them, or the row refused with the member, its value and why
// (and none of its settings kept). Names are looked up in this machine's
// databases: root and nobody (65534, group nogroup 65534) are there on every
// Debian system.
bool any_set(const kestal::ProgramPrivileges& p) {
    // Looks at the flags and not at the values, since 0 is a real setting for uid, gid,
    // capabilities and oom_score_adj. limits_set is a bit mask, one bit per limit. no_new_privs
    // has no separate flag, so a written false counts as nothing set.
    return p.user_set || p.group_set || p.capabilities_set || p.no_new_privs || p.limits_set != 0 ||
           p.oom_score_adj_set || p.nice_set;
}

TEST(LoadConfig, ReadsEachRowsPrivilegesOrRefusesTheRow) {
    struct PrivilegeCase {
        std::string members;  // JSON text after "base"
        // Holds the member, its value as JSON and the reason, for instance "nice" -21: invalid.
        // For a bad limit the member is the limit's own name, and for a bad capability the value
        // is the one list element at fault.
        std::string refusal;  // "" when usable
        std::string shown;    // what the state file shows of a usable row; "?": not checked
        // Called for refused rows as well, which use it to check that nothing was set.
        std::function<void(const kestal::ProgramPrivileges&)> check;
    };
    using P = kestal::ProgramPrivileges;
    // For refused rows this proves that no setting is half applied: with "user":"nobody" and
    // "nice":20 the user is fine, yet user_set must be false too.
    const auto none = [](const P& p) { EXPECT_FALSE(any_set(p)); };
    const std::vector<std::pair<std::string, PrivilegeCase>> cases = {
        {"none", {"", "", "", none}},
        {"user by name", {R"(,"user":"nobody")", "", R"(,"user":"nobody","uid":65534,"gid":65534)", [](const P& p) {
             EXPECT_TRUE(p.user_set);
             // The gid comes from the user's entry, so it is filled in although no group was
             // configured; group_set tells whether the config named one.
             EXPECT_FALSE(p.group_set);
             EXPECT_EQ(p.uid, 65534u);
             EXPECT_EQ(p.gid, 65534u);
             // Guards the read of groups[0]. In a lambda a failed ASSERT leaves only the lambda,
             // which is the last step of the loop body.
             ASSERT_GE(p.group_count, 1);
             EXPECT_EQ(p.groups[0], 65534u);  // the user's own group among its groups
         }}},
        {"user root by number", {R"(,"user":0)", "", R"(,"user":0,"uid":0,"gid":0)", [](const P& p) {
             // Uid 0 looks the same as a field never filled in, so this flag is what separates a
             // configured root from no user at all.
             EXPECT_TRUE(p.user_set);
             EXPECT_EQ(p.uid, 0u);
             EXPECT_EQ(p.gid, 0u);
         }}},
        {"a number without an entry", {R"(,"user":4000000000)", "", R"(,"user":4000000000,"uid":4000000000,"gid":4000000000)",
                                       [](const P& p) {
                                           // A number need not exist in the user database: the gid
                                           // then takes the same number and the group list stays
                                           // empty. The value is above 2^31 - 1, so it also shows
                                           // that ids are not squeezed into a signed 32-bit
                                           // integer.
                                           EXPECT_EQ(p.uid, 4000000000u);
                                           EXPECT_EQ(p.gid, 4000000000u);
                                           EXPECT_EQ(p.group_count, 0);
                                       }}},
        {"user and group, names in another case", {R"(,"USER":"nobody","Group":"root")", "",
                                                   R"(,"user":"nobody","group":"root","uid":65534,"gid":0)", [](const P& p) {
                                                       EXPECT_EQ(p.uid, 65534u);
                                                       EXPECT_TRUE(p.group_set);
                                                       // The named group replaces the one from the user's
                                                       // entry: 0 here, where nobody alone gives 65534.
                                                       EXPECT_EQ(p.gid, 0u);
                                                   }}},
        {"group alone by number", {R"(,"group":77)", "", R"(,"group":77,"gid":77)", [](const P& p) {
             EXPECT_FALSE(p.user_set);
             EXPECT_TRUE(p.group_set);
             EXPECT_EQ(p.gid, 77u);
             EXPECT_EQ(p.group_count, 0);
         }}},
        {"capabilities at their numbers",
         {R"(,"capabilities":["net_admin","net_raw","chown","checkpoint_restore","net_admin","sys_resource",)"
          R"("net_bind_service","sys_admin","setfcap","bpf"])",
          "", "?", [](const P& p) {
              EXPECT_TRUE(p.capabilities_set);
              // Each capability sets the bit of its Linux number. The ten names give nine bits,
              // because net_admin is listed twice and sets bit 12 both times. Bits 39 and 40 do
              // not fit in 32 bits, hence the ull constants.
              EXPECT_EQ(p.capabilities, (1ull << 12) | (1ull << 13) | 1ull | (1ull << 40) | (1ull << 24) | (1ull << 10) |
                                            (1ull << 21) | (1ull << 31) | (1ull << 39));
          }}},
        {"no capabilities", {R"(,"capabilities":[])", "", R"(,"capabilities":[])", [](const P& p) {
             // An empty list is a setting of its own, "no capabilities", and must stay distinct
             // from a row without the member, where the flag is false.
             EXPECT_TRUE(p.capabilities_set);
             EXPECT_EQ(p.capabilities, 0u);
         }}},
        {"no_new_privs", {R"(,"no_new_privs":true)", "", R"(,"no_new_privs":true)", [](const P& p) {
             EXPECT_TRUE(p.no_new_privs);
         }}},
        {"no_new_privs false", {R"(,"no_new_privs":false)", "", R"(,"no_new_privs":false)", none}},
        {"limits", {R"(,"limits":{"core":0,"nofile":[64,4096],"as":"unlimited","fsize":[1,"unlimited"],"cpu":5})", "",
                    R"(,"limits":{"core":0,"nofile":[64,4096],"as":"unlimited","fsize":[1,"unlimited"],"cpu":5})",
                    [](const P& p) {
                        // The positions are those of the program's own limit table, not the
                        // RLIMIT_ constants: core is at 0 here, while RLIMIT_CORE is 4 on Linux.
                        // The five limits set bits 0, 1, 2, 7 and 8.
                        EXPECT_EQ(p.limits_set, (1u << 0) | (1u << 1) | (1u << 2) | (1u << 8) | (1u << 7));
                        // A single number sets both bounds, so "core":0 gives 0 for soft and hard;
                        // a pair such as [64,4096] gives them in the order soft, hard.
                        EXPECT_EQ(p.limits[0].rlim_cur, 0u);
                        EXPECT_EQ(p.limits[0].rlim_max, 0u);
                        EXPECT_EQ(p.limits[1].rlim_cur, 64u);
                        EXPECT_EQ(p.limits[1].rlim_max, 4096u);
                        EXPECT_EQ(p.limits[2].rlim_cur, RLIM_INFINITY);
                        EXPECT_EQ(p.limits[2].rlim_max, RLIM_INFINITY);
                        EXPECT_EQ(p.limits[8].rlim_cur, 1u);
                        EXPECT_EQ(p.limits[8].rlim_max, RLIM_INFINITY);
                        EXPECT_EQ(p.limits[7].rlim_cur, 5u);
                    }}},
        {"no limits", {R"(,"limits":{})", "", R"(,"limits":{})", none}},
        {"oom_score_adj and nice at their bounds", {R"(,"oom_score_adj":-1000,"nice":19)", "",
                                                    R"(,"oom_score_adj":-1000,"nice":19)", [](const P& p) {
                                                        EXPECT_TRUE(p.oom_score_adj_set);
                                                        EXPECT_EQ(p.oom_score_adj, -1000);
                                                        EXPECT_TRUE(p.nice_set);
                                                        EXPECT_EQ(p.nice, 19);
                                                    }}},
        {"oom_score_adj 0 is set", {R"(,"oom_score_adj":0,"nice":-20)", "", "?", [](const P& p) {
             // The flag has to be set although the value is 0, as 0 is a valid score and not the
             // same as leaving the score alone.
             EXPECT_TRUE(p.oom_score_adj_set);
             EXPECT_EQ(p.nice, -20);
         }}},
        // Refused.
        {"unknown user", {R"(,"user":"no-such-user-here")", R"("user" "no-such-user-here": unknown)", "", none}},
        {"user negative", {R"(,"user":-1)", R"("user" -1: invalid)", "", none}},
        {"user 2^32-1", {R"(,"user":4294967295)", R"("user" 4294967295: invalid)", "", none}},
        {"user a fraction", {R"(,"user":1.5)", R"("user" 1.5: invalid)", "", none}},
        {"user true", {R"(,"user":true)", R"("user" true: invalid)", "", none}},
        {"unknown group", {R"(,"user":"nobody","group":"no-such-group")", R"("group" "no-such-group": unknown)", "", none}},
        {"group an array", {R"(,"group":[0])", R"("group" [0]: invalid)", "", none}},
        {"unknown capability", {R"(,"capabilities":["net_admin","cap_net_raw"])",
                                R"("capabilities" "cap_net_raw": unknown)", "", none}},
        {"capability in capitals", {R"(,"capabilities":["NET_RAW"])", R"("capabilities" "NET_RAW": unknown)", "", none}},
        {"limit in capitals", {R"(,"limits":{"CPU":5})", R"("CPU" 5: unknown)", "", none}},
        {"limit above 2^32-2", {R"(,"limits":{"as":4294967295})", R"("as" 4294967295: invalid)", "", none}},
        {"capability a number", {R"(,"capabilities":[12])", R"("capabilities" 12: unknown)", "", none}},
        {"capabilities a string", {R"(,"capabilities":"net_admin")", R"("capabilities" "net_admin": invalid)", "", none}},
        {"no_new_privs 1", {R"(,"no_new_privs":1)", R"("no_new_privs" 1: invalid)", "", none}},
        {"limits an array", {R"(,"limits":[0])", R"("limits" [0]: invalid)", "", none}},
        {"unknown limit", {R"(,"limits":{"rss":5})", R"("rss" 5: unknown)", "", none}},
        {"limit negative", {R"(,"limits":{"nofile":-1})", R"("nofile" -1: invalid)", "", none}},
        {"soft above hard", {R"(,"limits":{"core":0,"nofile":[10,5]})", R"("nofile" [10,5]: invalid)", "", none}},
        {"soft unlimited below hard", {R"(,"limits":{"core":["unlimited",5]})", R"("core" ["unlimited",5]: invalid)", "",
                                       none}},
        {"three bounds", {R"(,"limits":{"core":[1,2,3]})", R"("core" [1,2,3]: invalid)", "", none}},
        {"limit a fraction", {R"(,"limits":{"stack":0.5})", R"("stack" 0.5: invalid)", "", none}},
        {"limit another word", {R"(,"limits":{"stack":"infinity"})", R"("stack" "infinity": invalid)", "", none}},
        {"oom_score_adj too high", {R"(,"oom_score_adj":1001)", R"("oom_score_adj" 1001: invalid)", "", none}},
        {"oom_score_adj a string", {R"(,"oom_score_adj":"500")", R"("oom_score_adj" "500": invalid)", "", none}},
        {"nice too low", {R"(,"nice":-21)", R"("nice" -21: invalid)", "", none}},
        {"nice a fraction", {R"(,"nice":1.5)", R"("nice" 1.5: invalid)", "", none}},
        {"a good member with a bad one", {R"(,"user":"nobody","nice":20)", R"("nice" 20: invalid)", "", none}},
        {"too much to show", {R"(,"capabilities":[)" + [] {
                                  std::string names;
                                  // A hundred quoted names of 11 characters and 99 commas make
                                  // 1199 characters. The names are valid and all mean the same
                                  // bit, so the row can be refused only for the length of its
                                  // text.
                                  for (int i = 0; i < 100; ++i) names += std::string(i ? "," : "") + "\"net_admin\"";
                                  return names;
                              }() + "]",
                              "settings too long", "", none}},
    };
    for (const auto& [label, c] : cases) {
        SCOPED_TRACE(label);
        TempDir dir;
        const std::string path = dir / "config";
        // The row "plain" comes first and has no settings, so the checks on it catch anything that
        // spills over from the row under test.
        kestal_test::write_file(path, R"({"__watch":{"processes":[{"base":"plain"},{"base":"a")" + c.members + "}]}}");
        auto config = std::make_unique<Config>();
        testing::internal::CaptureStdout();
        // A refused row is no load error: the result is still 0 and the row stays in the table,
        // carrying its refusal text.
        ASSERT_EQ(kestal::load_config(path.c_str(), config.get()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(config->process_count, 2);
        EXPECT_STREQ(config->programs[0].refusal, "");
        EXPECT_STREQ(config->programs[0].shown, "");
        EXPECT_FALSE(any_set(config->programs[0].privileges));
        const kestal::ProgramConfig& row = config->programs[1];
        // Compared for usable rows too, where the expected text is empty, so a needless refusal
        // fails here.
        EXPECT_EQ(std::string(row.refusal), c.refusal);
        if (!c.refusal.empty()) {
            EXPECT_STREQ(row.shown, "");  // the state file shows the refusal alone
        } else if (c.shown != "?") {
            // The text is a run of JSON members, each with a leading comma. It is not a plain copy
            // of the input: names appear in lower case even if written as "USER", and the resolved
            // uid and gid are added after the user and group.
            EXPECT_EQ(std::string(row.shown), c.shown);
        }
        c.check(row.privileges);
    }
}

}  // namespace
