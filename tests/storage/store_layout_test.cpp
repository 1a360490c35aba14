/*
 * Checks the names and paths under which stores and their objects are kept, and the listeners that
 * follow a listing of keys. The path functions build names from identifiers, and the matching
 * predicates must accept those names and refuse near misses. The listeners are told of each key
 * through onObject() and asked through stop() whether to go on; stop() also depends on the pause
 * flag shared by the whole engine, so a test that sets the flag has to clear it again.
 */
#include "foundation/state/EngineState.h"
#include "storage/StoreLayout.h"
#include "storage/StoreListener.h"

#include <gtest/gtest.h>

namespace {

TEST(StoreLayout, ObjectLivesUnderItsFirstNinthAndLastCharacters)
{
    const QString name = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Positions 0, 8 and 31 of the name are 0, 8 and f, and each becomes one folder level.
    EXPECT_EQ(objectFolder("/r/.tarvik.data/.s.tarvik", name), "/r/.tarvik.data/.s.tarvik/0/8/f");
}

TEST(StoreLayout, DataRootAndStoreFolder)
{
    EXPECT_EQ(dataRoot("/mnt/nas"), "/mnt/nas/.tarvik.data/");
    EXPECT_EQ(dataRoot("/mnt/nas//"), "/mnt/nas/.tarvik.data/");
    // Trailing slashes are dropped before the folder is added, yet the root itself must still give
    // an absolute path with a single slash.
    EXPECT_EQ(dataRoot("/"), "/.tarvik.data/");
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(storeFolderName(id), "." + id + ".tarvik");
    EXPECT_TRUE(isStoreFolderName(storeFolderName(id)));
    // Wrapping a bad identifier in the right prefix and suffix is not enough: the part between
    // them is checked too.
    EXPECT_FALSE(isStoreFolderName(storeFolderName("..")));
    EXPECT_FALSE(isStoreFolderName(QString()));
    EXPECT_FALSE(isStoreFolderName(storeFolderName(id.toUpper())));
}

TEST(StoreLayout, OnlyLowerCaseHexDigestsAreObjectNames)
{
    EXPECT_TRUE(isObjectName("d41d8cd98f00b204e9800998ecf8427e"));
    // The last two have the full 32 characters and one wrong character each, so a check of the
    // length alone would accept them.
    for (const char* bad : {"", "D41D8CD98F00B204E9800998ECF8427E", "d41d8cd98f00b204e9800998ecf8427", "d41d8cd98f00b204e9800998ecf8427e0",
                            "../../../../../../../../etc/passw", "d47m4yn03k46h255q1057810stx0038t", "d41d8cd98f00b204/9800998ecf8427e"})
        EXPECT_FALSE(isObjectName(bad)) << bad;
}

TEST(StoreLayout, TemporaryNamesAreNeverObjectNames)
{
    const QString final = QStringLiteral("/s/0/8/f/0123456789abcdef0123456789abcdef");
    // Two calls for one target must differ, or two writers of the same object would share a
    // temporary file.
    const QString one = temporaryPathFor(final);
    const QString two = temporaryPathFor(final);
    EXPECT_NE(one, two);
    EXPECT_TRUE(one.startsWith(final + '.'));
    const QString fileName = one.mid(one.lastIndexOf('/') + 1);
    EXPECT_TRUE(isTemporaryName(fileName));
    EXPECT_FALSE(isObjectName(fileName));
    EXPECT_FALSE(isTemporaryName("0123456789abcdef0123456789abcdef"));
}

TEST(StoreListener, CountsAndRemembersTheLastKey)
{
    StoreListener listener;
    listener.onObject("a");
    listener.onObject("b");
    EXPECT_EQ(listener.count(), 2);
    EXPECT_EQ(listener.marker(), "b");
    listener.setMarker("m");
    EXPECT_EQ(listener.marker(), "m");
    EXPECT_EQ(listener.count(), 2);
}

TEST(StoreListener, EmptyStoreDetectorStopsAtTheFirstKey)
{
    EmptyStoreDetector detector;
    EXPECT_FALSE(detector.stop());
    EXPECT_TRUE(detector.isEmpty());
    detector.onObject("k");
    EXPECT_TRUE(detector.stop());
    EXPECT_FALSE(detector.isEmpty());
}

TEST(StoreListener, StopsWhileThePipelineIsPaused)
{
    StoreListener listener;
    EmptyStoreDetector detector;
    engineState().pause = true;
    // Both answers are stored first so that the shared flag is cleared before anything is checked.
    // The detector has seen no key here and still stops, so a stop by itself does not prove that
    // the store holds something.
    const bool stopped = listener.stop();
    const bool detectorStopped = detector.stop();
    engineState().pause = false;
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(detectorStopped);
    EXPECT_FALSE(listener.stop());
}

}  // namespace
