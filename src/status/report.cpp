// SPDX-License-Identifier: MIT
#include "status/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "files/boot_record.h"
#include "files/dirs.h"
#include "files/json_file.h"
#include "files/run_file.h"
#include "status/proc.h"

namespace kestal::status {

namespace {

constexpr char kDefaultSupervisor[] = "kestal-supervisor";
constexpr char kRunSuffix[] = ".run";
constexpr long kStateFileCap = 256 * 1024;  // far more than four rows take
// How far the state file's start may lie from the lock holder's own start:
// the supervisor notes its start within moments of its exec, but the two
// clocks are read apart.
constexpr double kStartSlackSeconds = 5;

// "kestal-status: PATH: WHAT", and the error's text when there is one.
void fail(const char* what, const char* path, int error) {
    std::fprintf(stderr, "kestal-status: %s: %s%s%s\n", path, what, error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
}

// NAME of /some/dir/NAME.run (the whole base name when it has no ".run").
std::string_view program_name_of(const char* run_file) {
    std::string_view base = program_base_name(run_file);
    const std::string_view suffix = kRunSuffix;
    if (base.size() > suffix.size() && base.substr(base.size() - suffix.size()) == suffix) {
        base.remove_suffix(suffix.size());
    }
    return base;
}

// Up to `cap` bytes of the file behind `fd`, NUL-terminated; -1 on error.
long read_up_to(int fd, long cap, MallocPtr<char>* text_out) {
    text_out->reset(static_cast<char*>(std::malloc(static_cast<std::size_t>(cap) + 1)));
    char* text = text_out->get();
    if (!text) return -1;
    long got = 0;
    while (got < cap) {
        const ssize_t n = ::read(fd, text + got, static_cast<std::size_t>(cap - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    text[got] = '\0';
    return got;
}

// The directory line, and the exit lines behind it counted.
void read_run_text(const char* text, std::size_t size, Report* report) {
    const std::size_t first = directory_line_length(text, size);
    if (first == 0) return;
    report->directory = std::string_view(text, first - 1);
    for (std::size_t at = first; at < size;) {
        const std::size_t len = run_file_line_length(text + at, size - at);
        const std::size_t body = len > 0 && text[at + len - 1] == '\n' ? len - 1 : len;
        ExitLine line{};
        if (parse_exit_line(text + at, body, &line) == 0) {
            ++report->exit_lines;
        } else {
            ++report->lines_skipped;
        }
        at += len;
    }
}

void read_record(Report* report, CjsonPtr* record, const Dirs& dirs) {
    record->reset(read_boot_record(dirs));
    const BootGate gate = boot_record_gate(record->get());
    report->record_stale = gate == BootGate::kStale;
    report->record_plugin = gate == BootGate::kPlugin;
    report->record_version = *record ? json_get_string(record->get(), "version") : nullptr;
}

// The state file beside the run file, parsed; null when it is missing (then
// `*missing`), refused (a link, not a regular file) or no JSON object.
cJSON* read_state(const char* path, bool* missing) {
    bool not_regular = false;
    UniqueFd fd = open_regular_file(path, O_RDONLY, &not_regular);
    *missing = !fd.valid() && !not_regular && errno == ENOENT;
    MallocPtr<char> text;
    if (!fd.valid() || read_up_to(fd.get(), kStateFileCap, &text) < 0) return nullptr;
    cJSON* state = cJSON_Parse(text.get());
    if (state && !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(state, "programs"))) {
        cJSON_Delete(state);
        return nullptr;
    }
    return state;
}

// The pid that a state file's object names, or `fallback` where it names none.
int pid_of(const cJSON* object, int fallback) { return to_whole<int>(state_number(object, "pid", fallback)); }

// Whether the running supervisor wrote the state file: the pid it names is
// the lock's holder (as the holder's own namespace numbers it), and it
// started when the holder did.
Unseen check_state(Report* report, bool missing) {
    if (!report->state) return missing ? Unseen::kNoState : Unseen::kBadState;
    const int pid = pid_of(report->state.get(), -1);
    report->same_pids = pid == report->holder;
    if (!report->same_pids && pid != innermost_pid(report->holder)) return Unseen::kBadState;
    ProcStat stat{};
    const long hz = ::sysconf(_SC_CLK_TCK);
    const double boot_now = clock_seconds(CLOCK_BOOTTIME);
    if (!read_proc_stat(report->holder, &stat) || hz <= 0 || boot_now < 0) return Unseen::kNone;
    const double holder_age = boot_now - static_cast<double>(stat.start_ticks) / static_cast<double>(hz);
    const double state_age = report->now_mono - state_number(report->state.get(), "started_mono");
    const double apart = holder_age > state_age ? holder_age - state_age : state_age - holder_age;
    return apart > kStartSlackSeconds ? Unseen::kOldState : Unseen::kNone;
}

// The rows as the state file names them; a pid that is the holder's child
// and a zombie has ended without being reaped yet (only where the state
// file's pids are this namespace's).
void read_programs(Report* report) {
    const cJSON* rows = cJSON_GetObjectItemCaseSensitive(report->state.get(), "programs");
    for (const cJSON* row = rows->child; row && report->program_count < kMaxProcesses; row = row->next) {
        Program& program = report->programs[report->program_count++];
        program.json = row;
        program.name = state_text(row, "name");
        if (!program.name) program.name = "?";
        program.pid = pid_of(row, 0);
        program.wait_status = -1;
        ProcStat stat{};
        if (report->running == Running::kYes && report->same_pids && program.pid > 0) {
            program.unreaped = !read_proc_stat(program.pid, &stat) || stat.ppid != report->holder || stat.state == 'Z';
            if (program.unreaped && stat.state == 'Z') program.wait_status = stat.wait_status;
            // T: stopped by a signal; t: stopped by a tracer.
            program.stopped = !program.unreaped && (stat.state == 'T' || stat.state == 't');
        }
    }
}

void read_supervisor(Report* report, dev_t dev, ino_t ino) {
    bool missing = false;
    report->state.reset(read_state(report->state_file, &missing));
    report->holder = find_lock_holder(major(dev), minor(dev), ino);
    if (report->holder < 0) {
        report->running = Running::kUnknown;
        report->unseen = Unseen::kNoLockTable;
    } else if (report->holder == 0) {
        // The lock table leaves out holders that this pid namespace cannot
        // see: only in the initial one does no holder mean that nobody holds it.
        report->running = in_initial_pid_namespace() ? Running::kNo : Running::kUnknown;
        if (report->running == Running::kUnknown) report->unseen = Unseen::kOtherNamespace;
    } else {
        report->running = Running::kYes;
        report->unseen = check_state(report, missing);
    }
    // A state that may not be the running supervisor's is no guess to show.
    if (report->unseen != Unseen::kNone) report->state.reset();
    if (report->state) read_programs(report);
}

}  // namespace

double state_number(const cJSON* object, const char* name, double fallback) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : fallback;
}

const char* state_text(const cJSON* object, const char* name) {
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, name));
}

int run_file_for(const char* operand, char* path, std::size_t size) {
    const bool whole = operand && std::strchr(operand, '/');
    const int n = std::snprintf(path, size, "%s%s%s", whole ? "" : kRunDir, operand ? operand : kDefaultSupervisor,
                                whole ? "" : kRunSuffix);
    return n > 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

int gather(const char* run_file, Report* report, Sources* sources, const Dirs& dirs) {
    report->now = clock_seconds(CLOCK_REALTIME);
    report->now_mono = clock_seconds(CLOCK_MONOTONIC);
    report->running = Running::kNo;
    report->run_file_bytes = -1;
    report->run_file = run_file;
    report->program_name = program_name_of(run_file);
    const int dir_len = static_cast<int>(report->program_name.data() - run_file);
    std::snprintf(report->state_file, sizeof report->state_file, "%.*s%.*s.state", dir_len, run_file,
                  static_cast<int>(report->program_name.size()), report->program_name.data());
    read_record(report, &sources->record, dirs);

    // Refused as the supervisor refuses it. No run file at all is no error:
    // not running.
    bool not_regular = false;
    UniqueFd fd = open_regular_file(run_file, O_RDONLY, &not_regular);
    if (!fd.valid() && !not_regular && errno == ENOENT) return 0;
    struct stat st {};
    const long size = fd.valid() && ::fstat(fd.get(), &st) == 0 ? read_up_to(fd.get(), kRunFileCap, &sources->run_text) : -1;
    if (size < 0) {
        const int error = errno;
        fail(not_regular       ? "refused: the run file is not a regular file"
             : error == ELOOP ? "refused: the run file is a symbolic link"
                              : "cannot read the run file",
             run_file, not_regular || error == ELOOP ? 0 : error);
        return -1;
    }
    report->run_file_bytes = static_cast<long>(st.st_size);
    read_run_text(sources->run_text.get(), static_cast<std::size_t>(size), report);
    read_supervisor(report, st.st_dev, st.st_ino);
    return 0;
}

int exit_status(const Report& report) {
    if (report.running == Running::kNo) return kStatusNotRunning;
    if (report.running == Running::kUnknown || !report.state) return kStatusUnknown;
    for (int i = 0; i < report.program_count; ++i) {
        const Program& program = report.programs[i];
        if (program.pid <= 0 || program.unreaped || program.stopped) return kStatusProgramDown;
    }
    return kStatusAllUp;
}

}  // namespace kestal::status
