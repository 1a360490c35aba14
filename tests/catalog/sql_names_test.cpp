/*
 * Checks how text is kept from changing the meaning of SQL: strict forms for names that become
 * part of a statement, and escaping for text used in a LIKE pattern. The form checks run through a
 * table of near misses, while the patterns are tried on rows in a temporary SQLite database.
 */
#include "catalog/DbConnection.h"
#include "catalog/SqlExec.h"
#include "catalog/SqlNames.h"
#include "foundation/MorluxException.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(SqlNames, OnlyTheExactFormsPass)
{
    struct Case {
        const char* text;
        bool volid;
        bool md5;
    };
    const Case cases[] = {
        {"0e7c1d2a_3b4c_4d5e_8f60_71829304a5b6", true, false},
        {"0E7C1D2A_3B4C_4D5E_8F60_71829304A5B6", false, false},
        {"0e7c1d2a-3b4c-4d5e-8f60-71829304a5b6", false, false},
        {"0e7c1d2a_3b4c_4d5e_8f60_71829304a5b", false, false},
        {"0e7c1d2a_3b4c_4d5e_8f60_71829304a5b6 ", false, false},
        {"x'; DROP TABLE image; --____________", false, false},
        {"d41d8cd98f00b204e9800998ecf8427e", false, true},
        {"D41D8CD98F00B204E9800998ECF8427E", false, false},
        {"d41d8cd98f00b204e9800998ecf8427", false, false},
        {"d41d8cd98f00b204e9800998ecf8427g", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // Both checks run on each text, so a valid volid must also fail as an md5 and the other
        // way round.
        EXPECT_EQ(isValidVolid(c.text), c.volid) << c.text;
        EXPECT_EQ(isValidMd5(c.text), c.md5) << c.text;
    }
    EXPECT_THROW(checkedVolid("a' OR '1'='1"), MorluxException);
    EXPECT_THROW(checkedMd5("a' OR '1'='1"), MorluxException);
    EXPECT_EQ(checkedMd5("d41d8cd98f00b204e9800998ecf8427e"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(SqlNames, EscapedLikePatternMatchesTheTextLiterally)
{
    QTemporaryDir dir;
    DbConnection db;
    ASSERT_TRUE(db.open(dir.path() + "/like.db3"));
    ASSERT_TRUE(execSql(db, "CREATE TABLE f (name TEXT)"));
    // The names come in near pairs: a.tmp would match an unescaped _tmp, and x.tmp an unescaped
    // %.tmp.
    for (const char* name : {"a.tmp", "a_tmp", "ab.tmp", "x%.tmp", "x.tmp", "a\\.tmp"})
        ASSERT_TRUE(execSql(db, "INSERT INTO f VALUES (?)", {QString::fromLatin1(name)}));

    const auto matches = [&](const QString& userSuffix) {
        // The leading % is added after escaping, so it stays a wildcard.
        const QString pattern = QStringLiteral("%") + escapeLike(userSuffix);
        return selectValue(db, "SELECT count(*) FROM f WHERE name LIKE ? ESCAPE '\\'", {pattern}).value().toInt();
    };
    EXPECT_EQ(matches("_tmp"), 1);   // only a_tmp, not every "?tmp"
    EXPECT_EQ(matches("%.tmp"), 1);  // only x%.tmp
    // Five of the six names end in .tmp; a_tmp does not.
    EXPECT_EQ(matches(".tmp"), 5);
    // The searched text is \.tmp, so the escape character must itself match literally.
    EXPECT_EQ(matches("\\.tmp"), 1);
}
