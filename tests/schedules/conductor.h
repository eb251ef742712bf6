// SPDX-License-Identifier: MIT
// Plays one schedule out against one supervisor binary in the end-to-end
// sandbox, and gathers what the supervisor left behind.
//
// The conductor lets the programs' starts go one at a time, and only when
// the supervisor is at rest: every row's program runs and has logged its
// start, no restart, sleep or unpack is pending, and the supervisor has no
// other child (no killall, no killed program still to reap). What comes
// next then depends on the ending alone, not on the machine's timing. Now
// and then it lets a second start go right behind the first, where the
// rules fix what follows whichever way the two endings meet (two plain
// restarts; with independent restarts only when their delays are far
// apart). Which start it lets go is drawn from the schedule's number, and
// from what it sees of the supervisor at rest: the same binary, given the
// same schedule, is led through the same steps.
#pragma once

#include <string>
#include <vector>

#include "schedule.h"

namespace kestal_schedules {

// What a run left, in named sections, each a list of lines with every time
// stamp and pid put into a form that does not change from run to run.
struct Outcome {
    struct Section {
        std::string name;
        std::vector<std::string> lines;
    };
    std::vector<Section> sections;
    // The run could not be judged: it took longer than its schedule allows
    // (timing would then decide), or the sandbox could not be had.
    bool inconclusive = false;
    std::string note;
    double seconds = 0;
};

// Plays `schedule` out against the supervisor `binary`. `package` is the
// valid update package's bytes (the same for every run).
Outcome play(const Schedule& schedule, const std::string& binary, const std::string& package);

// The first difference between two outcomes in readable form, "" when there
// is none.
std::string first_difference(const Outcome& old_run, const Outcome& new_run);

}  // namespace kestal_schedules
