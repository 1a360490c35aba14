#pragma once

#include "platform/UniqueFd.h"

#include <QString>

#include <sys/types.h>

// The folder a copy for a viewer goes to, which is the viewer's user's own.
// For this process's own user it is the cache folder of TempCopies. For
// another user (the browser running as root for that user's desktop) it is
// "morlux-tarvik" in the user's runtime folder (/run/user/<uid>, gone at
// logout), else in the .cache folder of the user's home: reached from there
// without following a link or crossing a mount, made for the user (0700,
// theirs) when missing, and used only when it is the user's. Root thus never
// writes through a name a user may have swapped.
class ViewerFolder {
public:
    // Invalid (and logged) when no such folder can be had.
    static ViewerFolder forUser(uid_t user);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const QString& path() const { return path_; }
    uid_t user() const { return user_; }
    gid_t group() const { return group_; }

    // Has the named copy deleted at the next start, where the folder
    // outlives the session.
    void deleteAtNextStart(const QString& name) const;

private:
    static ViewerFolder ofOwnUser();
    static ViewerFolder ofOtherUser(uid_t user);
    void clearPendingDeletions() const;

    platform::UniqueFd fd_;
    QString path_;
    uid_t user_ = 0;
    gid_t group_ = 0;
    bool ownUser_ = true;
    bool runtime_ = false;
};
