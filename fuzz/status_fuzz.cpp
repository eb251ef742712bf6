// SPDX-License-Identifier: MIT
// Feeds arbitrary run files and state files to kestal-status's readers, in
// a scratch directory, and prints what they gathered in all three forms.
// The input: a byte of switches, two bytes (little-endian) of the run
// file's length, the run file, then the state file. The switches:
//   1   this process holds the run file's lock: a running supervisor
//   2   the state file's object starts with this process's pid and start,
//       so that it passes as the running supervisor's
//   4   no state file
//   8   no run file
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "fuzz_dirs.h"
#include "status/proc.h"
#include "status/report.h"

namespace {

constexpr uint8_t kLocked = 1, kOwnState = 2, kNoState = 4, kNoRunFile = 8;

// `"pid":N,"started_mono":S,` for this process, S as the state file gives
// the start: on the monotonic clock.
std::string own_members() {
    kestal::status::ProcStat stat{};
    if (!kestal::status::read_proc_stat(getpid(), &stat)) std::abort();
    const double age = kestal::status::clock_seconds(CLOCK_BOOTTIME) -
                       static_cast<double>(stat.start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    char members[96];
    std::snprintf(members, sizeof members, "\"pid\":%d,\"started_mono\":%.3f,", static_cast<int>(getpid()),
                  kestal::status::clock_seconds(CLOCK_MONOTONIC) - age);
    return members;
}

// What the printer wrote to stdout (a scratch file), and stdout emptied.
std::string take_output(const std::string& path) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) std::abort();
    std::string text = kestal_fuzz::read_file(path);
    if (ftruncate(1, 0) != 0) std::abort();
    std::rewind(stdout);
    return text;
}

// Nothing from the files reaches a terminal raw: no control bytes but line ends.
void check_no_controls(const std::string& text) {
    for (unsigned char byte : text) {
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) std::abort();
    }
}

void check_json(const std::string& text) {
    cJSON* tree = cJSON_Parse(text.c_str());
    if (!cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(tree, "supervisor")) ||
        !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(tree, "programs"))) {
        std::abort();
    }
    cJSON_Delete(tree);
}

// Every line a HELP, a TYPE or a sample of one of the supervisor's metrics.
void check_prometheus(const std::string& text) {
    check_no_controls(text);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) std::abort();
        const std::string line = text.substr(at, end - at);
        if (line.rfind("# HELP kestal_", 0) != 0 && line.rfind("# TYPE kestal_", 0) != 0 &&
            (line.rfind("kestal_", 0) != 0 || line.find("{supervisor=\"") == std::string::npos)) {
            std::abort();
        }
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestal_fuzz::ScratchDirs scratch;
    static const std::string run_file = scratch.run_dir + "k.run";
    static const std::string state_file = scratch.run_dir + "k.state";
    static const std::string output = scratch.root + "/output";
    static const std::string own = own_members();
    static const bool redirected = [] {
        const int fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        return fd >= 0 && dup2(fd, 1) == 1 && close(fd) == 0;
    }();
    if (!redirected) std::abort();
    if (size < 3) return 0;

    const uint8_t switches = data[0];
    const size_t run_size = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    const uint8_t* run_text = data + 3;
    std::string state(reinterpret_cast<const char*>(run_text + run_size), size - 3 - run_size);
    if ((switches & kOwnState) && !state.empty() && state[0] == '{') state.insert(1, own);

    unlink(run_file.c_str());
    unlink(state_file.c_str());
    if (!(switches & kNoRunFile)) kestal_fuzz::write_file(run_file, run_text, run_size);
    if (!(switches & kNoState)) {
        kestal_fuzz::write_file(state_file, reinterpret_cast<const uint8_t*>(state.data()), state.size());
    }
    const int lock = (switches & kLocked) ? open(run_file.c_str(), O_RDONLY) : -1;
    if (lock >= 0 && flock(lock, LOCK_EX) != 0) std::abort();

    static kestal::status::Report report;
    report = kestal::status::Report{};
    kestal::status::Sources sources;
    const int gathered = kestal::status::gather(run_file.c_str(), &report, &sources, scratch.dirs);
    if (lock >= 0) close(lock);
    if (gathered != 0) std::abort();  // a regular file of ours is never refused
    if (report.program_count < 0 || report.program_count > kestal::kMaxProcesses) std::abort();
    const int status = kestal::status::exit_status(report);
    if (status < kestal::status::kStatusAllUp || status > kestal::status::kStatusUnknown) std::abort();

    if (kestal::status::print_report(report, false) != 0) std::abort();
    check_no_controls(take_output(output));
    if (kestal::status::print_report(report, true) != 0) std::abort();
    check_json(take_output(output));
    if (kestal::status::print_prometheus(report) != 0) std::abort();
    check_prometheus(take_output(output));
    return 0;
}
