// SPDX-License-Identifier: MIT
#include "files/installer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/boot_record.h"
#include "files/fd.h"
#include "files/json_file.h"
#include "files/messages.h"
#include "files/protocol.h"
#include "files/dirs.h"

namespace kestal {

namespace {

// A new file beside its final path, renamed over that path once complete.
//
// Each file has one fixed temporary name, NAME.new. A power cut between its
// creation and the rename leaves that one file behind, and the next
// replacement of NAME removes it first, so cuts cannot pile up files on the
// flash. What is written is always a file that this replacement has just
// created (O_CREAT | O_EXCL | O_NOFOLLOW): a link or a foreign file found
// under the name is never followed or written through, only removed by name.
// From that removal to the rename the replacement holds an exclusive lock on
// the directory, so two supervisors replacing the same file never remove or
// rename each other's unfinished file: the second finds the lock taken and
// gives up, as when the file cannot be created.
struct ReplacementFile {
    UniqueFd dir;  // locked for the whole replacement; released last
    UniqueFd fd;
    char temp_path[kDataPathBufSize + 8] = {};
    char dir_path[kDataPathBufSize + 8] = {};
    const char* failed_open = nullptr;  // the directory or temp_path, when its open failed
    int open_error = 0;
};

constexpr char kTempSuffix[] = ".new";

// What the replacement takes over from the file it replaces: its permission
// bits, owner and group (an engine that runs as its own user must still be
// able to read its file). With no regular file there yet: `new_mode` less the
// umask, and the supervisor's own user and group.
struct Inherited {
    mode_t mode;
    bool owner_known;
    uid_t uid;
    gid_t gid;
};

Inherited inherited_from(const char* path, mode_t new_mode) {
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode)) return {st.st_mode & 07777, true, st.st_uid, st.st_gid};
    mode_t mask = ::umask(0);
    ::umask(mask);
    return {new_mode & ~mask, false, 0, 0};
}

// Records a failed open of `path`, with its errno, for report_short_descriptor.
bool note_failed_open(ReplacementFile* file, const char* path) {
    file->failed_open = path;
    file->open_error = errno;
    return false;
}

bool open_replacement(const char* path, ReplacementFile* file) {
    std::snprintf(file->temp_path, sizeof file->temp_path, "%s%s", path, kTempSuffix);
    std::snprintf(file->dir_path, sizeof file->dir_path, "%s", path);
    const char* dir = ::dirname(file->dir_path);
    file->dir.reset(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!file->dir.valid()) return note_failed_open(file, dir);
    if (::flock(file->dir.get(), LOCK_EX | LOCK_NB) != 0) return false;
    struct stat st {};
    if (::lstat(file->temp_path, &st) == 0) ::unlink(file->temp_path);  // a directory stays, and the open fails
    file->fd.reset(::open(file->temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return file->fd.valid() || note_failed_open(file, file->temp_path);
}

// A file that could not be opened for want of a descriptor is named, with
// the reason: other failures have always been left to the caller's message.
void report_short_descriptor(const char* path, int error) {
    if (path && descriptor_shortage(error)) say("cannot open %s: %s\n", path, std::strerror(error));
}

void discard_replacement(ReplacementFile* file) {
    file->fd.reset();
    ::unlink(file->temp_path);
}

// Makes the written replacement durable and puts it in place. Only root may
// give a file away: a supervisor that is not root keeps the file as its own
// (the change of owner fails and is passed over). The mode comes after the
// owner, since a change of owner may clear set-id bits.
int commit_replacement(ReplacementFile* file, const char* path, const Inherited& from) {
    if (from.owner_known) (void)!::fchown(file->fd.get(), from.uid, from.gid);
    if (::fchmod(file->fd.get(), from.mode) != 0 || ::fsync(file->fd.get()) != 0 ||
        ::close(file->fd.release()) != 0 || ::rename(file->temp_path, path) != 0) {
        return -1;
    }
    ::fsync(file->dir.get());  // the rename itself must reach the flash
    return 0;
}

// Reports a read or write that failed midway and drops the unfinished file;
// whatever stood at the final path stays as it was.
int abandon_replacement(ReplacementFile* file, const char* what, const char* path) {
    say("failed to %s %s, error is %s\n", what, path, std::strerror(errno));
    discard_replacement(file);
    return -1;
}

}  // namespace

namespace {

// The package is never reached through a link; O_NONBLOCK keeps a FIFO
// planted there from stalling the open.
constexpr int kPackageOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Copies what `in` reads (-1: its open failed with `in_error`) over `dst`.
int copy_descriptor(int in, int in_error, const char* src, const char* dst) {
    ReplacementFile out;
    if (in >= 0) open_replacement(dst, &out);
    if (in < 0 || !out.fd.valid()) {
        say("Failed to read or write, in, %d, out, %d\n", in, out.fd.get());
        if (out.fd.valid()) discard_replacement(&out);
        report_short_descriptor(in_error != 0 ? src : out.failed_open, in_error != 0 ? in_error : out.open_error);
        return -1;
    }

    char buf[1024];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon_replacement(&out, "read", src);
        if (n == 0) break;
        if (write_all(out.fd.get(), buf, static_cast<std::size_t>(n)) != 0) {
            return abandon_replacement(&out, "write", dst);
        }
    }
    if (commit_replacement(&out, dst, inherited_from(dst, 0700)) != 0) return abandon_replacement(&out, "write", dst);
    return 0;
}

}  // namespace

bool package_acceptable(const struct stat& st, uid_t owner) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == effective_uid() || st.st_uid == owner);
}

int open_package(const char* path, uid_t owner) {
    const int fd = ::open(path, kPackageOpenFlags);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && package_acceptable(st, owner)) return fd;
    ::close(fd);
    errno = EPERM;
    return -1;
}

int copy_file(const char* src, const char* dst) {
    // The source must be a regular file, judged by the descriptor it is read from.
    UniqueFd in(::open(src, kPackageOpenFlags));
    const int in_error = in.valid() ? 0 : errno;
    struct stat st {};
    if (in.valid() && (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))) in.reset();
    return copy_descriptor(in.get(), in_error, src, dst);
}

int write_text_file(const char* path, const char* text, int len, bool own_file) {
    ReplacementFile out;
    if (!open_replacement(path, &out)) {
        report_short_descriptor(out.failed_open, out.open_error);
        return -1;
    }
    if (len > 0 && write_all(out.fd.get(), text, static_cast<std::size_t>(len)) != 0) {
        return abandon_replacement(&out, "write", path);
    }
    Inherited from = inherited_from(path, 0666);
    if (own_file) from = Inherited{from.mode & 0755, true, effective_uid(), effective_gid()};
    if (commit_replacement(&out, path, from) != 0) {
        return abandon_replacement(&out, "write", path);
    }
    return 0;
}

namespace {

const char* update_member(int code) {
    switch (code) {
        case kUpdateUnpack: return "plugindata";
        case kUpdateLuaData: return "luadata";
        case kUpdateSignature: return "sigdata";
        default: return nullptr;
    }
}

// Removes what stands at the package's name without following it: a file,
// a link, a FIFO, or an empty directory.
void remove_entry(const char* path) {
    if (::unlink(path) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path);
}

}  // namespace

bool begin_installation(int code, const Dirs& dirs, Installation* inst, uid_t package_owner) {
    inst->code = code;
    inst->package_fd = -1;
    inst->command_uses_fd = false;
    inst->package_owner = package_owner;
    inst->record.reset();
    inst->record_changed = false;
    inst->installed = true;
    inst->command[0] = '\0';
    inst->data_synced = false;
    if (!update_member(code)) return false;
    std::memset(inst->package, 0, sizeof inst->package);
    std::snprintf(inst->package, sizeof inst->package, "%s/%s", dirs.run_dir, kPackageName);
    if (::access(inst->package, R_OK) != 0) return false;

    boot_record_path(dirs, inst->record_path, sizeof inst->record_path);
    int open_error = 0;
    inst->record.reset(cjson_from_file(inst->record_path, &open_error));
    if (descriptor_shortage(open_error)) {
        // What the record holds is unknown: a new one in its place would drop
        // its members. It is left as it is, and not written.
        report_short_descriptor(inst->record_path, open_error);
    } else if (!json_is(inst->record.get(), cJSON_Object)) {
        // A record that is missing, unreadable or not a JSON object is started afresh.
        inst->record.reset(cJSON_CreateObject());
    }
    if (inst->record && !json_get_string(inst->record.get(), "version")) {
        cJSON_AddStringToObject(inst->record.get(), "version", kBootCheckVersion);
        inst->record_changed = true;
    }

    // Opened and judged once; what is refused is removed and earns nothing.
    inst->package_fd = open_package(inst->package, package_owner);
    const int package_error = inst->package_fd < 0 ? errno : 0;
    if (code == kUpdateUnpack) {
        struct stat st {};
        if (inst->package_fd < 0 || ::fstat(inst->package_fd, &st) != 0) {
            report_short_descriptor(inst->package, package_error);
            remove_entry(inst->package);
            inst->installed = false;
            return true;
        }
        // The command text is fixed: the package path and the data
        // directory are the supervisor's own, nothing from outside enters it.
        // A package of the program's user is named by the checked
        // descriptor: its name is the program's to change until the tool
        // opens it.
        static_assert(kUnpackPackageFd == 3, "the command names descriptor 3");
        inst->command_uses_fd = st.st_uid != effective_uid();
        std::snprintf(inst->command, sizeof inst->command, "./%s tar -zxf %s -C %s", kUnpackTool,
                      inst->command_uses_fd ? "/proc/self/fd/3" : inst->package, dirs.data_dir);
        return true;
    }
    char target[kDataPathBufSize] = {};
    std::snprintf(target, sizeof target, code == kUpdateLuaData ? "%s/init.bin" : "%s/m01_sig.bin", dirs.data_dir);
    inst->installed = copy_descriptor(inst->package_fd, package_error, inst->package, target) == 0;
    return true;
}

void finish_installation(Installation* inst, bool unpacked, const Dirs& dirs) {
    const bool ran = inst->command[0] != '\0';
    // The record written next says the unpacked files are there: they must
    // reach the flash first. Without this, a power cut within the next
    // seconds (until writeback) leaves a record that switches on plugin mode
    // beside empty or zero-filled files. Also after a killed unpack, for the
    // files it did write.
    if (ran && !inst->data_synced) sync_file_system(dirs.data_dir);
    // The record claims only what is in place: neither a killed unpack nor a
    // failed copy earns the code's member.
    const bool earned = inst->installed && !(ran && !unpacked);
    // Appended, not replaced: a member already there stays first, and the
    // readers take the first match (json_get_int), so an older value wins
    // as it always has.
    if (inst->record && earned) cJSON_AddNumberToObject(inst->record.get(), update_member(inst->code), 1);
    if (inst->package_fd >= 0) ::close(inst->package_fd);
    inst->package_fd = -1;
    ::unlink(inst->package);
    inst->command[0] = '\0';

    CjsonPtr record(inst->record.release());
    if (!record || (!earned && !inst->record_changed)) return;
    MallocPtr<char> text(cJSON_PrintUnformatted(record.get()));
    // Asked for by a program of its own user, which must never be able to
    // change the record: it becomes root's, writable by root alone.
    if (text) {
        write_text_file(inst->record_path, text.get(), static_cast<int>(std::strlen(text.get())),
                        inst->package_owner != 0);
    }
}

}  // namespace kestal
