// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "files/dirs.h"

namespace kestal {

// The run file's layout, shared by the supervisor that writes it and the
// status reader that reads it: a directory line, then exit lines. /tmp is
// RAM on the device, so the file never passes kRunFileCap bytes; a
// compaction keeps the newest whole exit lines within kRunFileKept bytes.
inline constexpr long kRunFileCap = 64 * 1024;
inline constexpr long kRunFileKept = 32 * 1024;

// An exit line of the run file, cut at 255 characters, and its terminator.
inline constexpr int kExitLineBufSize = 256;
// An exit line longer than this is cut there and loses its newline, so the
// next exit line continues the same text line.
inline constexpr std::size_t kExitLineMax = kExitLineBufSize - 1;
inline constexpr char kExitedForm[] = "%s: %s exited normally with code(%d)\n";
inline constexpr char kKilledForm[] = "%s: %s killed by signal(%d)\n";
// asctime's layout without its newline, "Www Mmm dd hh:mm:ss yyyy".
inline constexpr std::size_t kTimeTextLen = 24;

// The time text's buffer: asctime's text, of which at most 63 characters are
// taken, without its newline.
inline constexpr std::size_t kTimeTextBufSize = 64;

// The time text of an exit line for `when` (local time) into `buf` of
// kTimeTextBufSize bytes: asctime's layout without its newline, "?" when the
// time does not convert. Returns buf.
const char* exit_time_text(std::time_t when, char* buf);


// The length of the directory line at the start of the run file's `text`
// (`size` bytes), its newline included, or 0 when the first kPathBufSize
// bytes hold no newline.
std::size_t directory_line_length(const char* text, std::size_t size);

// One exit line taken apart; the texts point into the line read.
struct ExitLine {
    const char* time;  // kTimeTextLen characters
    const char* name;
    std::size_t name_len;
    int code;             // exit status or signal number
    bool exited_normally;  // true: exit form, false: signal form
};

// Takes apart one exit line of `len` bytes, without its newline. 0, or -1
// when it is not an exit line in one of the two forms (cut short, garbled).
int parse_exit_line(const char* line, std::size_t len, ExitLine* out);

// The length of the text line at the start of `text` (`size` bytes), its
// newline included: up to the first newline, or kExitLineMax bytes when none
// comes before that (a line the writer cut short).
std::size_t run_file_line_length(const char* text, std::size_t size);

// The POSIX basename of `path` (the run file is named after the
// program's), without changing it: "" gives ".", a path of
// only slashes gives "/".
std::string_view program_base_name(std::string_view path);

// The supervisor's own files beside its run file share one form:
// "<run dir><program name><suffix>" (".run", ".state", ".notify"), into
// `path` of `size` bytes. False when it does not fit.
bool run_dir_path(char* path, std::size_t size, const Dirs& dirs, std::string_view program_name, const char* suffix);

// The run directory without its trailing slash, into `path` of `size` bytes,
// so that a symbolic link in its place is seen as one rather than followed.
void bare_run_dir(const Dirs& dirs, char* path, std::size_t size);

// Opens (creating with 0644) and exclusively locks `path` without waiting,
// empties it and writes `len` bytes of `data`. Returns the descriptor, or -1
// with a message. A file held by another instance is left unchanged. Symbolic
// links are never followed and only a regular file without further hard links
// is accepted.
int open_locked_file(const char* path, const char* data, int len);

// Takes the run file at `path` for this process: locked, holding the working
// directory and a newline. Its descriptor, or -1 with messages (which name
// the program by `program_name`, as the supervisor was started).
//
// Before the file is opened, an abstract unix socket is bound under a name
// made from `path` (see bind_run_name): a lock that lives in the kernel
// alone, so that removing the run directory's files (on OpenWrt, emptying
// /tmp/.uci/ drops UCI's uncommitted changes) cannot let a second instance
// in beside this one. A name in use refuses the claim with the messages of
// a held flock, before the file is touched. Its descriptor goes to
// `*name_lock_fd`, to be held for the life of the process, or -1 where no
// such socket could be made for another reason (the flock alone then keeps
// the second instance out).
int claim_run_file(const char* path, const char* program_name, int* name_lock_fd);

// bind_run_name: a descriptor, kRunNameTaken, or -1 when no socket could be
// made (or `path` is null).
inline constexpr int kRunNameTaken = -2;
int bind_run_name(const char* path);

// Puts a new run file at `path` in place of whatever is there now (nothing,
// after the file was removed, or something planted): a regular file created
// exclusively beside it, filled with everything `run_fd` holds, locked,
// renamed over the path (which replaces a planted file or link without
// following it) and moved onto descriptor `run_fd` itself, positioned at its
// end. 0, or the error that stopped it (run_fd is then unchanged).
int replace_run_file(const char* path, int run_fd);

// Appends one time-stamped line about a child's ending: the exit form when
// `exited_normally`, else the signal form. A descriptor of 0 or less means
// no run file: nothing is written. The file never passes kRunFileCap bytes:
// when the line would take it past that, the file is first compacted in
// place to its directory line and the newest whole exit lines that fit in
// kRunFileKept bytes. `written` (kExitLineBufSize bytes, when given)
// receives the line without its newline, whether or not there is a run file.
void append_exit_log(int code, bool exited_normally, const char* name, int fd, char* written = nullptr);

}  // namespace kestal
