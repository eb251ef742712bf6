// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "files/dirs.h"
#include "files/fd.h"

namespace kestal {

inline constexpr char kPackageName[] = "ttupgrade.tgz";
inline constexpr char kUnpackTool[] = "m01_load";
// The descriptor on which the unpack runner hands the checked package to the
// shell and the tool, when the command names it by descriptor.
inline constexpr int kUnpackPackageFd = 3;

// An installation of exit code 130, 131 or 132 when the update package is
// present: it is installed, noted in the boot-check record and removed. It
// takes two steps, between which the caller runs the unpack command itself
// (waited for, with a time limit, or while it goes on with other work).
struct Installation {
    int code;
    CjsonPtr record;      // null when no record tree could be made
    bool record_changed;  // a "version" member was added to it
    bool installed;       // false once the copy of 131 or 132 failed
    char package[510];
    char record_path[kDataPathBufSize];
    char command[2048];   // the unpack command to run; "" when there is none
    // The checked package, open while the command may need it: the runner
    // passes it on as kUnpackPackageFd when the command names it so. -1: none.
    int package_fd;
    bool command_uses_fd;
    bool data_synced;     // whoever ran the command wrote out the data directory after it
    uid_t package_owner;  // the user whose package is accepted besides root (0: root only)
};

// Whether a package of this status may be read by the supervisor on behalf
// of a program running as `owner` (0: root only): a regular file, one link
// (another name could be a hard link to a file of root's), and owned by root
// or by `owner`. Anything else the program could have made the supervisor
// read for it, though it could not read it itself.
bool package_acceptable(const struct stat& st, uid_t owner);

// Opens the package once, never through a link and without waiting on a
// FIFO, and judges it by that descriptor (package_acceptable): everything
// afterwards reads the descriptor, never the path again, so a file swapped
// in after the check is never reached. The descriptor (close-on-exec), or -1
// with errno (EPERM for a file that is there but refused).
int open_package(const char* path, uid_t owner);

// Loads the record and, for 131 and 132, copies the package. A record that
// cannot be opened for want of a descriptor is left as it is (`record` null)
// and said so; a new one in its place would drop its members. The package
// must pass open_package for `package_owner`, the user of the program whose
// exit asked for the update (0: root only). For 130 `command` then holds the
// unpack command: it names the package's path when root owns it (nobody else
// can change that name in the run directory), and the checked descriptor
// (/proc/self/fd/kUnpackPackageFd) otherwise. Anything else at its name (a
// FIFO, a device, a directory, a link, a file with a second link or of
// another user) would stall the command or lead it elsewhere: it is
// removed, nothing is copied or run, and no member is added. False when
// there is no readable package: nothing to install.
bool begin_installation(int code, const Dirs& dirs, Installation* installation, uid_t package_owner = 0);

// Completes it once the unpack command has ended (`unpacked`: by itself) or
// when there was none: syncs what was unpacked (unless `data_synced`),
// appends the code's member, removes the package and writes the record. The
// record never claims what is not in place: after a killed unpack (which
// never switches plugin mode on) or a failed copy the member is not
// appended, and the record is written
// only if it changed otherwise.
void finish_installation(Installation* installation, bool unpacked, const Dirs& dirs);

// Replaces `dst` with the bytes of `src`. The copy goes to the temporary file
// `dst`.new, which is synced and renamed over `dst`, so `dst` is always either
// the old file or the complete new one, with the old one's mode, owner and
// group. A leftover `dst`.new of an interrupted replacement is removed first.
// 0 when the whole source was copied.
int copy_file(const char* src, const char* dst);

// Replaces `path` with `len` bytes of `text`, atomically as copy_file does.
// With `own_file`, the new file is the supervisor's and writable by it alone,
// whoever owned the old one. -1 when the file cannot be written.
int write_text_file(const char* path, const char* text, int len, bool own_file = false);

}  // namespace kestal
