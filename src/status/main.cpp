// SPDX-License-Identifier: MIT
// kestal-status: what a kestal-supervisor and its programs are doing, as its
// state file says, checked against the run file's lock. It never takes the
// lock, and writes nothing but its output: to stdout, or with -o to a file
// that it replaces whole (the node exporter's textfile collector).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "files/fd.h"
#include "status/report.h"

namespace {

constexpr char kUsage[] = "usage: kestal-status [-j | -p [-o FILE]] [RUNFILE | NAME]";

// One line on stderr, and the status of an error.
int error(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    return kestal::status::kStatusError;
}

// "kestal-status: PATH: WHAT: strerror(errno)" on stderr, and the status of
// an error.
int file_error(const char* path, const char* what, int error_number) {
    std::fprintf(stderr, "kestal-status: %s: %s: %s\n", path, what, std::strerror(error_number));
    return kestal::status::kStatusError;
}

// Removes the file at `path` when it goes out of scope, unless kept.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(const char* path) : path_(path) {}
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    ~RemoveUnlessKept() {
        if (path_) ::unlink(path_);
    }
    void keep() { path_ = nullptr; }

private:
    const char* path_;
};

// Prints the Prometheus text into `path` whole, for a reader that may read
// it at any moment: a new file beside it, made by mkstemp (O_CREAT|O_EXCL:
// a link planted under its name is never followed), 0644 whatever the
// umask, becomes stdout, is synced and then renamed over `path`. A reader
// sees the old file or the new one, never a part; when anything fails the
// new file goes and `path` is left as it was.
int write_prometheus_file(const char* path, const kestal::status::Report& report) {
    char temp[kestal::kPathBufSize];
    const int n = std::snprintf(temp, sizeof temp, "%s.XXXXXX", path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp) return error("kestal-status: the output file's path is too long");
    kestal::UniqueFd fd(::mkstemp(temp));
    if (!fd.valid()) return file_error(path, "cannot create a new file beside it", errno);
    RemoveUnlessKept remove(temp);
    if (::fchmod(fd.get(), 0644) != 0) return file_error(path, "cannot make the new file readable by all", errno);
    // Nothing has gone to stdout yet: from here on it is the new file.
    if (std::fflush(stdout) != 0 || ::dup2(fd.get(), STDOUT_FILENO) < 0) {
        return file_error(path, "cannot write the new file", errno);
    }
    errno = 0;
    const int printed = kestal::status::print_prometheus(report);
    // uClibc-ng's fflush answers 0 after a failed write: the error flag tells.
    std::fflush(stdout);
    if (printed != 0 || std::ferror(stdout)) return file_error(path, "cannot write the new file", errno != 0 ? errno : EIO);
    if (::fsync(STDOUT_FILENO) != 0) return file_error(path, "cannot write the new file", errno);
    if (::rename(temp, path) != 0) return file_error(path, "cannot replace it", errno);
    remove.keep();
    return 0;
}

kestal::status::Report g_report;  // large: static storage

}  // namespace

int main(int argc, char** argv) {
    char format = 't';  // text, j(son) or p(rometheus)
    const char* operand = nullptr;
    const char* output = nullptr;  // -o FILE
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_done && (std::strcmp(arg, "-j") == 0 || std::strcmp(arg, "-p") == 0)) {
            if (format != 't') return error(kUsage);
            format = arg[1];
        } else if (!options_done && std::strcmp(arg, "-o") == 0) {
            if (output || i + 1 == argc || argv[i + 1][0] == '\0') return error(kUsage);
            output = argv[++i];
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
    if (output && format != 'p') return error(kUsage);
    char run_file[kestal::kPathBufSize];
    if (kestal::status::run_file_for(operand, run_file, sizeof run_file) != 0) {
        return error("kestal-status: the run file's path is too long");
    }
    kestal::status::Sources sources;
    if (kestal::status::gather(run_file, &g_report, &sources) != 0) return kestal::status::kStatusError;
    // The file holds the state: the status says whether it was written.
    if (output) return write_prometheus_file(output, g_report);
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
