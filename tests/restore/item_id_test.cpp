/*
 * Checks the byte layout of item ids in both directions: written by NSEItemId and by folder and
 * file objects, and read back through a root folder. The byte-exact expectations are assembled by
 * hand from hex literals and utf16, independently of the encoder. Altered payloads go through
 * frameItemId and then itemFrom, where refusal shows up as a null Ref.
 */
#include "shellkit/ItemIdFrame.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/NSEItemId.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// 36 characters: lower-case hex groups of 8, 4, 4, 4 and 12 joined by underscores. The 0x24 length
// bytes and the fixed sizes expected below depend on that length.
const QString kVolid = QStringLiteral("0e7c1d2a_3b4c_4d5e_8f60_71829304a5b6");

QByteArray utf16(const QString& text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// fromHex skips characters that are not hex digits, so a typo gives a shorter vector, not an
// error.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// In order: version 01, kind 01, marker FFFEFF for UTF-16 text, length 04, the name, 42 as a
// little-endian 64-bit id, then marker, length 0x24 = 36 and the volid. That makes 6 + 8 + 8 + 4 +
// 72 = 98 bytes.
QByteArray docsPayload()
{
    return hex("0101FFFEFF04") + utf16("Docs") + hex("2A00000000000000") + hex("FFFEFF24") + utf16(kVolid);
}

Ref<CNSEItem> itemFrom(const QByteArray& element)
{
    // This Ref to the root ends on return, so the item must stay usable without the caller holding
    // the folder.
    const Ref<CMorluxNSEFolder> root = makeRef<CMorluxNSEFolder>();
    return root->itemFromId(element);
}

}  // namespace

TEST(ItemId, ThePartsExampleByteForByte)
{
    const NSEItemId docs{NSEItemId::Folder, QStringLiteral("Docs"), 42, kVolid};
    EXPECT_EQ(docs.payload(), docsPayload());
    EXPECT_EQ(docs.payload().size(), 98);
    const QByteArray element = docs.element();
    ASSERT_EQ(element.size(), 104);
    // cb is 0x0068 = 104: it counts itself, the signature 7C3A, the 98 payload bytes and the two
    // zeros that pad 102 up to a multiple of 4.
    EXPECT_EQ(element.left(4), hex("68007C3A"));
    EXPECT_EQ(element.mid(4, 98), docsPayload());
    EXPECT_EQ(element.right(2), hex("0000"));

    // The folder object writes the same bytes.
    const Ref<CMorluxNSEFolder> folder = makeRef<CMorluxNSEFolder>(42, QStringLiteral("Docs"), kVolid);
    EXPECT_EQ(folder->itemId(), element);
}

TEST(ItemId, ByteVectors)
{
    struct Case {
        const char* what;
        QByteArray element;
        bool folder;  // else a file version when accepted
        bool accepted;
    };
    const QByteArray payload = docsPayload();
    // These copies are edited before framing, so index 0 is the version and index 1 the kind, and
    // the frame around them is still correct.
    QByteArray version2 = payload;
    version2[0] = 2;
    QByteArray kind2 = payload;
    kind2[1] = 2;
    QByteArray file = payload;
    file[1] = 0;
    // Edited after framing: index 2 is the first signature byte, and index 0 the low byte of cb,
    // where 0x6C claims 108 bytes of a 104-byte element.
    QByteArray badSignature = frameItemId(payload);
    badSignature[2] = 0x7D;
    QByteArray cbPastEnd = frameItemId(payload);
    cbPastEnd[0] = static_cast<char>(0x6C);
    // Without the marker, the length byte counts 8-bit characters.
    const QByteArray untagged =
        hex("0101") + hex("03") + "Old" + hex("0700000000000000") + hex("FFFEFF24") + utf16(kVolid);
    // An all-ones length passes on to the next wider field: FF to 16 bits, FFFF to 32, FFFFFFFF to
    // 64. The last value is the largest signed 64-bit number, so doubling it into a byte count
    // would overflow.
    const QByteArray hugeLength =
        hex("0101FFFEFF") + hex("FF") + hex("FFFF") + hex("FFFFFFFF") + hex("FFFFFFFFFFFFFF7F") + utf16("Docs");
    const QByteArray longLength = hex("0101FFFEFF") + hex("FF") + hex("FFFF") + hex("F0FFFFFF") + utf16("Docs");
    // 0x40 claims 64 characters, or 128 bytes, where only 16 and the padding follow.
    const QByteArray overrunName = hex("0101FFFEFF40") + utf16("Docs") + hex("2A00000000000000");
    const QByteArray upperVolid = hex("0101FFFEFF04") + utf16("Docs") + hex("2A00000000000000") + hex("FFFEFF24") +
                                  utf16(kVolid.toUpper());
    const QByteArray dashVolid = hex("0101FFFEFF04") + utf16("Docs") + hex("2A00000000000000") + hex("FFFEFF24") +
                                 utf16(QString(kVolid).replace('_', '-'));
    const QByteArray injectedVolid = hex("0101FFFEFF04") + utf16("Docs") + hex("2A00000000000000") + hex("FFFEFF24") +
                                     utf16(QStringLiteral("x'; DROP TABLE image; --_____________"));
    const QByteArray emptyVolid = hex("0101FFFEFF04") + utf16("Docs") + hex("2A00000000000000") + hex("FFFEFF00");

    const Case cases[] = {
        {"the example", frameItemId(payload), true, true},
        {"kind 0", frameItemId(file), false, true},
        {"untagged 8-bit name", frameItemId(untagged), true, true},
        {"version 2", frameItemId(version2), false, false},
        {"kind 2", frameItemId(kind2), false, false},
        {"another signature", badSignature, false, false},
        {"cb past the bytes", cbPastEnd, false, false},
        {"cb 0", hex("0000"), false, false},
        {"cb 2", hex("02007C3A"), false, false},
        {"one byte", hex("08"), false, false},
        {"64-bit length", frameItemId(hugeLength), false, false},
        {"32-bit length", frameItemId(longLength), false, false},
        {"name past the end", frameItemId(overrunName), false, false},
        {"upper-case volid", frameItemId(upperVolid), false, false},
        {"volid with dashes", frameItemId(dashVolid), false, false},
        {"volid with SQL", frameItemId(injectedVolid), false, false},
        {"empty volid", frameItemId(emptyVolid), false, false},
    };
    for (const Case& c : cases) {
        const Ref<CNSEItem> item = itemFrom(c.element);
        EXPECT_EQ(bool(item), c.accepted) << c.what;
        // A failed EXPECT does not stop the loop, so this guard keeps a wrongly refused element
        // from being dereferenced.
        if (item) {
            EXPECT_EQ(item->isFolder(), c.folder) << c.what;
        }
    }
}

// Cuts in two ways: first with a cb that matches the shortened payload, so the field parsing must
// notice, then with the full cb of 104 over fewer bytes, so the frame check must.
TEST(ItemId, EveryTruncationGivesNoItem)
{
    const QByteArray payload = docsPayload();
    // The last byte is a zero that padding would put back.
    for (qsizetype n = 0; n < payload.size() - 1; ++n) {
        EXPECT_FALSE(itemFrom(frameItemId(payload.left(n)))) << n;
        // The same bytes with a cb that claims the whole payload.
        QByteArray element = frameItemId(payload).left(4 + n);
        EXPECT_FALSE(itemFrom(element)) << n;
    }
}

TEST(ItemId, FolderAndFileWithTheSameIdDifferOnlyInKind)
{
    const Ref<CMorluxNSEFolder> folder = makeRef<CMorluxNSEFolder>(9, QStringLiteral("a.txt"), kVolid);
    const Ref<CMorluxFileItem> file = makeRef<CMorluxFileItem>(9, QStringLiteral("a.txt"), kVolid);
    const QByteArray a = folder->itemId();
    const QByteArray b = file->itemId();
    // Fatal because the loop indexes both arrays by the size of the first.
    ASSERT_EQ(a.size(), b.size());
    int differences = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        differences += a[i] != b[i];
    EXPECT_EQ(differences, 1);
    // Offset 5 follows two bytes of cb, two of signature and the version.
    EXPECT_EQ(a[5], 1);
    EXPECT_EQ(b[5], 0);

    const Ref<CNSEItem> back = itemFrom(b);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->isFolder());
    EXPECT_EQ(back->GetName(), QStringLiteral("a.txt"));
    // The cast is unchecked and relies on kind 0 being decoded to a CMorluxFileItem.
    EXPECT_EQ(static_cast<CMorluxFileItem*>(back.get())->fileId(), 9);
    EXPECT_EQ(back->itemId(), b);
}

TEST(ItemId, LengthsPaddingAndLongNames)
{
    // 90 + 2L payload bytes: an odd length needs no padding.
    const NSEItemId doc{NSEItemId::Folder, QStringLiteral("Doc"), 1, kVolid};
    EXPECT_EQ(doc.element().size(), 100);
    EXPECT_EQ(doc.payload().size(), 96);

    struct Case {
        int length;
        QByteArray prefix;
    };
    // 254 is the largest length that fits in one byte, since FF is the escape. So 255 becomes FF
    // FF00, and 1000 = 0x03E8 becomes FF E803.
    const Case cases[] = {
        {254, hex("FFFEFFFE")},
        {255, hex("FFFEFFFFFF00")},
        {1000, hex("FFFEFFFFE803")},
    };
    for (const Case& c : cases) {
        const QString name(c.length, QChar(u'\u00e9'));
        const NSEItemId id{NSEItemId::FileVersion, name, 5, kVolid};
        EXPECT_EQ(id.payload().mid(2, c.prefix.size()), c.prefix) << c.length;
        const Ref<CNSEItem> item = itemFrom(id.element());
        ASSERT_TRUE(item) << c.length;
        EXPECT_EQ(item->GetName(), name);
        EXPECT_EQ(id.element().size() % 4, 0);
    }
    // Too long for a 16-bit cb: no id rather than a cut one.
    const NSEItemId tooLong{NSEItemId::FileVersion, QString(40000, 'x'), 5, kVolid};
    // 40000 characters take 80000 bytes, while cb ends at 65535.
    EXPECT_TRUE(tooLong.element().isEmpty());
}

TEST(ItemId, IdListsWalkDownFromTheRoot)
{
    const Ref<CMorluxNSEFolder> root = makeRef<CMorluxNSEFolder>();
    const QByteArray list = joinItemIdList({NSEItemId{NSEItemId::Folder, "Data (D:)", 3, kVolid}.element(),
                                            NSEItemId{NSEItemId::Folder, "Docs", 42, kVolid}.element(),
                                            NSEItemId{NSEItemId::FileVersion, "a.txt", 77, kVolid}.element()});
    const Ref<CNSEItem> item = root->bindToIdList(list);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetName(), QStringLiteral("a.txt"));
    ASSERT_TRUE(item->parentFolder());
    EXPECT_EQ(item->parentFolder()->GetName(), QStringLiteral("Docs"));
    // Walking back up the parents must rebuild the whole path, terminator included.
    EXPECT_EQ(item->absoluteIdList(), list);

    // A file cannot hold children, a list must end with its terminator, and
    // a bad element anywhere spoils the whole list.
    const QByteArray belowFile = joinItemIdList({NSEItemId{NSEItemId::FileVersion, "a.txt", 77, kVolid}.element(),
                                                 NSEItemId{NSEItemId::Folder, "Docs", 42, kVolid}.element()});
    EXPECT_FALSE(root->bindToIdList(belowFile));
    EXPECT_FALSE(root->bindToIdList(list.left(list.size() - 2)));
    QByteArray spoiled = list;
    // The first element's size is the offset of the second: 108 payload bytes plus 4 make 112, so
    // the edit lands on byte 116.
    const qsizetype second = NSEItemId{NSEItemId::Folder, "Data (D:)", 3, kVolid}.element().size();
    spoiled[second + 4] = 0x55;  // the version byte of the second element
    EXPECT_FALSE(root->bindToIdList(spoiled));
    // A lone terminator is an empty path and gives the root object itself, not a copy.
    EXPECT_EQ(root->bindToIdList(hex("0000")).get(), root.get());
}
