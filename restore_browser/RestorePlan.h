#pragma once

#include "shellkit/NSEItem.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class ListingSession;

// One step of a restore run, in the order the run takes them: a folder is
// entered, its subfolders are walked, then its files come, then it is left.
struct RestoreStep {
    enum Kind { EnterFolder, RestoreFile, LeaveFolder };
    Kind kind = RestoreFile;
    platform::Ref<CNSEItem> item;
    size_t end = 0;         // EnterFolder: the index just after its LeaveFolder
    bool selected = false;  // the item itself was selected
};

// A selection listed once: its steps, and the files and bytes to restore.
struct RestorePlan {
    std::vector<RestoreStep> steps;
    int64_t totalFiles = 0;
    int64_t totalBytes = 0;
};

// Lists every folder of the selection once (each folder up to 10 attempts,
// 100 ms apart) through the session when there is one; onItem is called for
// every item listed, and the walk ends early when the transfer is blocked
// (a cancel).
RestorePlan planRestore(ListingSession* session, const Selection& selection,
                        const std::function<void()>& onItem);
