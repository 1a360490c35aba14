/*
 * Puts a usable database file at a name before it is opened, and tells why an existing one would
 * not qualify. Only root goes through the claim, whose outcome decides both the log line and the
 * result.
 */
#include "foundation/ClaimedFiles.h"

#include "foundation/AccessGrant.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/OwnFiles.h"
#include "platform/UnixGroups.h"

#include <QFile>

#include <unistd.h>

bool claimAdministratorsFile(const QString& path, mode_t mode)
{
    if (::geteuid() != 0)
        return createAdministratorsFile(path, mode) == 0;
    const std::optional<gid_t> group = platform::groupIdOf(readAdministratorsGroup().toStdString());
    const platform::OwnFileClaim claim = platform::claimOwnFile(QFile::encodeName(path).toStdString(), mode, group);
    const QString why = QString::fromStdString(claim.why);
    switch (claim.outcome) {
    case platform::OwnFileClaim::Outcome::Kept:
    case platform::OwnFileClaim::Outcome::Made:
        return true;
    // Still a success, because a new file now has the name; the log line tells where the old one
    // went.
    case platform::OwnFileClaim::Outcome::MovedAside:
        ServiceLog::instance().write(path + " was not made by root (" + why + "): moved aside as " +
                                     QString::fromStdString(claim.movedTo) + ", and a new one is made");
        return true;
    case platform::OwnFileClaim::Outcome::Failed:
        break;
    }
    ServiceLog::instance().write("Cannot use " + path + (why.isEmpty() ? QString() : " (" + why + ")") +
                                 ", error " + numberText(claim.error) +
                                 ": it is not opened; remove what is at that name as root");
    return false;
}

QString notOwnFileReason(const QString& path)
{
    // Existence is reported separately from the reason, so a missing file is not confused with a
    // good one, whose reason is empty.
    bool exists = false;
    const std::string why = platform::notOwnReason(QFile::encodeName(path).toStdString(), &exists);
    return exists ? QString::fromStdString(why) : QStringLiteral("missing");
}
