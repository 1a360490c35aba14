#include "tests/support/LoopVolume.h"

#include <QFile>
#include <QRegularExpression>
#include <QUuid>
#include <gtest/gtest.h>

// The fixture itself: each filesystem type mounts, takes a file and goes away.
TEST(LoopVolume, EachTypeMountsWithItsUuid)
{
    for (auto type : {LoopVolume::Type::Ext4, LoopVolume::Type::Xfs, LoopVolume::Type::Btrfs}) {
        // A fresh UUID each time: xfs and btrfs refuse a second mounted filesystem with the same one.
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        LoopVolume volume(type, uuid);
        SKIP_UNLESS_VOLUME(volume);
        QString output;
        ASSERT_TRUE(runCommand("findmnt", {"-n", "-o", "UUID,FSTYPE", volume.mountPoint()}, &output));
        EXPECT_EQ(output.trimmed().split(QRegularExpression("\\s+")),
                  (QStringList{uuid, LoopVolume::typeName(type)}));
        {
            QFile file(volume.mountPoint() + "/x");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        EXPECT_TRUE(volume.unmount());
    }
}
