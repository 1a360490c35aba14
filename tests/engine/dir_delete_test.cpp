/*
 * Checks how the catalog's folder entries follow folders that vanish from a protected tree between
 * two backup passes. Each test writes files, protects the folder and runs a first pass to record a
 * baseline, then changes the disk and runs further passes. The results are read straight from the
 * catalog database as pairs of entry id and deleted flag, where "n" is a live entry and "y" a
 * deleted one. Changes made between two passes are seen together by the later one, so the position
 * of each pass() call is part of what is tested.
 */
#include "platform/ChangeJournal.h"
#include "tests/engine/EnginePassFixture.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

// Folders deleted or moved away below a protected folder, seen by the real
// pass through the volume's change journal.
class DirDeleteTest : public EnginePassFixture {
protected:
    // (dentry_id, deleted) of every entry of that name, oldest first.
    QList<QPair<qint64, QString>> entriesNamed(const QString& name) const
    {
        DbReader catalog(catalogDbPath());
        const QString files = fileTableOf(catalog);
        // The folder table shares its suffix with the file table: cutting five characters turns a
        // name such as file_7 into dentry_7.
        const QString table = QStringLiteral("dentry_") + files.mid(5);
        QList<QPair<qint64, QString>> result;
        for (const auto& row : catalog.rows(
                 QStringLiteral("SELECT dentry_id, deleted FROM %1 WHERE name='%2' ORDER BY dentry_id").arg(table, name)))
            result << qMakePair(row[0].toLongLong(), row[1].toString());
        return result;
    }
};

}  // namespace

TEST_F(DirDeleteTest, FolderRemovedWithItsContentsIsMarkedDeleted)
{
    write("keep.txt", QByteArray("kept file content"));
    write("sub/a.txt", QByteArray("first file content"));
    write("sub/inner/b.txt", QByteArray("second file content"));
    protect();
    pass();
    ASSERT_EQ(entriesNamed("sub").size(), 1);
    ASSERT_EQ(entriesNamed("sub").first().second, "n");
    ASSERT_EQ(entriesNamed("inner").size(), 1);

    ASSERT_TRUE(runCommand("rm", {"-r", folder + "/sub"}));
    pass();

    // Still one row per name: the deletion flips the flag of the existing entry and neither
    // removes it nor adds another.
    for (const QString& name : {QStringLiteral("sub"), QStringLiteral("inner")}) {
        const auto entries = entriesNamed(name);
        ASSERT_EQ(entries.size(), 1) << name.toStdString();
        EXPECT_EQ(entries.first().second, "y") << name.toStdString();
    }
    EXPECT_EQ(entriesNamed("data").first().second, "n");
}

TEST_F(DirDeleteTest, FolderMadeAfterTheScanAndRemovedLaterOrAtOnceIsMarkedDeleted)
{
    write("keep.txt", QByteArray("kept file content"));
    protect();
    pass();
    write("later/a.txt", QByteArray("first file content"));
    write("later/inner/b.txt", QByteArray("second file content"));
    pass();
    ASSERT_EQ(entriesNamed("later").size(), 1);
    ASSERT_EQ(entriesNamed("later").first().second, "n");

    ASSERT_TRUE(runCommand("rm", {"-r", folder + "/later"}));
    // No pass runs while "brief" exists, so its creation and removal reach the engine together.
    write("brief/a.txt", QByteArray("short-lived content"));
    write("brief/inner/b.txt", QByteArray("short-lived content too"));
    ASSERT_TRUE(runCommand("rm", {"-r", folder + "/brief"}));
    pass();

    // Both removed trees held an "inner", so that name may have several entries and each must be
    // deleted. The check for an empty list matters because the loop would otherwise pass without
    // testing anything.
    for (const QString& name : {QStringLiteral("later"), QStringLiteral("brief"), QStringLiteral("inner")}) {
        const auto entries = entriesNamed(name);
        ASSERT_FALSE(entries.isEmpty()) << name.toStdString();
        for (const auto& entry : entries)
            EXPECT_EQ(entry.second, "y") << name.toStdString();
    }
}

TEST_F(DirDeleteTest, NameReusedAfterItsFolderLeftTheProtectedAreaGetsANewEntry)
{
    write("moved/a.txt", QByteArray("moved file content"));
    protect();
    pass();
    const auto before = entriesNamed("moved");
    ASSERT_EQ(before.size(), 1);

    // The folder survives on the same volume; only its path leaves the protected area.
    ASSERT_TRUE(QDir().rename(folder + "/moved", volume.mountPoint() + "/moved"));
    // This pass handles the departure before the name is used again.
    pass();
    write("moved/c.txt", QByteArray("new file content"));
    pass();

    const auto after = entriesNamed("moved");
    // Rows are ordered by id, so the first is the folder that left and the last is the newest one.
    ASSERT_GE(after.size(), 2);
    EXPECT_EQ(after.first().first, before.first().first);
    EXPECT_EQ(after.first().second, "y");
    EXPECT_EQ(after.last().second, "n");
    EXPECT_NE(after.last().first, before.first().first);
}

// A lost journal makes the pass scan the volume, which knows folders by inode
// number; ext4 hands the number of the removed "sub" to the new "burst" at
// once, while "old" keeps its number through a rename.
TEST_F(DirDeleteTest, FolderRemovedWhileTheJournalOverflowedIsMarkedDeleted)
{
    platform::setChangeJournalCapacity(64);
    write("keep.txt", QByteArray("kept file content"));
    write("sub/a.txt", QByteArray("first file content"));
    write("sub/inner/b.txt", QByteArray("second file content"));
    write("old/c.txt", QByteArray("third file content"));
    protect();
    pass();
    ASSERT_EQ(entriesNamed("sub").size(), 1);
    const auto old = entriesNamed("old");
    ASSERT_EQ(old.size(), 1);

    ASSERT_TRUE(runCommand("rm", {"-r", folder + "/sub"}));
    ASSERT_TRUE(QDir().rename(folder + "/old", folder + "/renamed"));
    // Made after the removal, so that "burst" can receive the freed inode number, and numerous
    // enough to overflow the capacity of 64.
    for (int i = 0; i < 100; ++i)
        write(QString("burst/f%1.txt").arg(i), QByteArray("burst file content ") + QByteArray::number(i));
    pass();

    // Matching by inode number alone would take "burst" for a renamed "sub", leaving no deleted
    // entry under the old name.
    for (const QString& name : {QStringLiteral("sub"), QStringLiteral("inner")}) {
        const auto entries = entriesNamed(name);
        ASSERT_EQ(entries.size(), 1) << name.toStdString();
        EXPECT_EQ(entries.first().second, "y") << name.toStdString();
    }
    ASSERT_EQ(entriesNamed("burst").size(), 1);
    EXPECT_EQ(entriesNamed("burst").first().second, "n");
    // Renamed while nobody watched: the same entry, and so the same versions.
    EXPECT_EQ(entriesNamed("renamed"), old);
}
