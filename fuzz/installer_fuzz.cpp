// SPDX-License-Identifier: MIT
// Feeds arbitrary existing records to the installer's record update. The first
// byte picks the copying update code (131 or 132); the rest is the record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

#include <cjson/cJSON.h>
#include <unistd.h>

#include "files/installer.h"
#include "files/protocol.h"
#include "fuzz_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestal_fuzz::ScratchDirs scratch;
    static const std::string record = scratch.data_dir + "/.bootchk";
    static const std::string package = scratch.run_dir + "/ttupgrade.tgz";
    if (size == 0) return 0;

    const int code = (data[0] & 1) ? kestal::kUpdateSignature : kestal::kUpdateLuaData;
    const char* member = code == kestal::kUpdateSignature ? "sigdata" : "luadata";
    kestal_fuzz::write_file(record, data + 1, size - 1);
    static const uint8_t kPackage[] = "package";
    kestal_fuzz::write_file(package, kPackage, sizeof kPackage - 1);

    // A copying update runs no command: the installation's two steps.
    static kestal::Installation installation;
    if (kestal::begin_installation(code, scratch.dirs, &installation)) {
        kestal::finish_installation(&installation, true, scratch.dirs);
    }

    // Afterwards: package consumed, record a JSON object holding a version
    // text and, as its last member, the update's member with value 1.
    if (access(package.c_str(), F_OK) == 0) std::abort();
    std::string text = kestal_fuzz::read_file(record);
    cJSON* tree = cJSON_Parse(text.c_str());
    if (!cJSON_IsObject(tree)) std::abort();
    const cJSON* last = tree->child;
    while (last && last->next) last = last->next;
    if (!last || !last->string || std::string(last->string) != member || last->valueint != 1) std::abort();
    bool has_version_text = false;
    for (const cJSON* item = tree->child; item; item = item->next) {
        if (item->string && cJSON_IsString(item) && strcasecmp(item->string, "version") == 0) has_version_text = true;
    }
    if (!has_version_text) std::abort();
    cJSON_Delete(tree);
    return 0;
}
