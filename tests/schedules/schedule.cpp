// SPDX-License-Identifier: MIT
#include "schedule.h"

#include <sstream>

namespace kestal_schedules {

std::uint64_t Rng::next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::size_t Rng::weighted(const std::vector<unsigned>& weights) {
    std::uint64_t total = 0;
    for (unsigned w : weights) total += w;
    std::uint64_t pick = below(total);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (pick < weights[i]) return i;
        pick -= weights[i];
    }
    return weights.size() - 1;
}

std::string Action::plan_words() const {
    switch (kind) {
        case Kind::kExit:
            return (drop ? std::string("drop ") + kPackageSource + " " + kPackage + " " : std::string()) + "exit " +
                   std::to_string(value);
        case Kind::kSignal: return "signal " + std::to_string(value);
        case Kind::kHang: return "noping block";
        case Kind::kHardHang: return "noping blockabrt block";
    }
    return "block";
}

std::string Action::describe() const {
    switch (kind) {
        case Kind::kExit: return (drop ? "drop package, exit " : "exit ") + std::to_string(value);
        case Kind::kSignal: return "signal " + std::to_string(value);
        case Kind::kHang: return "hang";
        case Kind::kHardHang: return "hang with SIGABRT blocked";
    }
    return "?";
}

bool Action::is_request() const {
    return kind == Kind::kExit && (value == 160 || (value >= 129 && value <= 132));
}

const std::vector<std::string>& name_pool() {
    static const std::vector<std::string> names = {"kestal-dpi-inner", "alpha", "beta", "helper", "gamma", "delta"};
    return names;
}

namespace {

// The clocks' speed-up per policy. The serial policy's sleeps before a
// restart pass through the sleep shim at once, and nothing it decides
// depends on how long a program ran (the fallback's healthy_after is 0 or a
// day), so its clocks may run fast: a second between passes is 1 ms, a
// watchdog of 700 s 0.7 s. With independent restarts the restarts wait on
// the clocks themselves, and a program that ran 3600 s starts its SIGSEGV
// count again: at 100 times, 10 s are 0.1 s and 3600 s are 36 s, more than
// any schedule lasts, so that no run comes near that line.
constexpr int kSerialSpeed = 1000;
constexpr int kIndependentSpeed = 100;

struct Weighted {
    Action action;
    unsigned weight;
};

// What a start may do; hangs only where a watchdog catches them, package
// drops only where there is a package to drop.
std::vector<Weighted> action_menu(bool watched, bool package) {
    using K = Action::Kind;
    std::vector<Weighted> menu;
    for (int code : {0, 1, 2, 3, 5, 7, 11, 15, 64, 100, 127, 128, 200, 255}) menu.push_back({{K::kExit, code}, code == 0 ? 4u : 1u});
    menu.push_back({{K::kExit, 160}, 6});
    menu.push_back({{K::kExit, 129}, 3});
    menu.push_back({{K::kExit, 130}, 2});
    menu.push_back({{K::kExit, 131}, 2});
    menu.push_back({{K::kExit, 132}, 1});
    if (package) {
        menu.push_back({{K::kExit, 130, true}, 3});
        menu.push_back({{K::kExit, 131, true}, 2});
        menu.push_back({{K::kExit, 132, true}, 2});
    }
    menu.push_back({{K::kSignal, 11}, 8});
    for (int sig : {9, 15}) menu.push_back({{K::kSignal, sig}, 3});
    for (int sig : {6, 4}) menu.push_back({{K::kSignal, sig}, 2});
    for (int sig : {1, 2, 8, 13}) menu.push_back({{K::kSignal, sig}, 1});
    if (watched) {
        menu.push_back({{K::kHang, 0}, 4});
        menu.push_back({{K::kHardHang, 0}, 2});
    }
    return menu;
}

Action draw_action(Rng& rng, const std::vector<Weighted>& menu) {
    std::vector<unsigned> weights;
    for (const auto& w : menu) weights.push_back(w.weight);
    return menu[rng.weighted(weights)].action;
}

// The boot-check records a device may hold, and how often each is drawn.
std::optional<std::string> draw_record(Rng& rng, bool* plugin) {
    struct Choice {
        const char* text;  // null: no record
        bool plugin;
        unsigned weight;
    };
    static const Choice choices[] = {
        {nullptr, false, 40},
        {R"({"version":"4.9.08.2","plugindata":1})", true, 25},
        {R"({"version":"4.10.1","plugindata":1,"luadata":1})", true, 5},
        {R"({"version":"4.9.07","plugindata":1})", false, 8},  // too old: removed at the pass
        {R"({"version":"4.9.08.2","luadata":1})", false, 10},
        {R"({"plugindata":1})", false, 4},
        {R"({"version":)", false, 4},  // not JSON
        {"", false, 4},
    };
    std::vector<unsigned> weights;
    for (const auto& c : choices) weights.push_back(c.weight);
    const Choice& c = choices[rng.weighted(weights)];
    *plugin = c.plugin;
    if (!c.text) return std::nullopt;
    return std::string(c.text);
}

}  // namespace

Schedule generate(std::uint64_t number, Policy policy) {
    Rng rng(number * 0x2545f4914f6cdd1dULL + 1);
    Schedule s;
    s.number = number;
    s.independent = policy == Policy::kAny ? rng.chance(50) : policy == Policy::kIndependent;
    s.speed = s.independent ? kIndependentSpeed : kSerialSpeed;

    // 1 to 4 distinct names, in a drawn order.
    std::vector<std::string> pool = name_pool();
    const std::size_t count = 1 + rng.below(4);
    bool plugin_record = false;
    s.record = draw_record(rng, &plugin_record);
    const unsigned package_pick = static_cast<unsigned>(rng.below(100));
    s.package = package_pick < 35 ? Package::kNone : package_pick < 80 ? Package::kValid : Package::kBroken;
    s.package_at_start = s.package != Package::kNone && rng.chance(30);
    // Programs under /data all or none: a pass where some start and others
    // cannot be executed would kill the started ones before they are seen.
    s.data_programs = rng.chance(plugin_record ? 75 : 20);
    s.events = 3 + static_cast<int>(rng.below(12));
    const std::size_t starts_planned = 2 * static_cast<std::size_t>(s.events) + 2;
    for (std::size_t i = 0; i < count; ++i) {
        Row row;
        const std::size_t pick = rng.below(pool.size());
        row.name = pool[pick];
        pool.erase(pool.begin() + static_cast<long>(pick));
        if (rng.chance(30)) row.watchdog = (s.independent ? 70 : 700) + (rng.chance(50) ? 0 : (s.independent ? 20 : 200));
        const auto menu = action_menu(row.watchdog > 0, s.package != Package::kNone);
        for (std::size_t k = 0; k < starts_planned; ++k) row.actions.push_back(draw_action(rng, menu));
        s.rows.push_back(row);
    }
    const unsigned args_pick = static_cast<unsigned>(rng.below(100));
    if (args_pick >= 90) {
        s.args = {"debug", "x"};
    } else if (args_pick >= 70) {
        s.args = {"-d"};
    }
    if (rng.chance(25)) {
        s.fallback_failures = 1 + static_cast<int>(rng.below(3));
        // 0 or a day: every run healthy, or none; nothing in between, which
        // would make the count depend on how long a start was held.
        s.fallback_healthy_after = rng.chance(80) ? 86400 : 0;
    }
    s.unpack_timeout = rng.chance(15);
    return s;
}

bool Schedule::watched() const {
    for (const auto& row : rows) {
        if (row.watchdog > 0) return true;
    }
    return false;
}

std::string Schedule::config() const {
    std::string text = R"({"__watch":{"processes":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text += ",";
        text += R"({"base":")" + rows[i].name + "\"";
        if (rows[i].watchdog > 0) text += ",\"watchdog\":" + std::to_string(rows[i].watchdog);
        text += "}";
    }
    text += "]";
    if (independent) text += R"(,"independent_restarts":true)";
    if (unpack_timeout) text += R"(,"unpack_timeout":86400)";
    if (fallback_failures > 0) {
        text += R"(,"plugin_fallback":{"failures":)" + std::to_string(fallback_failures) +
                R"(,"healthy_after":)" + std::to_string(fallback_healthy_after) + "}";
    }
    return text + "}}";
}

std::string Schedule::plan_line(std::size_t row, std::size_t k) const {
    const Row& r = rows[row];
    // A watched program pings from its start, also while it waits to be let
    // go; it ends as its action says once the conductor creates its file.
    std::string line = r.watchdog > 0 ? "ping " + std::to_string(kPingMs) + " " : "";
    line += std::string("waitfor ") + kGoDir + "/" + r.name + "." + std::to_string(k) + " ";
    return line + r.actions[k - 1].plan_words();
}

std::string Schedule::describe() const {
    std::ostringstream out;
    out << "number " << number << ": " << (independent ? "independent restarts" : "serial") << ", clocks x" << speed
        << ", up to " << events << " endings\n";
    out << "  config: " << config() << "\n";
    out << "  arguments:";
    for (const auto& a : args) out << " " << a;
    out << (args.empty() ? " none\n" : "\n");
    out << "  record: " << (record ? "'" + *record + "'" : std::string("none")) << "\n";
    out << "  programs under /data: " << (data_programs ? "all" : "none") << "\n";
    out << "  package: " << (package == Package::kNone ? "none" : package == Package::kValid ? "valid" : "broken")
        << (package_at_start ? ", in the run directory at the start" : "") << "\n";
    for (const auto& row : rows) {
        out << "  " << row.name << (row.watchdog > 0 ? " (watchdog " + std::to_string(row.watchdog) + ")" : "") << ":";
        for (std::size_t k = 0; k < row.actions.size() && k < 8; ++k) out << (k ? ", " : " ") << row.actions[k].describe();
        out << (row.actions.size() > 8 ? ", ...\n" : "\n");
    }
    return out.str();
}

}  // namespace kestal_schedules
