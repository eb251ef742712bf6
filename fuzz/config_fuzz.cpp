// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the configuration reader.
#include <cstdint>
#include <cstdlib>

#include "files/config.h"
#include "fuzz_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestal_fuzz::ScratchDirs scratch;
    static const std::string path = scratch.root + "/config";
    kestal_fuzz::write_file(path, data, size);

    static kestal::Config config;
    config = kestal::Config{};
    kestal::ConfigNotes notes{};
    if (kestal::load_config(path.c_str(), &config, &notes) == 0) {
        // A loaded table always has one to four rows with terminated names.
        if (config.process_count < 1 || config.process_count > kestal::kMaxProcesses) std::abort();
        for (int i = 0; i < config.process_count; ++i) {
            const auto& row = config.programs[static_cast<size_t>(i)];
            if (row.name[sizeof row.name - 1] != '\0') std::abort();
            // A watchdog is off, or on within its bounds; an ignored one is off.
            if (row.watchdog_seconds < 0 || row.watchdog_seconds > kestal::kWatchdogMaxSeconds) std::abort();
            if (notes.watchdog_ignored[i] && row.watchdog_seconds != 0) std::abort();
        }
        // The fallback is off, or on within its bounds; an ignored setting leaves it off.
        const kestal::PluginFallback& fallback = config.plugin_fallback;
        if (fallback.failures < 0 || fallback.failures > kestal::kFallbackMaxFailures) std::abort();
        if (fallback.failures > 0 && (notes.fallback_ignored || fallback.healthy_after < 0 ||
                                      fallback.healthy_after > kestal::kFallbackMaxHealthyAfter)) {
            std::abort();
        }
    }
    return 0;
}
