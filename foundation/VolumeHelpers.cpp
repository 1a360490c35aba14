#include "foundation/VolumeHelpers.h"

#include "foundation/DriveVolumeMap.h"

#include <QRegularExpression>

namespace {

QString withSlash(const QString& mountPoint)
{
    return mountPoint.endsWith('/') ? mountPoint : mountPoint + '/';
}

}  // namespace

bool isVolumeId(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f_]{36}$"));
    return pattern.match(text).hasMatch();
}

QString volumeIdFromGuidName(const QString& guidName)
{
    const int open = guidName.indexOf('{');
    if (open < 0)
        return {};
    const int close = guidName.indexOf('}', open + 1);
    if (close < 0)
        return {};
    const QString id = guidName.mid(open + 1, close - open - 1).toLower().replace('-', '_');
    return isVolumeId(id) ? id : QString();
}

bool volumeGuidNameOf(const QString& mountPoint, QString& guidName)
{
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
    return volumeIdOf(mountPoint) != volid || volid.isEmpty();
}

platform::VolumeRoot openVolumeRoot(const QString& volid, const QString& mountPoint, QString* why)
{
    QString point = mountPoint;
    while (point.size() > 1 && point.endsWith('/'))
        point.chop(1);
    platform::VolumeRoot root = platform::VolumeRoot::open(point.toStdString());
    if (!root.valid()) {
        if (why)
            *why = QStringLiteral("the volume is not mounted at ") + point;
        return root;
    }
    if (volid.isEmpty() || volumeIdOf(point) != volid) {
        if (why)
            *why = QStringLiteral("the volume mounted at ") + point + QStringLiteral(" is not the one backed up");
        return platform::VolumeRoot();
    }
    return root;
}
