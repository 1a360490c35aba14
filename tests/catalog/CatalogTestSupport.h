#pragma once

#include "foundation/ServiceLog.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <memory>

// A second process holding an SQLite lock on a database file: the sqlite3
// command-line tool inside an open transaction.
class SqliteLocker {
public:
    // begin: "BEGIN IMMEDIATE" (reserved lock), "BEGIN EXCLUSIVE", or "BEGIN"
    // (a read transaction holding a shared lock once it has read).
    SqliteLocker(const QString& path, const QString& begin)
    {
        if (!process_.start(QStringLiteral("sqlite3"), {path}))
            return;
        const QString script = begin + QStringLiteral(";\nSELECT count(*) FROM sqlite_master;\nSELECT 'locked';\n");
        process_.write(script.toUtf8());
        locked_ = process_.readUntil("locked", testsupport::kEventLimitMs);
    }
    ~SqliteLocker() { release(); }
    SqliteLocker(const SqliteLocker&) = delete;
    SqliteLocker& operator=(const SqliteLocker&) = delete;

    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty(); }
    bool locked() const { return locked_; }

    void release()
    {
        if (!process_.running())
            return;
        process_.write("ROLLBACK;\n.quit\n");
        process_.closeInput();
        if (!process_.finish(testsupport::kEventLimitMs))
            process_.kill();
    }

private:
    SpawnedProcess process_;
    bool locked_ = false;
};

#define SKIP_UNLESS_SQLITE3()                                                   \
    do {                                                                        \
        if (!SqliteLocker::available())                                         \
            GTEST_SKIP() << "needs the sqlite3 command-line tool for a second process"; \
    } while (0)

// One machine root for the whole test program, so that the process-wide log
// lands in a folder the tests can read.
class MachineRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        root_ = std::make_unique<TempMachineRoot>();
        QDir().mkpath(root_->path(QStringLiteral("/home")));  // the profile root
        ServiceLog::instance();
    }
    void TearDown() override { root_.reset(); }
    static QString rootPath() { return instance_->root_->path(); }

    static MachineRootEnvironment* install()
    {
        instance_ = new MachineRootEnvironment;
        ::testing::AddGlobalTestEnvironment(instance_);  // gtest owns it
        return instance_;
    }

private:
    std::unique_ptr<TempMachineRoot> root_;
    static inline MachineRootEnvironment* instance_ = nullptr;
};

// What the process-wide log gained since the object was made.
class LogTail {
public:
    LogTail() : start_(QFile(path()).size()) {}
    QString text() const
    {
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        file.seek(start_);
        return QString::fromLocal8Bit(file.readAll());
    }
    static QString path() { return logFolder() + QStringLiteral("/") + ServiceLog::instance().fileName(); }

private:
    qint64 start_;
};

// Readable QString values in gtest failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

#include "foundation/Settings.h"

#include <QCryptographicHash>
#include <QUuid>

// A fresh store id, written as the machine's STORE_ID: every test gets new
// database files in the shared machine root.
inline QString useFreshStoreId()
{
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Md5).toHex());
    EXPECT_TRUE(writeStoreId(id));
    StoreSettings store;
    store.storeType = QStringLiteral("S3");
    writeStoreSettings(store);
    return id;
}

// A volid of the checked form, made from a number.
inline QString testVolid(int n)
{
    return QStringLiteral("0e7c1d2a_aaaa_4bbb_8ccc_%1").arg(n, 12, 10, QLatin1Char('0'));
}
