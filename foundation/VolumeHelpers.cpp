/*
 * Translates between mount points, GUID names and volume ids by searching the list of volumes, and
 * opens a volume's root only when the expected volume is mounted there. The plain lookups list the
 * volumes anew at each call. isVolumeAt alone keeps state: the matches it has confirmed, shared by
 * all threads and dropped when the mount table's generation changes. openVolumeRoot relies on it
 * for every open and turns to whyNotThere only after a mismatch.
 */
#include "foundation/VolumeHelpers.h"

#include "foundation/DriveVolumeMap.h"
#include "foundation/PathHelpers.h"
#include "foundation/Settings.h"
#include "platform/MountTable.h"

#include <QCryptographicHash>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <mutex>

namespace {

// Brings "/mnt/x" and "/mnt/x/" to the one form that volume roots are compared in; "/" stays as it
// is.
QString withSlash(const QString& mountPoint)
{
    return mountPoint.endsWith('/') ? mountPoint : mountPoint + '/';
}

}  // namespace

bool isVolumeId(const QString& text)
{
    // Asked for every restored file: a loop, not a pattern.
    if (text.size() != 36)
        return false;
    // Only the length and the characters are checked, not where the underscores stand. Upper case
    // is refused, so ids can be compared as plain text.
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || u == '_';
    });
}

QString volumeIdFromGuidName(const QString& guidName)
{
    const int open = guidName.indexOf('{');
    if (open < 0)
        return {};
    const int close = guidName.indexOf('}', open + 1);
    if (close < 0)
        return {};
    // Example: "{AB-1}" becomes "ab_1", which isVolumeId then refuses because it has 4 characters
    // instead of 36.
    const QString id = guidName.mid(open + 1, close - open - 1).toLower().replace('-', '_');
    return isVolumeId(id) ? id : QString();
}

bool volumeGuidNameOf(const QString& mountPoint, QString& guidName)
{
    // Without this check withSlash would turn an empty text into "/" and the root volume would be
    // found.
    if (mountPoint.isEmpty())
        return false;
    const QString root = withSlash(mountPoint);
    QList<VolumeInfo> volumes;
    listVolumes(volumes);
    for (const VolumeInfo& volume : volumes) {
        if (volume.root == root) {
            guidName = volume.guidName;
            return true;
        }
    }
    return false;
}

QString volumeIdOf(const QString& mountPoint)
{
    QString guidName;
    return volumeGuidNameOf(mountPoint, guidName) ? volumeIdFromGuidName(guidName) : QString();
}

QString driveOfVolumeId(const QString& volid)
{
    // A volume whose GUID name gives no valid id yields the empty text below, so an empty volid
    // would match the first such volume.
    if (!isVolumeId(volid))
        return {};
    QList<VolumeInfo> volumes;
    listVolumes(volumes);
    for (const VolumeInfo& volume : volumes) {
        if (volumeIdFromGuidName(volume.guidName) == volid)
            return volume.root;
    }
    return {};
}

bool isOnOtherVolume(const QString& volid, const QString& mountPoint)
{
    // A volume without an id and an empty volid would compare as equal; the second test makes an
    // empty volid always count as another volume.
    return volumeIdOf(mountPoint) != volid || volid.isEmpty();
}

QString stableVolumeIdOf(const QString& mountPoint)
{
    const QString uuidId = volumeIdOf(mountPoint);
    if (!uuidId.isEmpty())
        return uuidId;
    // An MD5 digest has 16 bytes, just what a UUID takes, so the result has the 36-character form
    // that isVolumeId accepts. The slash is added first so that both spellings of a mount point
    // give the same id.
    const QByteArray digest =
        QCryptographicHash::hash("morlux volume at " + withSlash(mountPoint).toUtf8(), QCryptographicHash::Md5);
    return QUuid::fromRfc4122(digest).toString(QUuid::WithoutBraces).toLower().replace('-', '_');
}

QString dataVolumeId() { return stableVolumeIdOf(driveRoot(dbsDir())); }

namespace {

// Whether the volume of this id is the one mounted at point. Asking probes
// every block device, and a restore asks once per file: an answer holds as
// long as the mount table has not changed since.
bool isVolumeAt(const QString& volid, const QString& point)
{
    static std::mutex mutex;
    static uint64_t generation = 0;
    static QSet<QString> known;
    if (volid.isEmpty())
        return false;
    platform::mountTable();
    // Read before the volume is probed, so that an answer is filed under the generation that was
    // current when the question was asked.
    const uint64_t now = platform::mountTableGeneration();
    const QString key = volid + '|' + point;
    {
        std::lock_guard lock(mutex);
        if (generation != now) {
            known.clear();
            generation = now;
        }
        if (known.contains(key))
            return true;
    }
    // The probe runs without the lock, so a slow device does not hold up other threads. Only
    // matches are remembered; a mismatch is probed again at the next call.
    if (volumeIdOf(point) != volid)
        return false;
    std::lock_guard lock(mutex);
    // Another thread may have moved the set to a newer generation during the probe; this answer is
    // then returned but not kept.
    if (generation == now)
        known.insert(key);
    return true;
}

// Why the volume of this id is not the one at point, for the user.
QString whyNotThere(const QString& volid, const QString& point, const QString& recordedRoot)
{
    const QString elsewhere = driveOfVolumeId(volid);
    if (!elsewhere.isEmpty())
        return QStringLiteral("the backed-up volume is mounted at ") + elsewhere + QStringLiteral(", not at ") + point;
    // Whether the volume there is the backed-up one cannot be told: saying
    // it is not mounted would send the user looking for the wrong fault.
    const bool whereItWas = recordedRoot.isEmpty() || withSlash(recordedRoot) == withSlash(point);
    // With no recorded root, any point counts as where the volume was. With "/mnt/a" recorded and
    // "/mnt/b" asked for, an unreadable id is not mentioned and the volume is reported as not
    // mounted.
    if (whereItWas && isVolumeIdClosedAt(withSlash(point)))
        return QStringLiteral("the volume's id cannot be read as this user");
    return QStringLiteral("the backed-up volume is not mounted");
}

}  // namespace

platform::VolumeRoot openVolumeRoot(const QString& volid, const QString& mountPoint, QString* why,
                                    const QString& recordedRoot)
{
    QString point = mountPoint;
    // Stops at one character so that "/" survives. The trimmed form is also part of the key
    // isVolumeAt remembers, so each spelling shares one entry.
    while (point.size() > 1 && point.endsWith('/'))
        point.chop(1);
    // Opened before the id is checked, so that a point with nothing mounted gets its own message
    // and costs no probe.
    platform::VolumeRoot root = platform::VolumeRoot::open(point.toStdString());
    if (!root.valid()) {
        if (why)
            *why = QStringLiteral("the volume is not mounted at ") + point;
        return root;
    }
    if (!isVolumeAt(volid, point)) {
        if (why)
            *why = whyNotThere(volid, point, recordedRoot);
        return platform::VolumeRoot();
    }
    return root;
}
