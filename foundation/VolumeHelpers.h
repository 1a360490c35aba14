#pragma once

#include "platform/BeneathFiles.h"

#include <QString>

// Volume ids (volid): the filesystem UUID in lower case with '-' replaced by
// '_' (36 characters of 0-9, a-f and '_'). A text of any other form is never
// a volume id; every helper below answers it with the empty text or false.

bool isVolumeId(const QString& text);
// The text between the first '{' and the next '}', lower case, '-' -> '_';
// empty when that is not a volume id.
QString volumeIdFromGuidName(const QString& guidName);
// The GUID name of the volume mounted exactly at mountPoint ("/mnt/x" or
// "/mnt/x/"): "\\?\Volume{<uuid>}\". False when no volume is mounted there.
bool volumeGuidNameOf(const QString& mountPoint, QString& guidName);
QString volumeIdOf(const QString& mountPoint);
// The root (mount point with '/') of the volume with this id; empty when none.
QString driveOfVolumeId(const QString& volid);
// True when the volume at mountPoint is not the one with this id.
bool isOnOtherVolume(const QString& volid, const QString& mountPoint);

// The id of the volume mounted at mountPoint, or for a filesystem without a
// UUID (tmpfs, overlay) an id of our own made from the mount point: the same
// for as long as that filesystem is mounted there.
QString stableVolumeIdOf(const QString& mountPoint);
// stableVolumeIdOf the filesystem that holds the data folder's databases.
QString dataVolumeId();

// The root of the volume with this id, mounted at mountPoint, opened for the
// safe walks of platform/BeneathFiles.h. Invalid, with why set to a sentence
// for the user, when nothing is mounted there, another volume is, or the id
// of the volume there cannot be read by this process. recordedRoot, when
// known, is where the volume was mounted when it was backed up: a volume
// whose id cannot be read is told as such only there, elsewhere the
// backed-up volume is taken as not mounted.
platform::VolumeRoot openVolumeRoot(const QString& volid, const QString& mountPoint, QString* why = nullptr,
                                    const QString& recordedRoot = QString());
