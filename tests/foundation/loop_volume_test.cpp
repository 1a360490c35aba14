#include "tests/support/LoopVolume.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

// The fixture itself: each filesystem type mounts, takes a file and goes away.
TEST(LoopVolume, EachTypeMountsWithItsUuid)
{
    for (auto type : {LoopVolume::Type::Ext4, LoopVolume::Type::Xfs, LoopVolume::Type::Btrfs}) {
        LoopVolume volume(type, "0e7c1d2a-3b4c-4d5e-8f60-71829304a5b6");
        SKIP_UNLESS_VOLUME(volume);
        QString output;
        ASSERT_TRUE(runCommand("findmnt", {"-n", "-o", "UUID,FSTYPE", volume.mountPoint()}, &output));
        EXPECT_EQ(output.trimmed().split(QRegularExpression("\\s+")),
                  (QStringList{"0e7c1d2a-3b4c-4d5e-8f60-71829304a5b6", LoopVolume::typeName(type)}));
        {
            QFile file(volume.mountPoint() + "/x");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        EXPECT_TRUE(volume.unmount());
    }
}
