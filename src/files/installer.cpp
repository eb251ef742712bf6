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

bool open_replacement(const char* path, ReplacementFile* file) {
    std::snprintf(file->temp_path, sizeof file->temp_path, "%s%s", path, kTempSuffix);
    char copy[sizeof file->temp_path] = {};
    std::snprintf(copy, sizeof copy, "%s", path);
    file->dir.reset(::open(::dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!file->dir.valid() || ::flock(file->dir.get(), LOCK_EX | LOCK_NB) != 0) return false;
    struct stat st {};
    if (::lstat(file->temp_path, &st) == 0) ::unlink(file->temp_path);  // a directory stays, and the open fails
    file->fd.reset(::open(file->temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return file->fd.valid();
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

int copy_file(const char* src, const char* dst) {
    // The package must be a regular file and is never reached through a link;
    // O_NONBLOCK keeps a FIFO planted there from stalling the open.
    UniqueFd in(::open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (in.valid() && (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))) in.reset();
    ReplacementFile out;
    if (in.valid()) open_replacement(dst, &out);
    if (!in.valid() || !out.fd.valid()) {
        say("Failed to read or write, in, %d, out, %d\n", in.get(), out.fd.get());
        if (out.fd.valid()) discard_replacement(&out);
        return -1;
    }

    char buf[1024];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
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

int write_text_file(const char* path, const char* text, int len) {
    ReplacementFile out;
    if (!open_replacement(path, &out)) return -1;
    if (len > 0 && write_all(out.fd.get(), text, static_cast<std::size_t>(len)) != 0) {
        return abandon_replacement(&out, "write", path);
    }
    if (commit_replacement(&out, path, inherited_from(path, 0666)) != 0) {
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

bool is_regular_entry(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool begin_installation(int code, const Dirs& dirs, Installation* inst) {
    inst->code = code;
    inst->record.reset();
    inst->record_changed = false;
    inst->command[0] = '\0';
    inst->data_synced = false;
    if (!update_member(code)) return false;
    std::memset(inst->package, 0, sizeof inst->package);
    std::snprintf(inst->package, sizeof inst->package, "%s/%s", dirs.run_dir, kPackageName);
    if (::access(inst->package, R_OK) != 0) return false;

    boot_record_path(dirs, inst->record_path, sizeof inst->record_path);
    // A record that is missing, unreadable or not a JSON object is started afresh.
    inst->record.reset(cjson_from_file(inst->record_path));
    if (!cJSON_IsObject(inst->record.get())) inst->record.reset(cJSON_CreateObject());
    if (inst->record && !json_get_string(inst->record.get(), "version")) {
        cJSON_AddItemToObject(inst->record.get(), "version", cJSON_CreateString(kBootCheckVersion));
        inst->record_changed = true;
    }

    if (code == kUpdateUnpack) {
        if (is_regular_entry(inst->package)) {
            // The command text is fixed: the package path and the data
            // directory are the supervisor's own, nothing from outside enters it.
            std::snprintf(inst->command, sizeof inst->command, "./%s tar -zxf %s -C %s", kUnpackTool, inst->package,
                          dirs.data_dir);
        } else {
            remove_entry(inst->package);
        }
        return true;
    }
    char target[kDataPathBufSize] = {};
    std::snprintf(target, sizeof target, code == kUpdateLuaData ? "%s/init.bin" : "%s/m01_sig.bin", dirs.data_dir);
    copy_file(inst->package, target);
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
    const bool killed = ran && !unpacked;
    // Appended, not replaced: a member already there stays first, and the
    // readers take the first match (json_get_int), so an older value wins
    // as it always has.
    if (inst->record && !killed) cJSON_AddItemToObject(inst->record.get(), update_member(inst->code), cJSON_CreateNumber(1));
    ::unlink(inst->package);
    inst->command[0] = '\0';

    CjsonPtr record(inst->record.release());
    if (!record || (killed && !inst->record_changed)) return;
    MallocPtr<char> text(cJSON_PrintUnformatted(record.get()));
    if (text) write_text_file(inst->record_path, text.get(), static_cast<int>(std::strlen(text.get())));
}

void run_unpack_command(const char* command) {
    // The shell would inherit the supervisor's ignored SIGPIPE, and the tool
    // from it: they start with the default, as every program does.
    void (*const previous)(int) = std::signal(SIGPIPE, SIG_DFL);
    (void)!std::system(command);
    std::signal(SIGPIPE, previous);
}

void install_update(int code, const Dirs& dirs) {
    static Installation inst;  // large buffers: static storage, as on the device
    if (!begin_installation(code, dirs, &inst)) return;
    if (inst.command[0] != '\0') run_unpack_command(inst.command);
    finish_installation(&inst, true, dirs);
}

}  // namespace kestal
