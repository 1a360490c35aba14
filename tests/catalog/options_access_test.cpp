/*
 * Proves that the options database root creates can be written by a process holding the
 * administrators group and not by one without it. The test creates the database as root, closes
 * it, then has a forked sqlite3 tool try one insert without the group and one with it. Reading the
 * table back shows which insert was committed. It skips without root, the tool or the group.
 */
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/Settings.h"
#include "tests/catalog/CatalogTestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const auto* const kEnvironment = MachineRootEnvironment::install();

// Serves as the child's user id and as its primary group id, so write access can come from the
// supplementary group alone.
constexpr uid_t kUnprivileged = 65534;

// Runs the sqlite3 tool on the file as an unprivileged user, in the given
// supplementary group or in none; true when the statement committed.
bool commitsAsUnprivileged(const QString& path, const QString& statement, gid_t group, bool member)
{
    const QByteArray file = path.toLocal8Bit();
    const QByteArray sql = statement.toUtf8();
    const pid_t child = fork();
    if (child == 0) {
        const int silenced = ::open("/dev/null", O_WRONLY);
        dup2(silenced, STDERR_FILENO);
        dup2(silenced, STDOUT_FILENO);
        // Groups go first and the user id last, because a process that has given up root may no
        // longer change its groups. A count of 0 also clears the groups inherited from root.
        if (setgroups(member ? 1 : 0, &group) != 0 || setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0
            || setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0)
            _exit(90);
        // Returns only when the tool cannot be started. With -bail the tool stops at the first SQL
        // error with a nonzero status, which the parent reads as not committed.
        execlp("sqlite3", "sqlite3", "-bail", file.constData(), sql.constData(), static_cast<char*>(nullptr));
        _exit(91);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(OptionsAccess, AdministratorsGroupMemberCommitsAndOthersCannot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    SKIP_UNLESS_SQLITE3();
    const group* admins = getgrnam(readAdministratorsGroup().toLocal8Bit().constData());
    if (admins == nullptr)
        GTEST_SKIP() << "the administrators group does not exist on this machine";
    // Copied out because getgrnam returns storage that a later lookup may overwrite.
    const gid_t gid = admins->gr_gid;

    // The unprivileged user must be able to reach the data folder.
    QFile::setPermissions(MachineRootEnvironment::rootPath(),
                          QFile::permissions(MachineRootEnvironment::rootPath()) | QFile::ExeOther | QFile::ReadOther);

    useFreshStoreId();
    DbConnection db;
    ASSERT_TRUE(openOptionsDb(db, true));
    db.close();
    const QString path = optionsDbPath();

    const QString insert = QStringLiteral("INSERT INTO dir_includes (volid, path, frn) VALUES ('%1', '/home/%2', 1);");
    EXPECT_FALSE(commitsAsUnprivileged(path, insert.arg(testVolid(1), "outsider"), gid, false));
    EXPECT_TRUE(commitsAsUnprivileged(path, insert.arg(testVolid(1), "admin"), gid, true));

    ASSERT_TRUE(openOptionsDb(db, false));
    const SqlRows rows = selectRows(db, "SELECT path FROM dir_includes").value_or(SqlRows{});
    // A failed query became an empty list above, so this stops the test before rows[0] is read.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].toString(), "/home/admin");
    EXPECT_FALSE(QFileInfo::exists(path + "-journal"));
}
