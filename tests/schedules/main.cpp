// SPDX-License-Identifier: MIT
// kestal-schedules: random supervision schedules played out against two
// supervisor binaries, an old and a new one, whose outcomes must not differ.
//
//   kestal-schedules --old BINARY --new BINARY [--count N] [--first S]
//                    [--jobs J] [--policy any|serial|independent]
//                    [--verbose] [--dump]
//
// Schedule i of a run has the number S + i (S defaults to 1): `--first 1234
// --count 1` replays the schedule of number 1234 alone. The same binary as
// old and new is the control: any difference then is the harness's. Each
// schedule runs in its own sandbox (tests/harness/sandbox.h), J at a time
// (default 2). Exit status 0 when no schedule differed, 1 when one did, 2 on
// bad usage. The last line is "schedules: N passed, M failed, K skipped"
// (skipped: not judged, see conductor.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conductor.h"
#include "e2e_support.h"
#include "schedule.h"

namespace fs = std::filesystem;
using namespace kestal_schedules;

namespace {

struct Options {
    std::string old_binary;
    std::string new_binary;
    std::uint64_t count = 20;
    std::uint64_t number = 1;
    unsigned jobs = 2;
    Policy policy = Policy::kAny;
    bool verbose = false;
    bool dump = false;
};

int usage(const char* why) {
    std::fprintf(stderr,
                 "kestal-schedules: %s\n"
                 "usage: kestal-schedules --old BINARY --new BINARY [--count N] [--first S] [--jobs J]\n"
                 "                        [--policy any|serial|independent] [--verbose] [--dump]\n",
                 why);
    return 2;
}

bool parse(int argc, char** argv, Options* o, std::string* why) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--verbose") {
            o->verbose = true;
        } else if (arg == "--dump") {
            o->dump = o->verbose = true;
        } else if (!has_value) {
            *why = "missing value or unknown option " + arg;
            return false;
        } else if (arg == "--old") {
            o->old_binary = argv[++i];
        } else if (arg == "--new") {
            o->new_binary = argv[++i];
        } else if (arg == "--count") {
            o->count = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--first") {
            o->number = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--jobs") {
            o->jobs = static_cast<unsigned>(std::max(1ul, std::strtoul(argv[++i], nullptr, 10)));
        } else if (arg == "--policy") {
            const std::string p = argv[++i];
            if (p == "any") o->policy = Policy::kAny;
            else if (p == "serial") o->policy = Policy::kSerial;
            else if (p == "independent") o->policy = Policy::kIndependent;
            else {
                *why = "--policy takes any, serial or independent";
                return false;
            }
        } else {
            *why = "unknown option " + arg;
            return false;
        }
    }
    for (const auto* binary : {&o->old_binary, &o->new_binary}) {
        if (binary->empty()) {
            *why = "--old and --new are needed";
            return false;
        }
        if (::access(binary->c_str(), X_OK) != 0) {
            *why = "cannot execute " + *binary;
            return false;
        }
    }
    return true;
}

// The valid update package: a gzip tar of the fake program under every name
// a row may take, and a data file. Made once, byte for byte the same for
// every run (fixed times, owners and order), since exit 131 and 132 copy it.
std::string make_package() {
    std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/kestal-schedules-XXXXXX");
    if (!::mkdtemp(dir.data())) return "";
    const std::string fake = kestal_e2e::slurp(std::getenv("KESTAL_FAKE_PROG_UNDER_TEST") ? std::getenv("KESTAL_FAKE_PROG_UNDER_TEST")
                                                                                            : KESTAL_E2E_FAKE_PROG);
    std::string members;
    for (const auto& name : name_pool()) {
        const std::string path = dir + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return "";
        std::fwrite(fake.data(), 1, fake.size(), f);
        std::fclose(f);
        ::chmod(path.c_str(), 0755);
        members += " " + kestal_e2e::sh_quote(name);
    }
    std::FILE* f = std::fopen((dir + "/payload.txt").c_str(), "w");
    if (!f) return "";
    std::fputs("payload of the update\n", f);
    std::fclose(f);
    const std::string tgz = dir + "/package.tgz";
    const std::string command = "tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - -C " +
                                kestal_e2e::sh_quote(dir) + members + " payload.txt | gzip -n >" + kestal_e2e::sh_quote(tgz);
    const int rc = std::system(command.c_str());
    const std::string bytes = rc == 0 ? kestal_e2e::slurp(tgz) : "";
    std::error_code ec;
    fs::remove_all(dir, ec);
    return bytes;
}

std::string label(const Schedule& s) {
    std::string rows;
    for (const auto& r : s.rows) rows += (rows.empty() ? "" : ",") + r.name;
    return std::string(s.independent ? "independent" : "serial") + ", " + rows;
}

void dump(const char* which, const Outcome& o) {
    std::printf("---- %s run (%.1f s)%s%s\n", which, o.seconds, o.inconclusive ? ", inconclusive: " : "", o.note.c_str());
    for (const auto& section : o.sections) {
        std::printf("  [%s]\n", section.name.c_str());
        for (const auto& line : section.lines) std::printf("    %s\n", line.c_str());
    }
}

struct Tally {
    std::mutex lock;
    std::uint64_t passed = 0, failed = 0, inconclusive = 0, serial = 0, independent = 0;
    std::vector<double> seconds;  // per run of one binary
    std::vector<std::uint64_t> failed_numbers;
};

void run_one(const Options& o, std::uint64_t number, const std::string& package, Tally* tally) {
    const Schedule s = generate(number, o.policy);
    const Outcome old_run = play(s, o.old_binary, package);
    const Outcome new_run = play(s, o.new_binary, package);
    const bool inconclusive = old_run.inconclusive || new_run.inconclusive;
    const std::string difference = inconclusive ? "" : first_difference(old_run, new_run);

    std::lock_guard<std::mutex> hold(tally->lock);
    (s.independent ? tally->independent : tally->serial) += 1;
    tally->seconds.push_back(old_run.seconds);
    tally->seconds.push_back(new_run.seconds);
    if (inconclusive) {
        ++tally->inconclusive;
        std::printf("number %llu (%s): not judged: %s\n", static_cast<unsigned long long>(number), label(s).c_str(),
                    (old_run.inconclusive ? old_run.note : new_run.note).c_str());
    } else if (!difference.empty()) {
        ++tally->failed;
        tally->failed_numbers.push_back(number);
        std::printf("number %llu (%s): DIFFERENT\n%s%s", static_cast<unsigned long long>(number), label(s).c_str(),
                    s.describe().c_str(), difference.c_str());
        const char* policy = o.policy == Policy::kSerial ? " POLICY=serial"
                             : o.policy == Policy::kIndependent ? " POLICY=independent" : "";
        std::printf("  reproduce: make schedules FIRST=%llu SCHEDULES=1%s\n", static_cast<unsigned long long>(number), policy);
    } else {
        ++tally->passed;
        if (o.verbose) {
            std::printf("number %llu (%s): same, %zu releases, %.1f s and %.1f s\n", static_cast<unsigned long long>(number),
                        label(s).c_str(), old_run.sections.empty() ? 0 : old_run.sections[0].lines.size(), old_run.seconds,
                        new_run.seconds);
        }
    }
    if (o.dump) {
        std::printf("%s", s.describe().c_str());
        dump("old", old_run);
        dump("new", new_run);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string why;
    if (!parse(argc, argv, &o, &why)) return usage(why.c_str());
    const std::string package = make_package();
    if (package.empty()) {
        std::fprintf(stderr, "kestal-schedules: cannot make the update package (tar, gzip)\n");
        return 2;
    }
    Tally tally;
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < std::min<std::uint64_t>(o.jobs, o.count); ++j) {
        workers.emplace_back([&] {
            for (std::uint64_t i; (i = next++) < o.count;) run_one(o, o.number + i, package, &tally);
        });
    }
    for (auto& w : workers) w.join();

    std::sort(tally.seconds.begin(), tally.seconds.end());
    double total = 0;
    for (double t : tally.seconds) total += t;
    const std::size_t n = tally.seconds.size();
    std::printf("schedules: numbers %llu to %llu, %llu serial and %llu with independent restarts; %llu not judged\n",
                static_cast<unsigned long long>(o.number), static_cast<unsigned long long>(o.number + o.count - 1),
                static_cast<unsigned long long>(tally.serial), static_cast<unsigned long long>(tally.independent),
                static_cast<unsigned long long>(tally.inconclusive));
    if (n > 0) {
        std::printf("schedules: a run of one binary took %.2f s on average, median %.2f s, longest %.2f s\n", total / n,
                    tally.seconds[n / 2], tally.seconds[n - 1]);
    }
    if (!tally.failed_numbers.empty()) {
        std::sort(tally.failed_numbers.begin(), tally.failed_numbers.end());
        std::printf("schedules: different at numbers");
        for (auto number : tally.failed_numbers) std::printf(" %llu", static_cast<unsigned long long>(number));
        std::printf("\n");
    }
    std::printf("schedules: %llu passed, %llu failed, %llu skipped\n", static_cast<unsigned long long>(tally.passed),
                static_cast<unsigned long long>(tally.failed), static_cast<unsigned long long>(tally.inconclusive));
    return tally.failed == 0 ? 0 : 1;
}
