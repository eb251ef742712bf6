// SPDX-License-Identifier: MIT
// kestal-status: what a kestal-supervisor and its programs are doing, as its
// state file says, checked against the run file's lock. It never takes the
// lock and never writes anything.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "status/report.h"

namespace {

constexpr char kUsage[] = "usage: kestal-status [-j | -p] [RUNFILE | NAME]";

// One line on stderr, and the status of an error.
int error(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    return kestal::status::kStatusError;
}

kestal::status::Report g_report;  // large: static storage

}  // namespace

int main(int argc, char** argv) {
    char format = 't';  // text, j(son) or p(rometheus)
    const char* operand = nullptr;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_done && (std::strcmp(arg, "-j") == 0 || std::strcmp(arg, "-p") == 0)) {
            if (format != 't') return error(kUsage);
            format = arg[1];
        } else if (!options_done && std::strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (!options_done && arg[0] == '-') {
            return error(kUsage);
        } else if (operand || arg[0] == '\0') {
            return error(kUsage);
        } else {
            operand = arg;
        }
    }
    char run_file[kestal::kPathBufSize];
    if (kestal::status::run_file_for(operand, run_file, sizeof run_file) != 0) {
        return error("kestal-status: the run file's path is too long");
    }
    kestal::status::Sources sources;
    if (kestal::status::gather(run_file, &g_report, &sources) != 0) return kestal::status::kStatusError;
    errno = 0;
    const int printed = format == 'p' ? kestal::status::print_prometheus(g_report)
                                      : kestal::status::print_report(g_report, format == 'j');
    // A full device or a closed pipe: the report did not reach its reader.
    // The stream's error flag tells: uClibc-ng's fflush answers 0 after a
    // failed write.
    std::fflush(stdout);
    if (printed != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kestal-status: cannot write the output: %s\n", std::strerror(errno != 0 ? errno : EIO));
        return kestal::status::kStatusError;
    }
    return kestal::status::exit_status(g_report);
}
