// SPDX-License-Identifier: MIT
#pragma once

#include "files/dirs.h"
#include "files/fd.h"

namespace kestal {

inline constexpr char kPackageName[] = "ttupgrade.tgz";
inline constexpr char kUnpackTool[] = "m01_load";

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
    bool data_synced;     // whoever ran the command wrote out the data directory after it
};

// Loads the record and, for 131 and 132, copies the package. A record that
// cannot be opened for want of a descriptor is left as it is (`record` null)
// and said so; a new one in its place would drop its members. For 130 the
// package must be a regular file: then `command` holds the unpack command;
// anything else at its name (a FIFO, a device, a directory, a link) would
// stall the command or lead it elsewhere, so it is removed and no command
// is run. False when there is no readable package: nothing to install.
bool begin_installation(int code, const Dirs& dirs, Installation* installation);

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
// -1 when the file cannot be written.
int write_text_file(const char* path, const char* text, int len);

}  // namespace kestal
