/*
 * Parses /proc/self/mountinfo into entries and answers path questions from them. One process-wide
 * cache keeps the file open, polls it at each request and parses it again only after a change.
 * mountTable() and mountTableGeneration() both go through that check under a mutex, and callers
 * get their own copy of the entries. The path functions work on such a copy, so a reload cannot
 * disturb their loops.
 */
#include "platform/MountTable.h"

#include "platform/DescriptorIo.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace platform {

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // "a\040b" becomes "a b": octal 040 is 32, a space. A backslash without three octal digits
        // after it is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool parseLine(const std::string& line, MountEntry& entry)
{
    std::istringstream in(line);
    std::string majorMinor, root, mountPoint, options, field;
    if (!(in >> entry.mountId >> entry.parentId >> majorMinor >> root >> mountPoint >> options))
        return false;
    // Optional fields end with a lone "-".
    while (in >> field && field != "-") {
    }
    // The line ended before the separator, so the type and source cannot be located.
    if (field != "-")
        return false;
    std::string fsType, source;
    if (!(in >> fsType >> source))
        return false;
    const size_t colon = majorMinor.find(':');
    if (colon == std::string::npos)
        return false;
    // "8:1" gives major 8 and minor 1. std::stoul throws on text that is no number, which parse()
    // catches.
    entry.major = static_cast<unsigned>(std::stoul(majorMinor.substr(0, colon)));
    entry.minor = static_cast<unsigned>(std::stoul(majorMinor.substr(colon + 1)));
    entry.root = unescape(root);
    entry.mountPoint = unescape(mountPoint);
    entry.fsType = fsType;
    entry.source = unescape(source);
    return true;
}

std::vector<MountEntry> parse(const std::string& text)
{
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        MountEntry entry;
        // A malformed line costs only its own entry; the rest of the table is still read.
        try {
            if (parseLine(line, entry))
                entries.push_back(std::move(entry));
        } catch (const std::exception&) {
        }
    }
    return entries;
}

// The kernel marks an open mountinfo with POLLPRI after every change of the
// mount table; reading it again from the start clears the mark.
class MountTableCache {
public:
    std::vector<MountEntry> entries()
    {
        std::lock_guard lock(mutex_);
        // A failed open is not remembered, so the next call tries again.
        if (!file_.valid()) {
            file_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
            if (!file_.valid())
                return {};
            reload();
        } else if (changed()) {
            reload();
        }
        return entries_;
    }

    uint64_t generation()
    {
        // entries() locks the same non-recursive mutex, so it has to return before the lock is
        // taken here. Calling it first makes the number reflect any pending change.
        entries();
        std::lock_guard lock(mutex_);
        return generation_;
    }

private:
    bool changed() const
    {
        // The zero timeout makes this a check that never waits. The change mark belongs to this
        // open file, which is why the descriptor is kept between calls.
        pollfd p{file_.get(), POLLPRI, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
    }

    void reload()
    {
        // If the seek fails, the old entries and generation stay in use.
        if (::lseek(file_.get(), 0, SEEK_SET) < 0)
            return;
        std::string text;
        // A failed read leaves the lines read before it.
        readToEnd(file_.get(), text);
        entries_ = parse(text);
        ++generation_;
    }

    std::mutex mutex_;
    UniqueFd file_;
    std::vector<MountEntry> entries_;
    uint64_t generation_ = 0;
};

MountTableCache& cache()
{
    static MountTableCache instance;
    return instance;
}

// The match must end at a component boundary: "/mnt" holds "/mnt/a" but not "/mntx". The root
// needs its own case, since the character after its slash is not another slash.
bool holds(const std::string& mountPoint, const std::string& path)
{
    if (mountPoint == "/")
        return true;
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

std::vector<MountEntry> mountTable() { return cache().entries(); }

uint64_t mountTableGeneration() { return cache().generation(); }

std::string mountPointOf(const std::string& absolutePath)
{
    std::string best = "/";
    for (const MountEntry& entry : mountTable()) {
        // For "/srv/data/x", a mount at "/srv/data" beats one at "/srv". Of equally long matches
        // the first is kept.
        if (entry.mountPoint.size() > best.size() && holds(entry.mountPoint, absolutePath))
            best = entry.mountPoint;
    }
    return best;
}

bool isOwnMountPoint(const std::string& absolutePath)
{
    // With a null buffer realpath() allocates the result, which is freed once copied. Mount points
    // are compared as exact text, so links must be resolved first.
    char* resolved = ::realpath(absolutePath.c_str(), nullptr);
    if (!resolved) {
        setLastErrorFromErrno();
        return false;
    }
    const std::string path(resolved);
    std::free(resolved);
    if (path != "/") {
        for (const MountEntry& entry : mountTable()) {
            if (entry.mountPoint == path)
                return true;
        }
    }
    // An existing folder that is no mount point also ends here, as does the root itself.
    errno = ENOENT;
    setLastErrorFromErrno();
    return false;
}

}  // namespace platform
