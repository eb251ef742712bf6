// SPDX-License-Identifier: MIT
// A supervision schedule: everything one run of the supervisor is given,
// drawn from a number, so that the number alone reproduces it.
//
// A schedule is the configuration (rows, their names and watchdogs, the
// restart policy, the opt-in members), what is on disk before the start (a
// boot-check record, an update package, the programs under /data) and, for
// every program, one action per start: how that start ends once it is let
// go (an exit code, a signal, or a hang that its watchdog must catch). When
// each start is let go is the conductor's business (conductor.h): never at
// a moment where the outcome would depend on the machine's timing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestal_schedules {

// A small generator of its own, so that a number draws the same schedule
// whatever the C++ library's distributions do (splitmix64).
class Rng {
public:
    explicit Rng(std::uint64_t start) : state_(start) {}
    std::uint64_t next();
    // 0 <= result < bound (bound > 0).
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    bool chance(unsigned percent) { return below(100) < percent; }
    // An index into weights, drawn in proportion to them.
    std::size_t weighted(const std::vector<unsigned>& weights);

private:
    std::uint64_t state_;
};

// How one start of a program ends once it is let go.
struct Action {
    enum class Kind { kExit, kSignal, kHang, kHardHang };
    Kind kind = Kind::kExit;
    int value = 0;      // the exit code or the signal
    bool drop = false;  // an exit that first drops the update package into the run directory

    // The fake program's words for it (tests/harness/fake_prog.c).
    std::string plan_words() const;
    std::string describe() const;
    // Exit codes 129 to 132 and 160: the supervisor ends the pass for them.
    bool is_request() const;
    bool is_segv() const { return kind == Kind::kSignal && value == 11; }
    bool is_hang() const { return kind == Kind::kHang || kind == Kind::kHardHang; }
};

struct Row {
    std::string name;
    int watchdog = 0;             // seconds; 0: not watched
    std::vector<Action> actions;  // actions[k - 1] ends the kth start
};

enum class Policy { kAny, kSerial, kIndependent };

enum class Package { kNone, kValid, kBroken };

struct Schedule {
    std::uint64_t number = 0;
    bool independent = false;  // "independent_restarts": true
    std::vector<Row> rows;
    std::vector<std::string> args;  // the supervisor's arguments (any turns the debug flag on)
    int fallback_failures = 0;      // "plugin_fallback", when above 0
    int fallback_healthy_after = 0;
    bool unpack_timeout = false;    // "unpack_timeout": 86400, never reached
    Package package = Package::kNone;  // the package the programs drop (/tmp/fake/package)
    bool package_at_start = false;     // ... and one already in the run directory at the start
    std::optional<std::string> record;  // /data/.bootchk at the start
    bool data_programs = false;         // every program also under /data
    int events = 0;                     // endings let go, at most
    int speed = 1;                      // the supervisor's clocks run this many times faster

    std::string config() const;
    // Line k (from 1) of the plan of `row`.
    std::string plan_line(std::size_t row, std::size_t k) const;
    bool watched() const;
    std::string describe() const;
};

// The schedule of a number; `policy` forces the restart policy, kAny draws it.
Schedule generate(std::uint64_t number, Policy policy);

// Every name a row may take: the valid package holds a program of each.
const std::vector<std::string>& name_pool();

// Sandbox paths the plans name.
inline constexpr char kPackageSource[] = "/tmp/fake/package";
inline constexpr char kPackage[] = "/tmp/.uci/ttupgrade.tgz";
inline constexpr char kRecord[] = "/data/.bootchk";
inline constexpr char kGoDir[] = "/tmp/fake/go";
// How often a watched program pings, in real milliseconds.
inline constexpr int kPingMs = 40;

}  // namespace kestal_schedules
