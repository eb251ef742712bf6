// SPDX-License-Identifier: MIT
// The supervision cycle, driven by the way the fake programs end: restarts
// and their delays, the exit-code protocol, update packages, the failed-boot
// fallback and fork failures.  Each case gives two programs, alpha and beta,
// a plan for each, and what the supervisor must have done once the plans are
// played out.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

namespace fs = std::filesystem;

// A case's package is put here before the start and moves to the path below only when a plan's
// "drop" step runs, so the supervisor's first pass finds no package there.
constexpr char kPackageSource[] = "/tmp/fake/package";  // where a plan drops the package from
constexpr char kPackage[] = "/tmp/.uci/ttupgrade.tgz";
constexpr char kRecord[] = "/data/.bootchk";
// Stands in for the content of a missing file, so that one string comparison covers both outcomes.
// A case that leaves `record` unset does not have the file looked at.
constexpr char kAbsent[] = "(absent)";

// kTarGz is a real archive, for exit code 130, which unpacks it. kBytes is plain random data, for
// 131 and 132, which copy the package as it is.
enum class Package { kNone, kTarGz, kBytes };

// An instance of a program, by its start (0 for the first).
struct Instance {
    std::string name;
    // Counts from 0, while the start markers in the plans count from 1: {"alpha", 1} is the
    // instance that made alpha.start2.
    std::size_t start;
};

// The fields down to `slow_fork` set the scene; those from `starts` on are what must come of it.
// `exit_lines` and `sleeps` are compared whole in every case, so leaving them empty demands that
// no exit was reported and no restart delay was slept. The optional fields are skipped when unset.
struct CycleCase {
    const char* label = "";
    std::vector<std::string> programs = {"alpha", "beta"};  // the configuration, in this order
    // One entry for each start, in order. A start past the end of its plan is expected to keep
    // running, which is what later_instances_run relies on.
    std::map<std::string, std::vector<std::string>> plans;
    std::vector<std::pair<std::string, std::string>> files;  // planted before the start
    std::vector<std::string> data_programs;                  // fake programs also under /data
    Package package = Package::kNone;
    // The number of the child start that fails, counted from 1; 0 lets them all succeed. The
    // killall runs at the head of a pass count too: with two programs, the first start of alpha is
    // number 3.
    int fail_fork = 0;
    std::string slow_fork;

    // Compared whole for each program named here, both the number of starts and the arguments of
    // each. A program that is left out is not checked, so a case that expects no start has to say
    // so in `check`.
    std::map<std::string, std::vector<Argv>> starts;  // every start of each program
    std::vector<std::string> exit_lines;
    std::vector<unsigned> sleeps;
    std::vector<std::string> output;      // lines of output, in this order
    // Each index must lie within the expected `starts` of that program, because the pid is looked
    // up in the recorded starts once those have been waited for.
    std::vector<Instance> reaped_stale;   // killed by name, reaped as "No such pid"
    std::optional<int> exit_status;       // the supervisor ends with it
    // Stricter than `output`, which lets other lines stand in between: this one also proves that
    // nothing else was printed. The exit lines are not part of it.
    std::optional<std::string> exact_output;
    std::optional<std::string> record;    // /data/.bootchk afterwards, or kAbsent
    std::vector<std::string> terminated;  // their last instance got SIGTERM
    std::function<void(const Sandbox&, const std::string& package)> check;
};

// A gzip tar holding the fake programs alpha and beta and a data file.
std::string make_tar_gz(const Sandbox& sandbox) {
    // The programs have to be in the archive because the pass after the unpacking is a plugin
    // boot, which runs them from /data.
    sandbox.install_fake("/tmp/staging/alpha");
    sandbox.install_fake("/tmp/staging/beta");
    sandbox.write_file("/tmp/staging/payload.txt", "payload\n");
    // The names are relative to the staging directory, so unpacking under /data gives
    // /data/payload.txt, the path that unpack_update reads back.
    return tar_gz(sandbox, "/tmp/staging", {"alpha", "beta", "payload.txt"});
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CycleCase. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.label; }

class Cycle : public ::testing::TestWithParam<CycleCase> {};

// Everything is planted before the start, then the test waits for the expected events and only
// afterwards compares. The waits prove that enough has happened; the comparisons that follow catch
// what is wrong or too much.
TEST_P(Cycle, PlaysOut) {
    const CycleCase& c = GetParam();
    // A case that restarts a program after a delay, or disturbs child starts,
    // needs the preload shims; the others also run where a binary cannot
    // take them (a static one).
    const bool needs_shims = !c.sleeps.empty() || c.fail_fork > 0 || !c.slow_fork.empty();
    // GTEST_SKIP returns from the test body, so no sandbox is set up for a case that cannot run
    // here.
    if (needs_shims && !Sandbox::shims_usable()) GTEST_SKIP() << "needs the LD_PRELOAD shims";
    Sandbox sandbox;
    install_programs(sandbox, c.programs);
    install_unpack_tool(sandbox);
    for (const auto& name : c.data_programs) sandbox.install_fake("/data/" + name);
    for (const auto& [name, plan] : c.plans) sandbox.set_plan(name, plan);
    // Written after the programs are installed, so that a case bringing its own config, as
    // plugin_trial does, has the last word on that path.
    for (const auto& [path, content] : c.files) sandbox.write_file(path, content);
    std::string package;
    if (c.package == Package::kTarGz) package = make_tar_gz(sandbox);
    // The fixed seed gives the same bytes in every run. The length of 3000 is below the 5000 of
    // kLongerFile on purpose: a copy that fails to cut the old file short leaves a tail, and the
    // comparison fails.
    if (c.package == Package::kBytes) package = random_bytes(3000, 20240611);
    if (c.package != Package::kNone) sandbox.write_file(kPackageSource, package);

    Sandbox::Command command;
    // Turned on wherever it can be, even for a case that expects no delay, so that an unexpected
    // restart delay shows up in sleeps(). Where it cannot be used, the cases with delays were
    // skipped above.
    command.sleep_shim = Sandbox::shims_usable();
    command.fail_fork = c.fail_fork;
    command.slow_fork = c.slow_fork;
    sandbox.start(command);

    // Wait until everything expected has happened.
    for (const auto& [name, starts] : c.starts) {
        // An assertion and not an expectation, because the code below indexes into these starts
        // and calls back() on them. It waits for the number of starts alone; their arguments are
        // compared later.
        ASSERT_TRUE(sandbox.wait_starts(name, starts.size())) << name << "\n" << sandbox.output();
    }
    // This wait looks at one line at a time, so a line expected twice, as in exit_11_and_sigterm,
    // may be satisfied by its first appearance. The order is left to has_lines_in_order below.
    for (const auto& line : c.output) ASSERT_TRUE(sandbox.wait_output(line)) << line;
    for (const auto& [name, start] : c.reaped_stale) {
        // The pid differs in every run, so the line is built from the pid that the instance itself
        // recorded at its start.
        const std::string line = "No such pid(" + std::to_string(sandbox.starts(name).at(start).pid) + ") for reexec";
        EXPECT_TRUE(sandbox.wait_output(line)) << line;
    }
    if (c.exit_status) {
        // Waited for only when the case expects an end; in the other cases the supervisor is still
        // running while the results are compared.
        EXPECT_EQ(sandbox.wait_exit(), c.exit_status);
    }

    for (const auto& [name, starts] : c.starts) EXPECT_EQ(argvs(sandbox, name), starts) << name;
    EXPECT_EQ(exit_lines(sandbox), c.exit_lines);
    EXPECT_EQ(sandbox.sleeps(), c.sleeps);
    EXPECT_TRUE(has_lines_in_order(sandbox.output(), c.output)) << sandbox.output();
    if (c.exact_output) {
        EXPECT_EQ(sandbox.output(), *c.exact_output);
    }
    if (c.record) {
        EXPECT_EQ(sandbox.read_file(kRecord).value_or(kAbsent), *c.record);
    }
    for (const auto& name : c.terminated) {
        // The pid of the last instance is what counts, so a SIGTERM that reached an earlier
        // instance of the same program does not satisfy the case.
        const int pid = sandbox.starts(name).back().pid;
        // Polled, because the program notes the signal in its own time, which may be after the
        // supervisor has ended.
        EXPECT_TRUE(wait_until([&] {
            const auto terms = sandbox.terms(name);
            return std::find(terms.begin(), terms.end(), pid) != terms.end();
        })) << name << " got no SIGTERM";
    }
    if (c.check) c.check(sandbox, package);
}

// The latest instance of each program is still running.
void later_instances_run(const Sandbox& sandbox) {
    // Both names are fixed here, and back() needs at least one recorded start, so this fits only
    // cases in which alpha and beta have both been started.
    for (const char* name : {"alpha", "beta"}) {
        EXPECT_TRUE(sandbox.alive(sandbox.starts(name).back().pid)) << name;
    }
}

void package_consumed(const Sandbox& sandbox) { EXPECT_FALSE(sandbox.exists(kPackage)); }

// A program that a new pass kills, or that the supervisor's end terminates,
// must have recorded its start first: the ending that triggers it waits.
const std::string kAfterAlpha = "waitfor /tmp/fake/alpha.start1 ";
// The trailing space lets the steps be joined into one plan entry. kAfterBeta + kDrop + "exit 130"
// reads: waitfor /tmp/fake/beta.start1 drop /tmp/fake/package /tmp/.uci/ttupgrade.tgz exit 130.
const std::string kAfterBeta = "waitfor /tmp/fake/beta.start1 ";
const std::string kDrop = std::string("drop ") + kPackageSource + " " + kPackage + " ";
// Planted at the target of a package copy, to show that the copy replaces the old content and does
// not just overwrite its beginning.
const std::string kLongerFile(5000, 'x');

CycleCase exit_zero() {
    CycleCase c;
    c.label = "ExitZeroRestartsThatProgramAloneWithoutCode";
    c.plans = {{"alpha", {"exit 0"}}};
    // A restart after code 0 carries no "-r", unlike one after any other code in these cases.
    // Beta's single start shows that the other program was left alone.
    c.starts = {{"alpha", {{"alpha"}, {"alpha"}}}, {"beta", {{"beta"}}}};
    c.exit_lines = {"alpha exited normally with code(0)"};
    c.sleeps = {10};
    c.output = {"Will restart normal prog after 10 secs"};
    c.check = [](const Sandbox& s, const std::string&) { later_instances_run(s); };
    return c;
}

CycleCase exit_code_then_full_pass() {
    CycleCase c;
    c.label = "ExitCodeGoesToTheRestartAndTheLastCodeToTheNextPass";
    // Alpha's second run creates the file that beta waits for, so beta's 160 cannot come before
    // alpha's restart with "-r 5". Were it earlier, the new pass would swallow that restart and
    // alpha would have two starts instead of three.
    c.plans = {{"alpha", {"exit 5", "touch /tmp/fake/go"}}, {"beta", {"waitfor /tmp/fake/go exit 160"}}};
    c.starts = {{"alpha", {{"alpha"}, {"alpha", "-r", "5"}, {"alpha", "-r", "160"}}},
                {"beta", {{"beta"}, {"beta", "-r", "160"}}}};
    c.exit_lines = {"alpha exited normally with code(5)", "beta exited normally with code(160)"};
    c.sleeps = {10};
    c.output = {"Will restart normal prog after 10 secs"};
    // Alpha's second instance is the one still running when the pass begins. Beta is not listed,
    // since its ending was already reaped and is what began the pass.
    c.reaped_stale = {{"alpha", 1}};
    c.check = [](const Sandbox& s, const std::string&) { later_instances_run(s); };
    return c;
}

CycleCase exit_11_and_sigterm() {
    CycleCase c;
    c.label = "Exit11AndSigtermRestartAfterTenSecondsAndLeaveTheSegvCount";
    // Exit code 11 and death by signal 11 both reach the program as "-r 11", yet only the signal
    // is a segfault. That comes last here: its delay of 60 is the first step of the back-off, and
    // would be longer had one of the two earlier endings been counted.
    c.plans = {{"alpha", {"exit 11", "touch /tmp/fake/go"}}, {"beta", {"waitfor /tmp/fake/go signal 15", "signal 11"}}};
    c.starts = {{"alpha", {{"alpha"}, {"alpha", "-r", "11"}}},
                {"beta", {{"beta"}, {"beta", "-r", "15"}, {"beta", "-r", "11"}}}};
    c.exit_lines = {"alpha exited normally with code(11)", "beta killed by signal(15)", "beta killed by signal(11)"};
    c.sleeps = {10, 10, 60};
    c.output = {"Will restart normal prog after 10 secs", "Will restart normal prog after 10 secs",
                "Will restart segv prog after 60 secs"};
    return c;
}

CycleCase segv_backoff() {
    CycleCase c;
    c.label = "SegfaultsBackOffAcrossPrograms";
    // The start markers force the crashes to alternate: alpha, then beta once alpha has restarted,
    // then alpha once beta has, then beta again. Without them the order of the exit lines would be
    // a race.
    c.plans = {{"alpha", {"signal 11", "waitfor /tmp/fake/beta.start2 signal 11"}},
               {"beta", {"waitfor /tmp/fake/alpha.start2 signal 11", "waitfor /tmp/fake/alpha.start3 signal 11"}}};
    c.starts = {{"alpha", {{"alpha"}, {"alpha", "-r", "11"}, {"alpha", "-r", "11"}}},
                {"beta", {{"beta"}, {"beta", "-r", "11"}, {"beta", "-r", "11"}}}};
    c.exit_lines = {"alpha killed by signal(11)", "beta killed by signal(11)", "alpha killed by signal(11)",
                    "beta killed by signal(11)"};
    // The count is shared by the programs: beta's first crash already waits 660 seconds because
    // alpha's came before it. The steps grow by 600 up to the third, and the fourth goes to 7200.
    c.sleeps = {60, 660, 1260, 7200};
    c.output = {"Will restart segv prog after 60 secs", "Will restart segv prog after 660 secs",
                "Will restart segv prog after 1260 secs", "Will restart segv prog after 7200 secs"};
    return c;
}

CycleCase restart_all() {
    CycleCase c;
    c.label = "ExitCode160RestartsEveryProgram";
    c.plans = {{"beta", {kAfterAlpha + "exit 160"}}};
    // `sleeps` is left empty, so the new pass has to begin without a restart delay. Alpha gets "-r
    // 160" as well, although it was beta that ended with it.
    c.starts = {{"alpha", {{"alpha"}, {"alpha", "-r", "160"}}}, {"beta", {{"beta"}, {"beta", "-r", "160"}}}};
    c.exit_lines = {"beta exited normally with code(160)"};
    c.reaped_stale = {{"alpha", 0}};
    c.check = [](const Sandbox& s, const std::string&) {
        later_instances_run(s);
        EXPECT_TRUE(s.terms("alpha").empty());  // killed with SIGKILL
    };
    return c;
}

CycleCase unpack_update() {
    CycleCase c;
    c.label = "ExitCode130UnpacksThePackageAndBootsInPluginMode";
    c.package = Package::kTarGz;
    c.plans = {{"alpha", {kAfterBeta + kDrop + "exit 130"}}};
    // The plugin arguments on the second start show that the same supervisor changed mode between
    // two passes, with the exit code still handed on to both programs.
    c.starts = {{"alpha", {{"alpha"}, plugin_argv("alpha", {"-r", "130"})}},
                {"beta", {{"beta"}, plugin_argv("beta", {"-r", "130"})}}};
    c.exit_lines = {"alpha exited normally with code(130)"};
    c.reaped_stale = {{"beta", 0}};
    c.record = R"({"version":"4.9.08.2","plugindata":1})";
    c.check = [](const Sandbox& s, const std::string&) {
        package_consumed(s);
        EXPECT_EQ(s.read_file("/data/payload.txt"), "payload\n");
        later_instances_run(s);
    };
    return c;
}

// `file` is where the package must end up and `member` is the key that the record must then hold.
// The pass that follows is a normal boot, so the expected arguments are the plain ones.
CycleCase copy_update(int code, const char* file, const char* member) {
    CycleCase c;
    // The label becomes the test's name, so the two uses of this function need different ones.
    c.label = code == 131 ? "ExitCode131CopiesThePackageToInitBin" : "ExitCode132CopiesThePackageToSigBin";
    const std::string r = std::to_string(code);
    c.package = Package::kBytes;
    c.files = {{file, kLongerFile}};
    c.plans = {{"alpha", {kAfterBeta + kDrop + "exit " + r}}};
    c.starts = {{"alpha", {{"alpha"}, {"alpha", "-r", r}}}, {"beta", {{"beta"}, {"beta", "-r", r}}}};
    c.exit_lines = {"alpha exited normally with code(" + r + ")"};
    c.reaped_stale = {{"beta", 0}};
    c.record = std::string(R"({"version":"4.9.08.2",")") + member + "\":1}";
    // The lambda keeps the pointer and not the text, so `file` must outlive the case, as the
    // string literals passed below do.
    c.check = [file](const Sandbox& s, const std::string& package) {
        package_consumed(s);
        EXPECT_EQ(s.read_file(file), package);
        later_instances_run(s);
    };
    return c;
}

CycleCase failed_boot_with_record() {
    CycleCase c;
    c.label = "ExitCode129WithRecordClearsItAndBootsAgain";
    // A record with luadata still means a normal boot, hence the plain arguments at the first
    // start. Its presence is what makes 129 lead to another pass; failed_boot_without_record shows
    // the other outcome.
    c.files = {{kRecord, R"({"version":"4.9.08.2","luadata":1})"}};
    c.plans = {{"alpha", {kAfterBeta + "exit 129"}}};
    c.starts = {{"alpha", {{"alpha"}, {"alpha", "-r", "129"}}}, {"beta", {{"beta"}, {"beta", "-r", "129"}}}};
    c.exit_lines = {"alpha exited normally with code(129)"};
    c.output = {"failed boot, then clean bootchk, and try again"};
    c.reaped_stale = {{"beta", 0}};
    c.record = kAbsent;
    c.check = [](const Sandbox& s, const std::string&) { later_instances_run(s); };
    return c;
}

CycleCase plugin_program_missing() {
    CycleCase c;
    c.label = "PluginProgramMissingFallsBackToNormalBoot";
    // No copy is placed under /data, so the plugin boot finds nothing to execute. The child itself
    // then ends with 129, which takes the ordinary failed-boot path.
    c.programs = {"beta"};
    c.files = {{kRecord, R"({"version":"4.9.08.2","plugindata":1})"}};
    // The failed attempt never reached the fake program and left no start behind, so the normal
    // boot's start is the first one recorded.
    c.starts = {{"beta", {{"beta", "-r", "129"}}}};
    c.exit_lines = {"beta exited normally with code(129)"};
    c.output = {"failed to exec /data//beta, error is No such file or directory",
                "failed boot, then clean bootchk, and try again"};
    c.record = kAbsent;
    return c;
}

CycleCase slow_child_before_exec() {
    // alpha's first child (the third child start) is slow to reach its exec.
    // The supervisor waits for that exec before it starts beta, so alpha has
    // its name when beta's failure starts the next pass; the pass stops it
    // and reaps it as a stale pid. (Under an emulator that turns the shared
    // start into a plain fork, the pass stops it before its exec instead.)
    CycleCase c;
    c.label = "ChildSlowToExecuteIsStoppedByTheNextPass";
    c.files = {{kRecord, R"({"version":"4.9.08.2","plugindata":1})"}};
    c.data_programs = {"alpha", "beta"};
    c.plans = {{"beta", {kAfterAlpha + "exit 129"}}};
    // The number before the colon picks the child start, counted as for fail_fork: two killall
    // runs come first, so 3 is alpha.
    c.slow_fork = "3:1000";
    c.starts = {{"alpha", {plugin_argv("alpha"), {"alpha", "-r", "129"}}},
                {"beta", {plugin_argv("beta"), {"beta", "-r", "129"}}}};
    c.exit_lines = {"beta exited normally with code(129)"};
    c.output = {"failed boot, then clean bootchk, and try again"};
    c.reaped_stale = {{"alpha", 0}};
    c.record = kAbsent;
    c.check = [](const Sandbox& s, const std::string&) { later_instances_run(s); };
    return c;
}

CycleCase failed_boot_without_record() {
    CycleCase c;
    c.label = "ExitCode129WithoutRecordEndsSupervision";
    c.plans = {{"beta", {kAfterAlpha + "exit 129"}}};
    c.starts = {{"alpha", {{"alpha"}}}, {"beta", {{"beta"}}}};
    c.exit_lines = {"beta exited normally with code(129)"};
    c.exit_status = 0;
    c.exact_output = "failed for normal boot, exit\n";
    // The end of supervision asks the remaining program to stop with SIGTERM, while a new pass
    // uses SIGKILL, as restart_all checks.
    c.terminated = {"alpha"};
    return c;
}

CycleCase fork_fails_while_starting() {
    // Forks: killall alpha, killall beta, then the start of alpha fails.
    CycleCase c;
    c.label = "ForkFailureWhileStartingEndsAtOnceAndKeepsTheRecord";
    c.files = {{kRecord, R"({"version":"4.9.08.2","luadata":1})"}};
    c.fail_fork = 3;
    // With no starts to wait for, waiting for the exit is what holds back the checks until the
    // supervisor is done; looking earlier would find no starts whatever it did.
    c.exit_status = 0;
    c.exact_output = "failed to fork\n";
    c.record = R"({"version":"4.9.08.2","luadata":1})";
    c.check = [](const Sandbox& s, const std::string&) {
        EXPECT_TRUE(s.starts("alpha").empty());
        EXPECT_TRUE(s.starts("beta").empty());  // the rows behind are not started
    };
    return c;
}

CycleCase fork_fails_at_restart() {
    // Forks: two killall, two starts, then the restart of alpha.
    CycleCase c;
    c.label = "ForkFailureAtRestartIsAFailedBoot";
    c.files = {{kRecord, R"({"version":"4.9.08.2","luadata":1})"}};
    c.fail_fork = 5;
    c.plans = {{"alpha", {kAfterBeta + "exit 7"}}};
    // The pass after the failed fork hands on 7, the last code a program ended with, and not 129,
    // although the failure is treated as a failed boot. Only the fifth fork fails, so this pass
    // can start both programs.
    c.starts = {{"alpha", {{"alpha"}, {"alpha", "-r", "7"}}}, {"beta", {{"beta"}, {"beta", "-r", "7"}}}};
    c.exit_lines = {"alpha exited normally with code(7)"};
    c.sleeps = {10};
    c.output = {"Will restart normal prog after 10 secs", "failed to fork",
                "failed boot, then clean bootchk, and try again"};
    c.reaped_stale = {{"beta", 0}};
    c.record = kAbsent;
    c.check = [](const Sandbox& s, const std::string&) { later_instances_run(s); };
    return c;
}

// The opt-in fallback from a plugin boot whose programs keep failing.
constexpr char kPluginRecord[] = R"({"version":"4.9.08.2","plugindata":1})";

// A configuration naming `names` with `setting` as its "plugin_fallback".
std::string fallback_config(const std::vector<std::string>& names, const std::string& setting) {
    std::string config = config_for(names);
    // The member goes in before the last two characters of the text, so this depends on how
    // config_for ends its output; a change there moves the insertion point. `setting` is raw JSON
    // and goes in unquoted, which lets a case pass a wrong type such as true.
    config.insert(config.size() - 2, ",\"plugin_fallback\":" + setting);
    return config;
}

// A plugin boot of `names`, with the programs under /data too.
CycleCase plugin_trial(const char* label, const std::vector<std::string>& names, const std::string& setting) {
    CycleCase c;
    c.label = label;
    c.programs = names;
    c.data_programs = names;
    // An empty setting leaves the member out of the configuration altogether, which is not the
    // same as giving it an invalid value.
    const std::string config = setting.empty() ? config_for(names) : fallback_config(names, setting);
    c.files = {{kRecord, kPluginRecord}, {std::string(kProgDir) + "/config", config}};
    return c;
}

// The fallback hands on 129 whatever the programs really ended with: in exit_trial_falls_back both
// runs exit with 1, and the normal boot still gets "-r 129".
Argv normal_after_fallback(const std::string& name) { return {name, "-r", "129"}; }

CycleCase segv_trial_falls_back() {
    CycleCase c = plugin_trial("PluginEngineCrashingWithSegvFallsBackAfterThreeRuns", {"alpha"},
                               R"({"failures":3,"healthy_after":300})");
    c.plans = {{"alpha", {"signal 11", "signal 11", "signal 11"}}};
    c.starts = {{"alpha",
                 {plugin_argv("alpha"), plugin_argv("alpha", {"-r", "11"}), plugin_argv("alpha", {"-r", "11"}),
                  normal_after_fallback("alpha")}}};
    c.exit_lines = {"alpha killed by signal(11)", "alpha killed by signal(11)", "alpha killed by signal(11)"};
    // Three crashes but two delays: the third failure reaches the limit and falls back at once,
    // without the 1260 seconds that would come next.
    c.sleeps = {60, 660};
    c.exact_output =
        "Will restart segv prog after 60 secs\n"
        "Will restart segv prog after 660 secs\n"
        "plugin failed 3 times, then clean bootchk, and try again\n";
    c.record = kAbsent;
    return c;
}

CycleCase exit_trial_falls_back() {
    CycleCase c = plugin_trial("PluginEngineExitingAtOnceFallsBackAfterTwoRuns", {"alpha"}, R"({"failures":2})");
    c.plans = {{"alpha", {"exit 1", "exit 1"}}};
    c.starts = {{"alpha", {plugin_argv("alpha"), plugin_argv("alpha", {"-r", "1"}), normal_after_fallback("alpha")}}};
    c.exit_lines = {"alpha exited normally with code(1)", "alpha exited normally with code(1)"};
    c.sleeps = {10};
    c.exact_output =
        "Will restart normal prog after 10 secs\n"
        "plugin failed 2 times, then clean bootchk, and try again\n";
    c.record = kAbsent;
    return c;
}

CycleCase helper_row_counts() {
    CycleCase c = plugin_trial("PluginHelperRowCrashingCountsToo", {"alpha", "beta"}, R"({"failures":2})");
    c.plans = {{"beta", {kAfterAlpha + "signal 6", "signal 6"}}};
    c.starts = {{"alpha", {plugin_argv("alpha"), normal_after_fallback("alpha")}},
                {"beta", {plugin_argv("beta"), plugin_argv("beta", {"-r", "6"}), normal_after_fallback("beta")}}};
    c.exit_lines = {"beta killed by signal(6)", "beta killed by signal(6)"};
    c.sleeps = {10};
    c.output = {"plugin failed 2 times, then clean bootchk, and try again"};
    // Alpha never failed, but the fallback is a new pass for all programs, so its running plugin
    // instance is killed and reaped as well.
    c.reaped_stale = {{"alpha", 0}};
    c.record = kAbsent;
    c.check = [](const Sandbox& s, const std::string&) { later_instances_run(s); };
    return c;
}

CycleCase healthy_run_resets_the_count() {
    // fail, healthy (2 s against 1 s), fail, fail: only the last two are in a row.
    CycleCase c = plugin_trial("PluginRunLongerThanHealthyAfterStartsTheCountAgain", {"alpha"},
                               R"({"failures":2,"healthy_after":1})");
    // The count goes 1, 0, 1, 2. Had the long run not cleared it, the limit of 2 would have been
    // reached before the fourth run.
    c.plans = {{"alpha", {"exit 1", "sleepms 2000 exit 1", "exit 1", "exit 1"}}};
    const Argv again = plugin_argv("alpha", {"-r", "1"});
    c.starts = {{"alpha", {plugin_argv("alpha"), again, again, again, normal_after_fallback("alpha")}}};
    c.exit_lines = std::vector<std::string>(4, "alpha exited normally with code(1)");
    c.sleeps = {10, 10, 10};
    c.output = {"plugin failed 2 times, then clean bootchk, and try again"};
    c.record = kAbsent;
    return c;
}

CycleCase new_pass_starts_the_count_again() {
    // fail, 160 (a new plugin pass), fail: one failure in each pass.
    CycleCase c = plugin_trial("PluginExit160StartsANewPassWithTheCountAtZero", {"alpha"}, R"({"failures":2})");
    // The count goes 1, back to 0 with the new pass, then 1, which stays below the limit of 2. The
    // 160 adds no delay, so there are two sleeps for three endings.
    c.plans = {{"alpha", {"exit 1", "exit 160", "exit 1"}}};
    c.starts = {{"alpha",
                 {plugin_argv("alpha"), plugin_argv("alpha", {"-r", "1"}), plugin_argv("alpha", {"-r", "160"}),
                  plugin_argv("alpha", {"-r", "1"})}}};
    c.exit_lines = {"alpha exited normally with code(1)", "alpha exited normally with code(160)",
                    "alpha exited normally with code(1)"};
    c.sleeps = {10, 10};
    c.exact_output =
        "Will restart normal prog after 10 secs\n"
        "Will restart normal prog after 10 secs\n";
    c.record = kPluginRecord;
    return c;
}

CycleCase exit_129_keeps_its_meaning() {
    CycleCase c = plugin_trial("PluginExit129IsStillAFailedBoot", {"alpha"}, R"({"failures":3})");
    c.plans = {{"alpha", {"exit 1", "exit 129"}}};
    // The 129 acts at once, with the count still below the limit of 3. The exact output tells the
    // two ways apart, since both remove the record and hand on 129.
    c.starts = {{"alpha", {plugin_argv("alpha"), plugin_argv("alpha", {"-r", "1"}), normal_after_fallback("alpha")}}};
    c.exit_lines = {"alpha exited normally with code(1)", "alpha exited normally with code(129)"};
    c.sleeps = {10};
    c.exact_output =
        "Will restart normal prog after 10 secs\n"
        "failed boot, then clean bootchk, and try again\n";
    c.record = kAbsent;
    return c;
}

CycleCase normal_mode_never_falls_back() {
    CycleCase c;
    c.label = "NormalModeWithTheSettingKeepsTheUsualBackOff";
    c.programs = {"alpha"};
    // A limit of 1 would act on the very first crash if the setting applied to a normal boot, so
    // four crashes with the full back-off show that it does not.
    c.files = {{std::string(kProgDir) + "/config", fallback_config({"alpha"}, R"({"failures":1})")}};
    c.plans = {{"alpha", {"signal 11", "signal 11", "signal 11", "signal 11"}}};
    const Argv again = {"alpha", "-r", "11"};
    c.starts = {{"alpha", {{"alpha"}, again, again, again, again}}};
    c.exit_lines = std::vector<std::string>(4, "alpha killed by signal(11)");
    c.sleeps = {60, 660, 1260, 7200};
    c.exact_output =
        "Will restart segv prog after 60 secs\n"
        "Will restart segv prog after 660 secs\n"
        "Will restart segv prog after 1260 secs\n"
        "Will restart segv prog after 7200 secs\n";
    c.record = kAbsent;
    return c;
}

// Without the setting, or with one that is ignored, a plugin engine that
// keeps failing stays in plugin mode, as the plain protocol has it.
CycleCase no_fallback(const char* label, const std::string& setting, const std::string& ignored) {
    CycleCase c = plugin_trial(label, {"alpha"}, setting);
    c.plans = {{"alpha", {"exit 1", "exit 1", "exit 1", "exit 1"}}};
    const Argv again = plugin_argv("alpha", {"-r", "1"});
    c.starts = {{"alpha", {plugin_argv("alpha"), again, again, again, again}}};
    c.exit_lines = std::vector<std::string>(4, "alpha exited normally with code(1)");
    c.sleeps = {10, 10, 10, 10};
    // The complaint is expected once, ahead of the restart lines, and not again at each failure.
    // An empty `ignored` means that no complaint may appear.
    std::string output = ignored.empty() ? "" : "plugin_fallback ignored: " + ignored + "\n";
    for (int i = 0; i < 4; ++i) output += "Will restart normal prog after 10 secs\n";
    c.exact_output = output;
    c.record = kPluginRecord;
    return c;
}

// The labels serve as test names, so within a suite they must be unique and made of letters,
// digits or underscores. That is why no_fallback takes its label as an argument.
INSTANTIATE_TEST_SUITE_P(
    PluginFallback, Cycle,
    ::testing::Values(
        segv_trial_falls_back(), exit_trial_falls_back(), helper_row_counts(), healthy_run_resets_the_count(),
        new_pass_starts_the_count_again(), exit_129_keeps_its_meaning(), normal_mode_never_falls_back(),
        no_fallback("WithoutTheSettingAPluginEngineStaysInPluginMode", "", ""),
        no_fallback("SettingNotAnObjectIsIgnored", "true", "not an object"),
        no_fallback("FailuresZeroIsIgnored", R"({"failures":0})", "failures must be an integer from 1 to 1000"),
        no_fallback("FailuresAsTextIsIgnored", R"({"failures":"3"})", "failures must be an integer from 1 to 1000"),
        no_fallback("HealthyAfterNegativeIsIgnored", R"({"healthy_after":-1})",
                    "healthy_after must be an integer from 0 to 86400")),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Plans, Cycle,
                         ::testing::Values(exit_zero(), exit_code_then_full_pass(), exit_11_and_sigterm(),
                                           segv_backoff(), restart_all(), unpack_update(),
                                           copy_update(131, "/data/init.bin", "luadata"),
                                           copy_update(132, "/data/m01_sig.bin", "sigdata"),
                                           failed_boot_with_record(), plugin_program_missing(),
                                           slow_child_before_exec(),
                                           failed_boot_without_record(), fork_fails_while_starting(),
                                           fork_fails_at_restart()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestal_e2e
