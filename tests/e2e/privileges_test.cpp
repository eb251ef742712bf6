// SPDX-License-Identifier: MIT
// Each row's user, group, capabilities, no_new_privs, limits, oom_score_adj
// and nice, as the kernel shows them to the started program itself; rows
// refused at start-up for an unusable setting; a child whose call the system
// refuses; and what the state file and kestal-status show of it all.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

// The sandbox's user and group databases.
constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "engine:x:1500:1500::/nonexistent:/bin/false\n"
    "nobody:x:65534:65534::/nonexistent:/bin/false\n";
// The ids that the cases expect come from here. The user engine has primary group 1500 in kPasswd
// and is listed under netdev and logs, so its group list reads "1500 1600 1700". Uid 2000 stands
// in neither table, which makes it the number without an entry.
constexpr char kGroup[] =
    "root:x:0:\n"
    "engine:x:1500:\n"
    "netdev:x:1600:engine\n"
    "logs:x:1700:engine,nobody\n"
    "nogroup:x:65534:\n";

// A test that names engine, netdev or logs has to build its sandbox from these options, since the
// numeric ids it checks are taken from the two tables above.
Sandbox::Options with_users() {
    Sandbox::Options options;
    options.passwd = kPasswd;
    options.group = kGroup;
    return options;
}

// A configuration of rows, each "NAME" followed by its further members.
std::string config_of(const std::vector<std::pair<std::string, std::string>>& rows, const std::string& watch = "") {
    // The members are pasted in as raw JSON, so they must be empty or start with a comma: "engine"
    // with `,"user":2000` becomes {"base":"engine","user":2000}. The same holds for `watch`, which
    // lands after the closing bracket of the processes array.
    std::string entries;
    for (const auto& [name, members] : rows) {
        entries += (entries.empty() ? "" : ",") + std::string("{\"base\":") + json_string(name) + members + "}";
    }
    return "{\"__watch\":{\"processes\":[" + entries + "]" + watch + "}}";
}

// The supervisor, the configuration and the fake program under each row's
// name (in the data directory too with `in_data`); the fake programs record
// what they run with, and may write their logs whichever user they run as.
void install_rows(const Sandbox& sandbox, const std::vector<std::pair<std::string, std::string>>& rows,
                  const std::string& watch = "", bool in_data = false) {
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", config_of(rows, watch));
    for (const auto& row : rows) {
        sandbox.install_fake(std::string(kProgDir) + "/" + row.first);
        if (in_data) sandbox.install_fake("/data/" + row.first);
    }
    // A fake program running as uid 1500 or 2000 has to create its record here, so the directory
    // is open to all users, with the sticky bit as on /tmp. chmod sets the mode whatever the umask
    // is. ASSERT_EQ compiles only in a function that returns void.
    ASSERT_EQ(::chmod(sandbox.host(kFakeDir).c_str(), 01777), 0);
}

// read_found depends on the record that this variable asks for, so a test that inspects privileges
// must start the supervisor with this command and not with an empty one.
Sandbox::Command recording() {
    Sandbox::Command command;
    command.env = {"FAKE_PRIVS=1"};
    return command;
}

// What a started program found, from its record: the lines of
// /proc/self/status by field, /proc/self/limits by its row names ("Max open
// files" -> "64 128"), oom_score_adj, nice and whether it could open a raw
// socket.
struct Found {
    // Values have their whitespace reduced to single blanks, so "Uid" reads like "1500 1500 1500
    // 1500": the real, effective, saved and filesystem ids in the kernel's order.
    std::map<std::string, std::string> status;
    std::map<std::string, std::string> limits;
    // Kept as text, like the nice value, so that it compares directly with both a case's literal
    // and the supervisor's own value.
    std::string oom_score_adj;
    std::string nice;
    std::string raw_socket;
};

// Splits at whitespace and joins with single blanks, so the tabs of /proc files do not matter to
// comparisons. Blank text gives "", which is what a process without supplementary groups shows for
// "Groups" and what several cases expect.
std::string words_of(const std::string& text) {
    std::istringstream in(text);
    std::string joined;
    for (std::string word; in >> word;) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// Sorts the lines of one record into the fields by their form, as three kinds are mixed in it. The
// pid is the one that starts() reports, since it is part of the record's name. A missing record is
// a failure that does not stop the test here: the result is then empty, and a later status.at()
// throws.
Found read_found(const Sandbox& sandbox, const std::string& name, int pid) {
    Found found;
    const auto text = sandbox.read_file(std::string(kFakeDir) + "/" + name + ".privs." + std::to_string(pid));
    EXPECT_TRUE(text) << "no record of " << name;
    for (const std::string& line : lines_of(text.value_or(""))) {
        const auto colon = line.find(':');
        const auto equals = line.find('=');
        if (line.rfind("Max ", 0) == 0) {
            // "Max open files            64                   128                  files"
            const auto values = line.find_first_of("0123456789u", 26);
            // The name fills the first 26 columns. The search for the values starts after them and
            // accepts a digit or the "u" of "unlimited"; begun earlier, it would stop at the "u"
            // in "Max cpu time". If no value is found, the stream is empty and both limits stay
            // empty strings.
            const std::string name_part = words_of(line.substr(0, 26));
            std::istringstream in(line.substr(values == std::string::npos ? line.size() : values));
            std::string soft, hard;
            in >> soft >> hard;
            // Only the soft and hard values are taken, so the unit at the end of the line is
            // dropped: "64 128", not "64 128 files".
            found.limits[name_part] = soft + " " + hard;
        } else if (equals != std::string::npos && (colon == std::string::npos || equals < colon)) {
            // A line such as "nice=7" comes here. The equals sign has to stand before any colon,
            // so a status line with an equals sign somewhere in its value is still read as a
            // status line.
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "oom_score_adj") found.oom_score_adj = value;
            if (key == "nice") found.nice = value;
            if (key == "raw_socket") found.raw_socket = value;
        } else if (colon != std::string::npos) {
            // Splits at the first colon only, so further colons stay part of the value.
            found.status[line.substr(0, colon)] = words_of(line.substr(colon + 1));
        }
    }
    return found;
}

// The same fields of a process of this machine (the supervisor).
Found read_found_of(pid_t host_pid) {
    // Read from outside through the host's /proc, so this needs the pid as the host sees it, not
    // as the sandbox does. The limits and raw_socket stay empty, and a case cannot be compared
    // with the supervisor on those.
    Found found;
    for (const std::string& line : lines_of(slurp("/proc/" + std::to_string(host_pid) + "/status"))) {
        const auto colon = line.find(':');
        if (colon != std::string::npos) found.status[line.substr(0, colon)] = words_of(line.substr(colon + 1));
    }
    found.oom_score_adj = words_of(slurp("/proc/" + std::to_string(host_pid) + "/oom_score_adj"));
    errno = 0;
    found.nice = std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(host_pid)));
    return found;
}

// Parses the zero-padded hexadecimal of the Cap lines, so masks compare as numbers:
// "0000000000003000" equals bit(12) | bit(13), that is 0x1000 + 0x2000.
std::uint64_t mask(const std::string& hex) { return std::stoull(hex, nullptr, 16); }
// The one is 64 bits wide before the shift, as the kernel's masks are; a plain int would overflow
// for capabilities numbered from 31 up.
constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }
// These are the bit positions that Linux gives the capabilities in its masks, so they must match
// the kernel's numbering and not an order of our own.
constexpr int kNetBindService = 10;
constexpr int kNetAdmin = 12;
constexpr int kNetRaw = 13;

// What a row asks and what its program must find. An id of -1 is the
// supervisor's own; a capability mask of nullopt too ("bounding" of the
// supervisor's, restricted to the list when set).
struct PrivCase {
    // Also becomes the name of the test instance, so it must be unique and made of letters and
    // digits.
    const char* label;
    // Goes into the row through config_of, hence the leading comma whenever it is not empty.
    const char* members;
    long uid;
    long gid;
    // An empty string is not the same as "-": it demands that the program has no supplementary
    // groups at all.
    const char* groups;  // "-": the supervisor's
    // Zero and nullopt differ: 0 is what an empty list must give, every set cleared, while nullopt
    // means that the row has no list and the checks depend on its user.
    std::optional<std::uint64_t> caps;  // inheritable, permitted, effective, ambient and bounding
    // Tests the capabilities by their effect and not only by the masks: a raw socket opens only
    // when net_raw is effective.
    bool raw_socket;
    // Rows that are not named here are not compared, so a case lists just the limits it sets.
    std::map<std::string, std::string> limits;  // rows of /proc/self/limits that must read so
    const char* oom_score_adj;                  // null: the supervisor's
    const char* nice;
};

// Without this, googletest would print the raw bytes of the struct when it describes a case.
void PrintTo(const PrivCase& c, std::ostream* os) { *os << c.label; }

// The cases below register as Members/RowPrivileges, so the plain tests that also use the name
// RowPrivileges form a suite of their own and do not use this fixture.
class RowPrivileges : public ::testing::TestWithParam<PrivCase> {};

// Runs one row and compares the program's record with fixed values or, where the case leaves
// something open, with the supervisor's own state read from the host. That makes the expectations
// independent of the privileges the sandbox happens to give the supervisor.
TEST_P(RowPrivileges, AreWhatTheProgramFindsInTheKernel) {
    const PrivCase& c = GetParam();
    Sandbox sandbox(with_users());
    install_rows(sandbox, {{"engine", c.members}});
    sandbox.start(recording());
    ASSERT_TRUE(sandbox.wait_starts("engine", 1)) << sandbox.output();
    const Found found = read_found(sandbox, "engine", sandbox.starts("engine").at(0).pid);
    const Found own = read_found_of(sandbox.main_host_pid());

    // All four ids must have changed. A child that changed only its effective id would keep the
    // old one as its saved id and could switch back, and its line would not be four equal numbers.
    const auto four = [](long id) {
        const std::string one = std::to_string(id);
        return one + " " + one + " " + one + " " + one;
    };
    const std::string uid = c.uid < 0 ? own.status.at("Uid") : four(c.uid);
    const std::string gid = c.gid < 0 ? own.status.at("Gid") : four(c.gid);
    EXPECT_EQ(found.status.at("Uid"), uid);
    EXPECT_EQ(found.status.at("Gid"), gid);
    EXPECT_EQ(found.status.at("Groups"), std::string(c.groups) == "-" ? own.status.at("Groups") : std::string(c.groups));
    // With a list, the five sets must all equal it. The ambient set carries the capabilities over
    // exec for a user other than root, and the bounding set limits what the program could ever
    // regain.
    if (c.caps) {
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"}) {
            EXPECT_EQ(mask(found.status.at(set)), *c.caps) << set;
        }
    } else if (c.uid > 0) {
        // Another user without a list: nothing kept, the bounding set as it was.
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(mask(found.status.at(set)), 0u) << set;
        EXPECT_EQ(found.status.at("CapBnd"), own.status.at("CapBnd"));
    } else {
        // Reached when neither a list nor a user is set, so also for GroupOnly: a change of group
        // alone must leave every capability set as the supervisor has it.
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"}) {
            EXPECT_EQ(found.status.at(set), own.status.at(set)) << set;
        }
    }
    // The sandbox (bubblewrap) sets no_new_privs for everything it runs, the
    // supervisor too; that the member makes the call is shown below.
    EXPECT_EQ(found.status.at("NoNewPrivs"), "1");
    EXPECT_EQ(found.raw_socket, c.raw_socket ? "1" : "0");
    // A limit missing from the record reads as "?", which fails the comparison with a message
    // instead of throwing from at().
    for (const auto& [row, value] : c.limits) EXPECT_EQ(found.limits.count(row) ? found.limits.at(row) : "?", value) << row;
    EXPECT_EQ(found.oom_score_adj, c.oom_score_adj ? c.oom_score_adj : own.oom_score_adj);
    EXPECT_EQ(found.nice, c.nice ? c.nice : own.nice);
}

// User engine gets 1500 plus its listed groups, by name or by number. Uid 2000 has no entry, so
// its gid equals its uid and it has no further groups. A "group" replaces the primary gid only:
// UserAndGroup has gid 1700 and still "1500 1600 1700". GroupOnly clears the supervisor's
// supplementary groups. A single limit sets soft and hard alike, so "memlock":65536 reads "65536
// 65536", while a pair sets each, as [64,128] reads "64 128".
INSTANTIATE_TEST_SUITE_P(
    Members, RowPrivileges,
    ::testing::Values(
        PrivCase{"None", "", -1, -1, "-", std::nullopt, true, {}, nullptr, nullptr},
        PrivCase{"UserByName", R"(,"user":"engine")", 1500, 1500, "1500 1600 1700", std::nullopt, false, {}, nullptr, nullptr},
        PrivCase{"UserByNumberWithEntry", R"(,"user":1500)", 1500, 1500, "1500 1600 1700", std::nullopt, false, {}, nullptr,
                 nullptr},
        PrivCase{"UserByNumberWithoutEntry", R"(,"user":2000)", 2000, 2000, "", std::nullopt, false, {}, nullptr, nullptr},
        PrivCase{"UserAndGroup", R"(,"user":"engine","group":"logs")", 1500, 1700, "1500 1600 1700", std::nullopt, false, {},
                 nullptr, nullptr},
        PrivCase{"NumberWithGroup", R"(,"user":2000,"group":1600)", 2000, 1600, "", std::nullopt, false, {}, nullptr, nullptr},
        PrivCase{"GroupOnly", R"(,"group":"netdev")", -1, 1600, "", std::nullopt, true, {}, nullptr, nullptr},
        PrivCase{"CapabilitiesKeptForUser", R"(,"user":"engine","capabilities":["net_admin","net_raw"])", 1500, 1500,
                 "1500 1600 1700", bit(kNetAdmin) | bit(kNetRaw), true, {}, nullptr, nullptr},
        PrivCase{"CapabilitiesWithoutRaw", R"(,"user":"engine","capabilities":["net_bind_service"])", 1500, 1500,
                 "1500 1600 1700", bit(kNetBindService), false, {}, nullptr, nullptr},
        PrivCase{"CapabilitiesWithoutUser", R"(,"capabilities":["net_raw"])", -1, -1, "-", bit(kNetRaw), true, {}, nullptr,
                 nullptr},
        PrivCase{"NoCapabilities", R"(,"capabilities":[])", -1, -1, "-", 0, false, {}, nullptr, nullptr},
        PrivCase{"NoNewPrivs", R"(,"no_new_privs":true,"user":"engine")", 1500, 1500, "1500 1600 1700", std::nullopt, false,
                 {}, nullptr, nullptr},
        PrivCase{"Limits",
                 R"(,"limits":{"core":0,"nofile":[64,128],"cpu":[100,"unlimited"],"fsize":"unlimited","nproc":[500,600]})",
                 -1, -1, "-", std::nullopt, true,
                 {{"Max core file size", "0 0"},
                  {"Max open files", "64 128"},
                  {"Max cpu time", "100 unlimited"},
                  {"Max file size", "unlimited unlimited"},
                  {"Max processes", "500 600"}},
                 nullptr, nullptr},
        PrivCase{"LimitsForUser", R"(,"user":"engine","limits":{"core":[0,1024],"memlock":65536})", 1500, 1500,
                 "1500 1600 1700", std::nullopt, false,
                 {{"Max core file size", "0 1024"}, {"Max locked memory", "65536 65536"}}, nullptr, nullptr},
        PrivCase{"OomScoreAdjAndNice", R"(,"oom_score_adj":800,"nice":7)", -1, -1, "-", std::nullopt, true, {}, "800", "7"},
        PrivCase{"Everything",
                 R"(,"user":"engine","group":"netdev","capabilities":["net_admin","net_raw"],"no_new_privs":true,)"
                 R"("limits":{"core":0},"oom_score_adj":1000,"nice":19)",
                 1500, 1600, "1500 1600 1700", bit(kNetAdmin) | bit(kNetRaw), true, {{"Max core file size", "0 0"}}, "1000",
                 "19"}),
    [](const auto& info) { return std::string(info.param.label); });

// The OpenWrt package's own config, with the user and group that the
// package's USERID creates: the engine runs as that user with net_admin and
// net_raw alone, no_new_privs, no core files and oom_score_adj 800.
TEST(RowPrivileges, OfTheOpenWrtPackagesConfig) {
    const std::string dir = std::string(KESTAL_SOURCE_DIR) + "/packaging/openwrt/kestal-supervisor";
    // The four groups are user, uid, group and gid: "USERID:=a=200:b=300" would give a, 200, b and
    // 300. The match refers into the searched string, so `makefile` has to be a named string that
    // lives as long as `id` is read.
    std::smatch id;
    const std::string makefile = slurp(dir + "/Makefile");
    ASSERT_TRUE(std::regex_search(makefile, id, std::regex(R"(USERID:=(\w+)=(\d+):(\w+)=(\d+))"))) << "no USERID";
    Sandbox::Options options;
    // The databases are built from the Makefile's values, not copied here, so a changed id in the
    // package is followed by the expectations below.
    options.passwd = "root:x:0:0:root:/root:/bin/sh\n" + id[1].str() + ":x:" + id[2].str() + ":" + id[4].str() +
                     "::/nonexistent:/bin/false\n";
    options.group = "root:x:0:\n" + id[3].str() + ":x:" + id[4].str() + ":\n";
    Sandbox sandbox(options);
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", slurp(dir + "/files/config"));
    // The fake has to carry the name that the package's config starts, since that config is used
    // unaltered.
    sandbox.install_fake(std::string(kProgDir) + "/kestal-dpi-inner");
    ASSERT_EQ(::chmod(sandbox.host(kFakeDir).c_str(), 01777), 0);
    sandbox.start(recording());
    ASSERT_TRUE(sandbox.wait_starts("kestal-dpi-inner", 1)) << sandbox.output();
    const Found found = read_found(sandbox, "kestal-dpi-inner", sandbox.starts("kestal-dpi-inner").at(0).pid);
    const std::string uid = id[2].str(), gid = id[4].str();
    EXPECT_EQ(found.status.at("Uid"), uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(found.status.at("Gid"), gid + " " + gid + " " + gid + " " + gid);
    // 0x3000 in all five sets: the two capabilities of the package's row and nothing else, in the
    // bounding set as well.
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"}) {
        EXPECT_EQ(mask(found.status.at(set)), bit(kNetAdmin) | bit(kNetRaw)) << set;
    }
    EXPECT_EQ(found.raw_socket, "1");
    EXPECT_EQ(found.limits.count("Max core file size") ? found.limits.at("Max core file size") : "?", "0 0");
    EXPECT_EQ(found.oom_score_adj, "800");
    // The packaged config must also be accepted without a single message from the supervisor.
    EXPECT_EQ(sandbox.output(), "");
}

// The same settings for a program started from the data directory, and for
// its restart.
TEST(RowPrivileges, HoldInPluginModeAndForRestarts) {
    Sandbox sandbox(with_users());
    install_rows(sandbox, {{"engine", R"(,"user":"engine","capabilities":["net_raw"],"oom_score_adj":600)"}}, "", true);
    sandbox.write_file("/data/.bootchk", R"({"version":"4.9.08.2","plugindata":1})");
    // The first start ends with code 1, which brings about the restart that this test needs; the
    // second one stays up for want of a further plan entry.
    sandbox.set_plan("engine", {"exit 1"});
    Sandbox::Command command = recording();
    // Lets the delay before the restart pass at once, so waiting for the second start does not
    // take real time.
    command.sleep_shim = true;
    sandbox.start(command);
    ASSERT_TRUE(sandbox.wait_starts("engine", 2)) << sandbox.output();
    const auto starts = sandbox.starts("engine");
    // The arguments prove that the two records are what they are taken for: both are plugin
    // starts, and the second, with "-r 1", is the restart.
    EXPECT_EQ(starts[0].argv, plugin_argv("engine"));
    EXPECT_EQ(starts[1].argv, plugin_argv("engine", {"-r", "1"}));
    // Every start has its own pid and therefore its own record. Checking both shows that the
    // settings are applied anew to each child and not just to the first.
    for (const FakeStart& start : starts) {
        const Found found = read_found(sandbox, "engine", start.pid);
        EXPECT_EQ(found.status.at("Uid"), "1500 1500 1500 1500");
        EXPECT_EQ(mask(found.status.at("CapAmb")), bit(kNetRaw));
        EXPECT_EQ(found.oom_score_adj, "600");
        EXPECT_EQ(found.raw_socket, "1");
    }
}

// ---------------------------------------------------------------------------

ExecResult run_status(Sandbox& sandbox, const std::vector<std::string>& args = {}) {
    // Tests poll the exit status of this: below they wait for 1 when rows are refused and for 0
    // when none is.
    Sandbox::Command command;
    command.file = kStatusPath;
    command.argv0 = kStatusPath;
    command.args = args;
    return sandbox.exec(command);
}

// Returns a pointer into the parsed tree, so the Json that owns it must outlive the result. A
// document without "programs" counts as having no rows. An unknown name is reported as a failure,
// but the test goes on with nullptr.
const cJSON* program_named(const cJSON* root, const std::string& name) {
    const cJSON* programs = member(root, "programs");
    for (const cJSON* row = programs ? programs->child : nullptr; row; row = row->next) {
        if (cJSON_GetStringValue(member(row, "name")) == name) return row;
    }
    ADD_FAILURE() << "no program " << name;
    return nullptr;
}

// Used to show that a row without settings has none of these. "uid" and "gid" are not written in a
// config: they are the ids that the supervisor worked out from "user" and "group".
constexpr const char* kPrivilegeMembers[] = {"refused",      "user",         "group",  "uid",           "gid",
                                             "capabilities", "no_new_privs", "limits", "oom_score_adj", "nice"};

// An unusable security setting: the row never starts, the others run, and
// the refusal is said once and shown.
TEST(RefusedRow, IsNeverStartedWhileTheOthersRun) {
    Sandbox sandbox(with_users());
    // One setting is unusable in each of three ways: an unknown name, one unknown capability
    // beside a valid one, and a soft limit of 10 above the hard limit of 5. In badcap and badlimit
    // the other values are valid, so one bad value must refuse the whole row.
    install_rows(sandbox, {{"baduser", R"(,"user":"no-such-user")"},
                           {"badcap", R"(,"user":"engine","capabilities":["net_admin","net_foo"])"},
                           {"badlimit", R"(,"limits":{"core":0,"nofile":[10,5]})"},
                           {"good", ""}});
    sandbox.install_status();
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("good", 1)) << sandbox.output();
    // The start of "good" is known from the fake's own record and says nothing yet about what
    // kestal-status can report, so its status is polled too.
    ASSERT_TRUE(wait_until([&] { return run_status(sandbox).status == 1; })) << run_status(sandbox).output;

    // The messages must come in the order of the rows, each naming the member, the offending value
    // and the reason.
    EXPECT_TRUE(has_lines_in_order(sandbox.output(),
                                   {R"(baduser refused: "user" "no-such-user": unknown)",
                                    R"(badcap refused: "capabilities" "net_foo": unknown)",
                                    R"(badlimit refused: "nofile" [10,5]: invalid)"}))
        << sandbox.output();
    for (const char* name : {"baduser", "badcap", "badlimit"}) EXPECT_TRUE(sandbox.starts(name).empty()) << name;

    const Json state(cJSON_Parse(sandbox.read_file("/tmp/.uci/kestal-supervisor.state").value_or("").c_str()));
    ASSERT_TRUE(state);
    EXPECT_EQ(text(program_named(state.get(), "baduser"), "refused"), R"("user" "no-such-user": unknown)");
    EXPECT_EQ(number(program_named(state.get(), "badcap"), "pid"), 0);
    // The row's user engine is valid and would have given uid 1500, so its absence shows that
    // nothing resolved before the bad capability is left behind.
    EXPECT_FALSE(has(program_named(state.get(), "badcap"), "uid"));  // a refused row keeps none of its settings
    for (const char* name : kPrivilegeMembers) EXPECT_FALSE(has(program_named(state.get(), "good"), name)) << name;

    const ExecResult status = run_status(sandbox);
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(has_line(status.output, R"(  baduser: refused ("user" "no-such-user": unknown), 0 endings)"))
        << status.output;
    EXPECT_TRUE(has_line(status.output, R"(  badcap: refused ("capabilities" "net_foo": unknown), 0 endings)"))
        << status.output;
    const ExecResult json = run_status(sandbox, {"-j"});
    EXPECT_EQ(json.status, 1);
    const Json parsed(cJSON_Parse(json.output.c_str()));
    ASSERT_TRUE(parsed) << json.output;
    const cJSON* badlimit = program_named(parsed.get(), "badlimit");
    EXPECT_EQ(text(badlimit, "refused"), R"("nofile" [10,5]: invalid)");
    EXPECT_FALSE(flag(badlimit, "up"));
    // A refused row must not look like one that is merely waiting to be started again.
    EXPECT_FALSE(has(badlimit, "waiting_for_new_pass"));
    EXPECT_TRUE(flag(program_named(parsed.get(), "good"), "up"));
}

// kestal-status shows what each row runs with, and nothing for a row
// without those members.
TEST(PrivilegesShown, InTheStateFileAndKestalStatus) {
    Sandbox sandbox(with_users());
    // The three rows cover every member at once, a user given as a number without an entry, and no
    // member at all. The capabilities are deliberately not in numeric order, so that the output
    // can be checked for keeping the config's order.
    install_rows(sandbox,
                 {{"engine", R"(,"user":"engine","group":"logs","capabilities":["net_raw","net_admin"],"no_new_privs":true,)"
                             R"("limits":{"core":0,"fsize":[1048576,"unlimited"]},"oom_score_adj":500,"nice":5)"},
                  {"numbered", R"(,"user":2000)"},
                  {"plain", ""}});
    sandbox.install_status();
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("plain", 1)) << sandbox.output();
    ASSERT_TRUE(wait_until([&] { return run_status(sandbox).status == 0; })) << run_status(sandbox).output;

    const Json state(cJSON_Parse(sandbox.read_file("/tmp/.uci/kestal-supervisor.state").value_or("").c_str()));
    ASSERT_TRUE(state);
    const std::string state_text = sandbox.read_file("/tmp/.uci/kestal-supervisor.state").value_or("");
    // Compared as raw text because the order and form of the members count: a single limit stays a
    // number, a pair stays an array, and the resolved ids come last. The gid is 1700 because the
    // group logs overrides engine's 1500.
    EXPECT_NE(state_text.find(R"("endings":0,"user":"engine","group":"logs","capabilities":["net_raw","net_admin"],)"
                              R"("no_new_privs":true,"limits":{"core":0,"fsize":[1048576,"unlimited"]},)"
                              R"("oom_score_adj":500,"nice":5,"uid":1500,"gid":1700})"),
              std::string::npos)
        << state_text;
    // A user given as a number stays a number, without quotes. Its gid is taken from the uid, and
    // no "group" is shown since the row has none.
    EXPECT_NE(state_text.find(R"("endings":0,"user":2000,"uid":2000,"gid":2000})"), std::string::npos) << state_text;
    for (const char* name : kPrivilegeMembers) EXPECT_FALSE(has(program_named(state.get(), "plain"), name)) << name;

    const ExecResult status = run_status(sandbox);
    // In the text form a single limit is shown as one value, "core 0", and a pair with a slash,
    // "fsize 1048576/unlimited".
    EXPECT_NE(status.output.find(", 0 endings, user engine, group logs, uid 1500, gid 1700, capabilities net_raw,net_admin, "
                                 "no_new_privs, limits core 0 fsize 1048576/unlimited, oom_score_adj 500, nice 5\n"),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find(", 0 endings, user 2000, uid 2000, gid 2000\n"), std::string::npos) << status.output;
    for (const std::string& line : lines_of(status.output)) {
        if (line.rfind("  plain:", 0) == 0) {
            EXPECT_EQ(line.find("uid"), std::string::npos) << line;
        }
    }

    const ExecResult json = run_status(sandbox, {"-j"});
    const Json parsed(cJSON_Parse(json.output.c_str()));
    ASSERT_TRUE(parsed) << json.output;
    const cJSON* engine = program_named(parsed.get(), "engine");
    EXPECT_EQ(text(engine, "user"), "engine");
    EXPECT_EQ(number(engine, "uid"), 1500);
    EXPECT_EQ(text(engine, "group"), "logs");
    EXPECT_EQ(number(engine, "gid"), 1700);
    // The second entry is net_admin although its number is lower than net_raw's, so the list was
    // not sorted on its way through.
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(member(engine, "capabilities"), 1)), "net_admin");
    EXPECT_TRUE(flag(engine, "no_new_privs"));
    const cJSON* fsize = member(member(engine, "limits"), "fsize");
    EXPECT_EQ(cJSON_GetArrayItem(fsize, 0)->valuedouble, 1048576);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(fsize, 1)), "unlimited");
    EXPECT_EQ(number(engine, "oom_score_adj"), 500);
    EXPECT_EQ(number(engine, "nice"), 5);
    EXPECT_EQ(number(program_named(parsed.get(), "numbered"), "user"), 2000);
    for (const char* name : kPrivilegeMembers) EXPECT_FALSE(has(program_named(parsed.get(), "plain"), name)) << name;
}

// ---------------------------------------------------------------------------

// A call the system refuses the child (here through the shim, as a kernel
// without it would): the program never runs, the start is tried again as a
// start that failed, and it is no exit code of the program: no 129, no failed
// boot, the boot-check record kept. A row without the member is not
// affected, which shows that the call is made only for the member.
struct RefusedCallCase {
    const char* label;
    // The prctl option that the shim refuses, optionally with its first argument after a colon: 38
    // is PR_SET_NO_NEW_PRIVS, and 47:2 is PR_CAP_AMBIENT with PR_CAP_AMBIENT_RAISE.
    const char* fail_prctl;
    const char* members;        // of the row that the call is refused
    // Must not lead to the refused call, as the refusal applies to the children of both rows.
    const char* other_members;  // of a row that runs beside it
    // The name under which the supervisor's message reports the call.
    const char* call;
    // Selects the independent mode of the configuration, in which the test leaves the delays real.
    bool independent;
};

void PrintTo(const RefusedCallCase& c, std::ostream* os) { *os << c.label; }

class RefusedCall : public ::testing::TestWithParam<RefusedCallCase> {};

TEST_P(RefusedCall, IsAStartThatFailedNotAnExitCode) {
    const RefusedCallCase& c = GetParam();
    // Without the shim the call would succeed and the row would simply run, so there would be no
    // failed start to look at.
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "the preload shims cannot reach the binary under test";
    Sandbox sandbox(with_users());
    install_rows(sandbox, {{"engine", c.members}, {"other", c.other_members}}, c.independent ? kIndependent : "", true);
    // Kept in a variable so that the file can be compared byte for byte at the end; any rewrite by
    // the supervisor would show.
    const std::string record = R"({"version":"4.9.08.2","plugindata":1})";
    sandbox.write_file("/data/.bootchk", record);
    Sandbox::Command command = recording();
    command.fail_prctl = c.fail_prctl;
    // Serial: the first restart delays pass at once, then they are served.
    command.sleep_shim = !c.independent;
    command.sleep_real_from = 3;
    sandbox.start(command);

    // The double slash is part of the message as it is printed, so it must stay for the whole-line
    // comparison to match.
    const std::string line = std::string("failed to start /data//engine: ") + c.call + " failed, error is Invalid argument";
    // Two equal lines are needed: the first shows the failure, the second that the start was tried
    // again.
    ASSERT_TRUE(wait_until([&] {
        const auto lines = lines_of(sandbox.output());
        return std::count(lines.begin(), lines.end(), line) >= 2;
    })) << sandbox.output();
    ASSERT_TRUE(sandbox.wait_starts("other", 1)) << sandbox.output();

    // The fakes record their own starts, so an empty list means that the program was never
    // executed, not just that it ended early.
    EXPECT_TRUE(sandbox.starts("engine").empty());
    EXPECT_TRUE(sandbox.running());
    EXPECT_EQ(sandbox.output().find("failed boot"), std::string::npos) << sandbox.output();
    EXPECT_TRUE(exit_lines(sandbox).empty());
    EXPECT_EQ(sandbox.read_file("/data/.bootchk"), record);
    const Json state(cJSON_Parse(sandbox.read_file("/tmp/.uci/kestal-supervisor.state").value_or("").c_str()));
    ASSERT_TRUE(state);
    // A child that could not be set up is not an ending of the program, so the count stays at 0
    // however many attempts were made.
    EXPECT_EQ(number(program_named(state.get(), "engine"), "endings"), 0);
    EXPECT_EQ(number(program_named(state.get(), "engine"), "pid"), 0);
    // Exactly one start: the failing row beside it must not cause the healthy one to be restarted.
    EXPECT_EQ(sandbox.starts("other").size(), 1u);
}

// In the first two cases the rows are mirrored: each neighbour uses the very member whose call is
// refused in the other case, and must still run. The third gives a list without a user, so the
// ambient call is made there too, and its neighbour has no members.
INSTANTIATE_TEST_SUITE_P(
    Child, RefusedCall,
    ::testing::Values(RefusedCallCase{"AmbientCapabilities", "47:2", R"(,"user":"engine","capabilities":["net_raw"])",
                                      R"(,"user":"engine","no_new_privs":true)", "PR_CAP_AMBIENT_RAISE", false},
                      RefusedCallCase{"NoNewPrivs", "38", R"(,"no_new_privs":true)",
                                      R"(,"user":"engine","capabilities":["net_raw"])", "PR_SET_NO_NEW_PRIVS", false},
                      RefusedCallCase{"AmbientCapabilitiesIndependent", "47:2", R"(,"capabilities":["net_admin"])", "",
                                      "PR_CAP_AMBIENT_RAISE", true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestal_e2e
