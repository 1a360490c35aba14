/*
 * Exercises the shell kit from its byte formats up to whole folders: archive strings, GUID text,
 * item id frames and lists, then listing, menus, verbs, copying and the class factory. Two small
 * item classes play the module: a folder lists numbered files and one smaller folder, and turns a
 * saved identity back into an item. The tests mostly drive them through the kit's own entry
 * points, such as listChildren, bindToIdList and invokeVerb, which set parent and site and call
 * the overrides. What an item serializes and what ItemFromIdentity reads must therefore stay in
 * step.
 */
#include "shellkit/ClassFactory.h"
#include "shellkit/ItemIdArchive.h"
#include "shellkit/ItemIdFrame.h"
#include "shellkit/NSEItem.h"
#include "tests/restore/RestoreTestSupport.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// A small module of the kit's own kind: a folder of numbered files.
class TestFile : public CNSEItem {
public:
    explicit TestFile(int number) : number_(number) {}
    QString GetName() const override { return QStringLiteral("file%1.txt").arg(number_); }
    void Serialize(ArchiveWriter& archive) const override
    {
        // The leading byte tells files (0) from folders (1). file1.txt is written as byte 0 and
        // then the 64-bit number 1, the order in which ItemFromIdentity reads them.
        archive.writeByte(0);
        archive.writeInt64(number_);
    }
    bool GetFileDescriptor(FileDescriptor& descriptor) override
    {
        // File 0 refuses a descriptor on purpose, so the copy test can see such an item being left
        // out.
        if (number_ == 0)
            return false;
        descriptor.flags = FD_FILESIZE;
        descriptor.size = static_cast<uint64_t>(number_);
        descriptor.fileName = GetName();
        return true;
    }
    std::unique_ptr<IItemStream> GetStream() override
    {
        struct Stream : IItemStream {
            // Reports the end at once. The tests ask whether a stream is there, not what it holds.
            int64_t read(char*, int64_t) override { return 0; }
        };
        return std::make_unique<Stream>();
    }

private:
    int number_;
};

class TestFolder : public CNSEFolder {
public:
    explicit TestFolder(int files = 3) : files_(files) {}
    QString GetName() const override { return QStringLiteral("Test"); }
    void Serialize(ArchiveWriter& archive) const override
    {
        archive.writeByte(1);
        archive.writeInt64(files_);
    }
    // Appends the subfolder before the files, and the listing test relies on that order.
    // TestFolder(3) gives TestFolder(2), file0, file1 and file2 when both flags are set. The
    // subfolder is made on request, one level for each listing, so the nesting does not run on by
    // itself.
    bool EnumObjects(EnumRequest& request) override
    {
        if (request.flags & SHCONTF_FOLDERS)
            request.items.push_back(makeRef<TestFolder>(files_ - 1));
        if (request.flags & SHCONTF_NONFOLDERS) {
            for (int i = 0; i < files_; ++i)
                request.items.push_back(makeRef<TestFile>(i));
        }
        return true;
    }
    // The counterpart of both Serialize methods. A truncated identity gives an empty reference,
    // and a kind other than 1 is taken as a file.
    Ref<CNSEItem> ItemFromIdentity(ArchiveReader& archive) override
    {
        uint8_t kind = 0;
        int64_t number = 0;
        if (!archive.readByte(kind) || !archive.readInt64(number))
            return {};
        if (kind == 1)
            return makeRef<TestFolder>(static_cast<int>(number));
        return makeRef<TestFile>(static_cast<int>(number));
    }
    void BuildItemMenu(Menu& menu, const Selection& selection) override
    {
        // Open is enabled only with something selected, while Copy is always enabled. No entry is
        // marked as default here, yet the listing test expects the first one to be.
        menu.addItem("Open", "Open", "Open the selected item", !selection.empty());
        menu.addSeparator();
        menu.addItem("Copy", "Copy", "Copy the selected items to clipboard", true);
    }
    // These comparisons are case-sensitive, while the listing test invokes "open" and expects
    // success, so the difference in case has to be settled before the verb gets here.
    bool ExecuteVerb(const QString& verb, const Selection& selection) override
    {
        if (verb == "Copy")
            return copyToClipboard(selection);
        return verb == "Open" && Open(selection);
    }
    bool Open(const Selection& selection) override
    {
        // Adds the number of items, not of calls: opening three files once makes it 3.
        opened += static_cast<int>(selection.size());
        return true;
    }
    void PrepareDataObject(DataObject& data, const Selection& selection) override
    {
        // An empty selection leaves the data object without formats or drop effect.
        if (selection.empty())
            return;
        data.addFormat(kFileGroupDescriptorFormat);
        data.addFormat(kFileContentsFormat);
        data.setPreferredDropEffect(DROPEFFECT_COPY);
    }
    int opened = 0;

private:
    int files_;
};

}  // namespace

// Pins the length prefix at each of its limits. After the bytes FF FE FF, up to 254 fits in one
// byte; 255 needs FF and a 16-bit length, low byte first; 0xFFFE already moves on to FF FF FF and
// 32 bits, although it would fit in 16.
TEST(ShellKit, ArchiveStringLengthForms)
{
    struct Case {
        int length;
        QByteArray header;
    };
    const Case cases[] = {
        {0, QByteArray::fromHex("FFFEFF00")},
        {254, QByteArray::fromHex("FFFEFFFE")},
        {255, QByteArray::fromHex("FFFEFFFFFF00")},
        {0xFFFD, QByteArray::fromHex("FFFEFFFFFDFF")},
        {0xFFFE, QByteArray::fromHex("FFFEFFFFFFFFFEFF0000")},
    };
    for (const Case& c : cases) {
        ArchiveWriter writer;
        writer.writeString(QString(c.length, 'x'));
        EXPECT_EQ(writer.bytes().left(c.header.size()), c.header) << c.length;
        // Two bytes a character follow the header: 254 characters make 4 + 508 = 512 bytes.
        EXPECT_EQ(writer.bytes().size(), c.header.size() + 2 * c.length);
        ArchiveReader reader(writer.bytes());
        QString back;
        ASSERT_TRUE(reader.readString(back));
        EXPECT_EQ(back.size(), c.length);
        EXPECT_EQ(reader.remaining(), 0);
    }

    // The untagged 8-bit form, short and with a 16-bit length.
    const QByteArray shortAnsi = QByteArray::fromHex("03") + "abc";
    // FF announces a 16-bit length, low byte first: 04 01 is 0x0104, or 260.
    const QByteArray wordAnsi = QByteArray::fromHex("FF0401") + QByteArray(260, 'z');
    QString text;
    ArchiveReader shortReader(shortAnsi);
    ASSERT_TRUE(shortReader.readString(text));
    EXPECT_EQ(text, QStringLiteral("abc"));
    ArchiveReader wordReader(wordAnsi);
    ASSERT_TRUE(wordReader.readString(text));
    EXPECT_EQ(text, QString(260, 'z'));

    // A failed read stays failed; nothing past the bytes is read.
    const QByteArray cut = QByteArray::fromHex("FFFEFF05410042");
    ArchiveReader truncated(cut);
    EXPECT_FALSE(truncated.readString(text));
    EXPECT_TRUE(truncated.failed());
    uint8_t byte = 0;
    EXPECT_FALSE(truncated.readByte(byte));
}

// Reading takes either case, with both braces or none; writing gives upper case with braces. A
// lone opening brace and a last group of 11 digits are refused.
TEST(ShellKit, GuidText)
{
    const std::optional<Guid> guid = Guid::fromText("{4e2b7c10-5a3d-4f81-9c26-3d8b1e07a5f4}");
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->text(), QStringLiteral("{4E2B7C10-5A3D-4F81-9C26-3D8B1E07A5F4}"));
    EXPECT_EQ(Guid::fromText("4E2B7C10-5A3D-4F81-9C26-3D8B1E07A5F4"), guid);
    EXPECT_FALSE(Guid::fromText("{4E2B7C10-5A3D-4F81-9C26-3D8B1E07A5F4"));
    EXPECT_FALSE(Guid::fromText("{4E2B7C10-5A3D-4F81-9C26-3D8B1E07A5F}"));
    EXPECT_EQ(IID_IClassFactory.text(), QStringLiteral("{00000001-0000-0000-C000-000000000046}"));
}

TEST(ShellKit, FramesAndLists)
{
    EXPECT_EQ(frameItemId(QByteArray("abcd")).size(), 8);
    // Four header bytes and five of payload make 9, padded with zeros to 12, and the size field
    // (0C 00) counts the padding.
    EXPECT_EQ(frameItemId(QByteArray("abcde")), QByteArray::fromHex("0C007C3A") + "abcde" + QByteArray(3, '\0'));
    // 65532 + 4 = 65536 no longer fits the 16-bit size, so the result is empty. The next line is
    // the largest frame that does fit.
    EXPECT_TRUE(frameItemId(QByteArray(65532, 'x')).isEmpty());
    EXPECT_EQ(frameItemId(QByteArray(65528, 'x')).size(), 65532);
    // The size is right, but the two bytes after it are not the 7C 3A seen above, so there is no
    // payload.
    EXPECT_FALSE(itemIdPayload(QByteArray::fromHex("0800FFFF00000000")));

    const auto elements = splitItemIdList(joinItemIdList({frameItemId("a"), frameItemId("bcdef")}));
    ASSERT_TRUE(elements);
    ASSERT_EQ(elements->size(), 2u);
    EXPECT_EQ(elements->at(1).size(), 12);
    // The element claims 8 bytes where the list has 2.
    EXPECT_FALSE(splitItemIdList(QByteArray::fromHex("0800")));
}

TEST(ShellKit, ListingMenusVerbsAndCopy)
{
    ScriptedSite site;
    const Ref<TestFolder> root = makeRef<TestFolder>(3);
    root->SetSite(&site);
    // Counted after the root exists and compared as a difference, since other objects of the
    // module may be alive.
    const int64_t before = moduleObjectCount();

    std::vector<Ref<CNSEItem>> children;
    ASSERT_TRUE(root->listChildren(SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, children));
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(moduleObjectCount(), before + 4);
    for (const Ref<CNSEItem>& child : children) {
        EXPECT_EQ(child->parentFolder(), root.get());
        EXPECT_EQ(child->site(), &site);
    }
    std::vector<Ref<CNSEItem>> filesOnly;
    root->listChildren(SHCONTF_NONFOLDERS, filesOnly);
    EXPECT_EQ(filesOnly.size(), 3u);

    // A child's id list, saved and bound again, names the same item.
    auto* subfolder = static_cast<CNSEFolder*>(children[0].get());
    std::vector<Ref<CNSEItem>> grandchildren;
    subfolder->listChildren(SHCONTF_NONFOLDERS, grandchildren);
    const QByteArray saved = grandchildren[1]->absoluteIdList();
    // Bound from a fresh folder that never listed anything, so the saved bytes alone must lead
    // through TestFolder(2) to file1.txt.
    const Ref<CNSEItem> bound = makeRef<TestFolder>(3)->bindToIdList(saved);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->GetName(), QStringLiteral("file1.txt"));
    EXPECT_EQ(bound->absoluteIdList(), saved);

    const Selection selection{children[1], children[2], children[3]};
    const Menu menu = root->contextMenu(selection);
    ASSERT_EQ(menu.entries().size(), 3u);
    EXPECT_TRUE(menu.entries()[0].isDefault);
    EXPECT_TRUE(menu.entries()[1].isSeparator());
    EXPECT_FALSE(root->contextMenu({}).entries()[0].enabled);

    EXPECT_TRUE(root->invokeVerb("open", selection));
    EXPECT_EQ(root->opened, 3);
    EXPECT_FALSE(root->invokeVerb("Unknown", selection));

    ASSERT_TRUE(root->invokeVerb("Copy", selection));
    ASSERT_TRUE(site.clipboard);
    EXPECT_TRUE(site.clipboard->hasFormat(kFileContentsFormat));
    EXPECT_EQ(site.clipboard->preferredDropEffect(), DROPEFFECT_COPY);
    // Three files are selected, but file0 has no descriptor, so index 0 is file1.txt and index 1
    // is file2.txt.
    ASSERT_EQ(site.clipboard->fileCount(), 2u) << "an item without a descriptor is left out";
    EXPECT_EQ(site.clipboard->descriptor(0).fileName, QStringLiteral("file1.txt"));
    EXPECT_TRUE(site.clipboard->contents(1));
}

TEST(ShellKit, ClassFactoryMakesFoldersAndCountsLocks)
{
    ClassFactory factory(Guid{1, 2, 3, {4}}, [] { return Ref<CNSEFolder>(makeRef<TestFolder>()); });
    void* object = nullptr;
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_INSEFolder, &object), S_OK);
    // adopt takes over the reference CreateInstance handed out instead of adding another, so the
    // folder is released when this goes out of scope.
    const Ref<CNSEFolder> folder = Ref<CNSEFolder>::adopt(static_cast<CNSEFolder*>(object));
    EXPECT_EQ(folder->GetName(), QStringLiteral("Test"));
    // Reuses the variable to show that a refused call clears the caller's pointer; the folder
    // itself is still held above.
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    const int64_t locks = moduleLockCount();
    factory.LockServer(true);
    EXPECT_FALSE(moduleCanUnload());
    factory.LockServer(false);
    EXPECT_EQ(moduleLockCount(), locks);
}
