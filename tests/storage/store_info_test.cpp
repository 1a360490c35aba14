/*
 * Checks how a store record is turned into text and back, where it is kept and which of several
 * copies is used. The text carries three tokens, a host name, a checksum and a size. The checksum
 * is the MD5 of the three tokens joined together, so the host name and the size can change without
 * making a record invalid. parse() fills the fields even from bad text, and isValid() judges them
 * afterwards. The choice tests build their copies with toBytes(), so they depend on writing and
 * parsing working first.
 */
#include "foundation/MorluxException.h"
#include "storage/StoreInfo.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

#include <limits>

namespace {

const QString kStore = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kCatalog = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kOptions = QStringLiteral("00112233445566778899aabbccddeeff");

// Leaves the checksum field unset, because toBytes() writes a freshly computed one. A test that
// needs the sum itself has to call computedChecksum().
StoreInfo goodRecord()
{
    StoreInfo record;
    record.storeId = kStore;
    record.catalogToken = kCatalog;
    record.optionsToken = kOptions;
    record.hostName = QStringLiteral("pc");
    record.catalogSize = 4096;
    return record;
}

QByteArray md5Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

TEST(StoreInfoText, ExampleRecordIsWrittenByteForByte)
{
    StoreInfo record;
    record.storeId = "a";
    record.catalogToken = "b";
    record.optionsToken = "c";
    record.hostName = "pc";
    // This value must not show up in the output. The line written in its place is the MD5 of
    // "abc", which is the three tokens with no separator between them.
    record.checksum = "not what is written";
    record.catalogSize = 5;
    EXPECT_EQ(record.toBytes(), QByteArray("a\nb\nc\npc\n") + md5Hex("abc") + "\n5");

    QByteArray appended("head");
    record.serialise(appended);
    EXPECT_EQ(appended, "head" + record.toBytes());

    // The size is signed in the text too, and no line break follows it, as the record ends with
    // its last digit.
    record.catalogSize = -7;
    EXPECT_TRUE(record.toBytes().endsWith("\n-7"));
}

TEST(StoreInfoText, WrittenRecordReadsBackValid)
{
    const StoreInfo written = goodRecord();
    StoreInfo read;
    read.parse(written.toBytes());
    EXPECT_TRUE(read.isValid());
    EXPECT_EQ(read.storeId, kStore);
    EXPECT_EQ(read.catalogToken, kCatalog);
    EXPECT_EQ(read.optionsToken, kOptions);
    EXPECT_EQ(read.hostName, "pc");
    EXPECT_EQ(read.checksum, written.computedChecksum());
    EXPECT_EQ(read.catalogSize, 4096);
}

struct ParseCase {
    const char* what;
    QByteArray text;
    bool valid;
    int32_t catalogSize;
};

// Joins the values as given, without computing or checking the sum, so a case can pair any tokens
// with any checksum.
QByteArray lines(const QString& id, const QString& catalog, const QString& options, const QByteArray& host,
                 const QByteArray& checksum, const QByteArray& size)
{
    return id.toLatin1() + '\n' + catalog.toLatin1() + '\n' + options.toLatin1() + '\n' + host + '\n' + checksum
        + '\n' + size;
}

TEST(StoreInfoText, ParseCases)
{
    const QByteArray sum = goodRecord().computedChecksum().toLatin1();
    QByteArray altered = sum;
    // Swaps the first digit for another hex digit, so the sum keeps its length and alphabet and
    // differs only in value. A sum starting with 0 gets a 1, and one starting with anything else
    // gets a 0.
    altered[0] = altered[0] == '0' ? '1' : '0';
    const QString upper = kStore.toUpper();
    // The sums for the bad tokens are computed from those same tokens, so they match. isValid()
    // can then refuse these cases only for the form of the token, which a plain checksum
    // comparison would let through.
    const QByteArray upperSum = md5Hex(upper.toLatin1() + kCatalog.toLatin1() + kOptions.toLatin1());
    const QString escaping = QStringLiteral("../../../../etc/passwd/../aaaa");
    const QByteArray escapingSum = md5Hex(escaping.toLatin1() + kCatalog.toLatin1() + kOptions.toLatin1());
    const QString shortToken = kCatalog.left(31);
    const QByteArray shortSum = md5Hex(kStore.toLatin1() + shortToken.toLatin1() + kOptions.toLatin1());
    // A size outside 32 bits is expected to stop at the nearest limit instead of wrapping round:
    // 99999999999 reads as 2147483647.
    const int32_t max = std::numeric_limits<int32_t>::max();
    const int32_t min = std::numeric_limits<int32_t>::min();

    const ParseCase cases[] = {
        {"as written", lines(kStore, kCatalog, kOptions, "pc", sum, "4096"), true, 4096},
        {"altered checksum", lines(kStore, kCatalog, kOptions, "pc", altered, "4096"), false, 4096},
        {"changed host name", lines(kStore, kCatalog, kOptions, "otherhost", sum, "4096"), true, 4096},
        {"changed size", lines(kStore, kCatalog, kOptions, "pc", sum, "77"), true, 77},
        {"size followed by letters", lines(kStore, kCatalog, kOptions, "pc", sum, "12abc"), true, 12},
        {"non-numeric size", lines(kStore, kCatalog, kOptions, "pc", sum, "abc"), true, 0},
        {"missing size", lines(kStore, kCatalog, kOptions, "pc", sum, ""), true, 0},
        {"negative size", lines(kStore, kCatalog, kOptions, "pc", sum, "-12"), true, -12},
        {"size beyond 32 bits", lines(kStore, kCatalog, kOptions, "pc", sum, "99999999999"), true, max},
        {"size below 32 bits", lines(kStore, kCatalog, kOptions, "pc", sum, "-99999999999"), true, min},
        {"carriage returns and blanks", "  " + kStore.toLatin1() + "\r\n" + kCatalog.toLatin1() + " \t" +
             kOptions.toLatin1() + "\r\npc\r\n" + sum + "\r\n5\r\n", true, 5},
        {"upper-case store id", lines(upper, kCatalog, kOptions, "pc", upperSum, "1"), false, 1},
        {"store id that is a path", lines(escaping, kCatalog, kOptions, "pc", escapingSum, "1"), false, 1},
        {"token one digit short", lines(kStore, shortToken, kOptions, "pc", shortSum, "1"), false, 1},
        {"checksum missing", kStore.toLatin1() + '\n' + kCatalog.toLatin1() + '\n' + kOptions.toLatin1(), false, 0},
        {"empty text", QByteArray(), false, 0},
    };
    // The size is compared for invalid records as well, since parse() is expected to store it
    // whether or not the rest of the record holds up.
    for (const ParseCase& c : cases) {
        StoreInfo record;
        record.parse(c.text);
        EXPECT_EQ(record.isValid(), c.valid) << c.what;
        EXPECT_EQ(record.catalogSize, c.catalogSize) << c.what;
    }
}

TEST(StoreInfoText, ParseOverwritesEveryField)
{
    // Starting from a full record shows that fields with no matching text are emptied. With "x y"
    // only two tokens are found, and a leftover host name or size from the earlier record would
    // fail here.
    StoreInfo record = goodRecord();
    record.parse("x y");
    EXPECT_EQ(record.storeId, "x");
    EXPECT_EQ(record.catalogToken, "y");
    EXPECT_TRUE(record.optionsToken.isEmpty());
    EXPECT_TRUE(record.hostName.isEmpty());
    EXPECT_TRUE(record.checksum.isEmpty());
    EXPECT_EQ(record.catalogSize, 0);
}

TEST(StoreInfoLocation, StableAndUnrelatedForNeighbouringKeys)
{
    const QString location = storeInfoLocation("AKIAEXAMPLEKEY01");
    EXPECT_EQ(location, QString::fromLatin1(md5Hex("AKIAEXAMPLEKEY01")) + ".tarvik.sinfo");
    EXPECT_EQ(storeInfoLocation("AKIAEXAMPLEKEY01"), location);
    const QString neighbour = storeInfoLocation("AKIAEXAMPLEKEY02");
    // Only the 32 digest digits are compared, since the suffix is equal by design. Two unrelated
    // hex strings agree in about 32 / 16 = 2 places, so the limit of 12 leaves ample room for
    // chance while still catching names that share a long run.
    int same = 0;
    for (int i = 0; i < 32; ++i)
        same += location.at(i) == neighbour.at(i);
    EXPECT_LT(same, 12);
    EXPECT_EQ(storeInfoCopyName(2), "Tarvik.sinfo.2");
}

// The position in copies is the order of preference. An empty optional stands for a copy that does
// not exist, which differs from one that exists but cannot be used: the first alone gives an empty
// record, the second gives an exception if no valid copy turns up.
struct ChoiceCase {
    const char* what;
    std::vector<std::optional<QByteArray>> copies;
    enum { Empty, Throws, First, Second, Third } result;
};

TEST(StoreInfoChoice, FirstValidCopyWins)
{
    StoreInfo a = goodRecord();
    // The host name is outside the checksum, so changing it keeps the copy valid and tells which
    // one was picked.
    StoreInfo b = goodRecord();
    b.hostName = "b";
    StoreInfo c = goodRecord();
    c.hostName = "c";
    const QByteArray bad = "garbage";
    const std::nullopt_t none = std::nullopt;
    const ChoiceCase cases[] = {
        {"none exist", {none, none, none}, ChoiceCase::Empty},
        {"all valid", {a.toBytes(), b.toBytes(), c.toBytes()}, ChoiceCase::First},
        {"first missing", {none, b.toBytes(), c.toBytes()}, ChoiceCase::Second},
        {"only last", {none, none, c.toBytes()}, ChoiceCase::Third},
        {"invalid then missing", {bad, none, none}, ChoiceCase::Throws},
        {"invalid, missing, valid", {bad, none, c.toBytes()}, ChoiceCase::Third},
        {"all invalid", {bad, bad, bad}, ChoiceCase::Throws},
    };
    for (const ChoiceCase& choice : cases) {
        // Handled before the call below, which would otherwise throw out of the loop and leave the
        // remaining cases unchecked.
        if (choice.result == ChoiceCase::Throws) {
            EXPECT_THROW(chooseStoreInfo(choice.copies), MorluxException) << choice.what;
            continue;
        }
        const StoreInfo got = chooseStoreInfo(choice.copies);
        switch (choice.result) {
        case ChoiceCase::Empty: EXPECT_TRUE(got.isEmpty()) << choice.what; break;
        case ChoiceCase::First: EXPECT_EQ(got.hostName, "pc") << choice.what; break;
        case ChoiceCase::Second: EXPECT_EQ(got.hostName, "b") << choice.what; break;
        case ChoiceCase::Third: EXPECT_EQ(got.hostName, "c") << choice.what; break;
        default: break;
        }
    }
}

}  // namespace
