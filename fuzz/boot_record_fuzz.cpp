// SPDX-License-Identifier: MIT
// Feeds arbitrary records to the boot-check gate, and arbitrary texts to the
// version parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "files/boot_record.h"
#include "fuzz_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestal_fuzz::ScratchDirs scratch;
    static const std::string record = scratch.data_dir + "/.bootchk";

    // The version parser reads the text in place and never changes it.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string before = text;
    uint32_t packed = kestal::parse_version(text.c_str());
    if (text != before) std::abort();
    if (kestal::compare_versions(text.c_str(), text.c_str()) != 0) std::abort();
    (void)packed;

    kestal_fuzz::write_file(record, data, size);
    int mode = kestal::boot_record_plugin_mode(scratch.dirs);
    if (mode != 0 && mode != 1) std::abort();
    // Plugin mode is only ever granted by a record that is still there.
    if (mode == 1 && access(record.c_str(), F_OK) != 0) std::abort();
    kestal::clear_boot_record(scratch.dirs);
    return 0;
}
