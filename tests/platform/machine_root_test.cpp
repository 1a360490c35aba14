// Which machine roots a process running as root may use: only those that
// root alone can change, from "/" down.

#include "platform/MachineRoot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 4242;

std::string native(const QString& path) { return path.toLocal8Bit().toStdString(); }

// A temporary folder (root's, 0700, below the sticky /tmp) with a layout of
// folders and links made by the cases.
class MachineRootRule : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make folders owned by root and by others";
        ASSERT_TRUE(base_.isValid());
    }

    QString folder(const QString& relative, mode_t mode, uid_t owner = 0)
    {
        const QString path = base_.filePath(relative);
        QDir().mkpath(path);
        ::chmod(native(path).c_str(), mode);
        ::lchown(native(path).c_str(), owner, static_cast<gid_t>(-1));
        return path;
    }

    QString link(const QString& relative, const QString& target, uid_t owner = 0)
    {
        const QString path = base_.filePath(relative);
        QFile::link(target, path);
        ::lchown(native(path).c_str(), owner, static_cast<gid_t>(-1));
        return path;
    }

    QString base() const { return base_.path(); }

private:
    QTemporaryDir base_;
};

bool trusted(const QString& root) { return platform::untrustedMachineRootReason(native(root)).empty(); }

std::string reason(const QString& root) { return platform::untrustedMachineRootReason(native(root)); }

}  // namespace

TEST_F(MachineRootRule, OnlyFoldersThatRootAloneCanChangeAreTrusted)
{
    EXPECT_TRUE(trusted(""));
    EXPECT_TRUE(trusted("/"));
    EXPECT_TRUE(trusted(base()));
    EXPECT_TRUE(trusted(base() + "/"));
    EXPECT_TRUE(trusted(folder("plain", 0755)));
    // A sticky folder open to all keeps the root-owned folder below it.
    folder("shared", 01777);
    EXPECT_TRUE(trusted(folder("shared/root", 0700)));

    struct Case {
        QString root;
        std::string says;
    };
    const QString user = folder("user", 0755, kOtherUser);
    const std::vector<Case> refused = {
        {user, "is owned by user 4242, not by root"},
        {folder("user/below", 0755), "is owned by user 4242, not by root"},
        {folder("group-writable", 0775), "can be written by users other than root"},
        {folder("open/below", 0755), "\"" + native(base()) + "/open\" can be written by users other than root"},
        {folder("sticky-root", 01777), "can be written by users other than root"},
        {base() + "/absent", "cannot be read"},
        {QStringLiteral("relative/root"), "is not an absolute path"},
        {base() + "/plain/../user", "holds \".\" or \"..\""},
        // No link is followed, not even root's: what the path names is what
        // was checked.
        {link("user-link", base() + "/plain", kOtherUser), "is a link"},
        {link("root-link-to-user", user), "is a link"},
        {link("root-link", base() + "/plain"), "is a link"},
        {link("root-link-to-root-link", base() + "/root-link"), "is a link"},
        {base() + "/root-link/below", "root-link\" is a link"},
    };
    ::chmod(native(base() + "/open").c_str(), 0777);
    for (const Case& c : refused) {
        const std::string said = reason(c.root);
        EXPECT_FALSE(said.empty()) << c.root.toStdString();
        EXPECT_NE(said.find(c.says), std::string::npos) << c.root.toStdString() << ": " << said;
    }
    {
        QFile file(base() + "/a-file");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_NE(reason(base() + "/a-file").find("is not a folder"), std::string::npos);
}

// A process's folders in /proc lead to what another process sees (a folder
// in a user's own mount namespace passed as a descriptor reads as a root
// folder's path there): nothing there is a machine root, whatever it shows.
TEST_F(MachineRootRule, NothingInProcIsTrusted)
{
    const QString plain = folder("plain", 0755);
    const int fd = ::open(native(plain).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string number = std::to_string(fd);
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string root;
        std::string says;
    };
    const std::vector<Case> refused = {
        {"/proc/self/fd/" + number, "\"/proc\" lies in /proc"},
        {"/proc/" + pid + "/fd/" + number, "\"/proc\" lies in /proc"},
        {"/proc/" + pid + "/root", "\"/proc\" lies in /proc"},
        {"/proc/" + pid + "/cwd", "\"/proc\" lies in /proc"},
        {"/proc", "\"/proc\" lies in /proc"},
        {"/dev/fd/" + number, "\"/dev/fd\" is a link"},
    };
    for (const Case& c : refused) {
        const std::string said = platform::untrustedMachineRootReason(c.root);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.root << ": " << said;
    }
    ::close(fd);
}

// Only a process running as root refuses; it names the program and the root.
TEST_F(MachineRootRule, TheRefusalNamesTheProgramAndTheRoot)
{
    const QString user = folder("user", 0755, kOtherUser);
    const char* previous = std::getenv(platform::kMachineRootVariable);
    const std::string kept = previous ? previous : "";
    ::setenv(platform::kMachineRootVariable, native(user).c_str(), 1);
    const std::string refusal = platform::machineRootRefusal("MorluxSvc");
    ::setenv(platform::kMachineRootVariable, native(base()).c_str(), 1);
    const std::string accepted = platform::machineRootRefusal("MorluxSvc");
    if (previous)
        ::setenv(platform::kMachineRootVariable, kept.c_str(), 1);
    else
        ::unsetenv(platform::kMachineRootVariable);
    EXPECT_EQ(refusal.rfind("MorluxSvc runs as root and does not use the machine root \"" + native(user) + "\"", 0), 0u)
        << refusal;
    EXPECT_NE(refusal.find("owned by user 4242"), std::string::npos) << refusal;
    EXPECT_TRUE(accepted.empty()) << accepted;
}
