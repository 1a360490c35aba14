#pragma once

#include <dirent.h>

#include <memory>

namespace platform {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Owns one open directory stream and closes it when it goes.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace platform
