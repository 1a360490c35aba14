/*
 * Keeps the process's text log: instance builds one object and tries to open it on each call until
 * that succeeds, and write then appends time-stamped entries or falls back to standard error.
 * Opening goes through logFolder, which prepares the folder and its rights, and
 * openAdministratorsLog, which wraps a descriptor in a QFile. mutex_ guards the file, the path and
 * the set of messages already written, while opened_ is atomic so that isOpen needs no lock.
 */
#include "foundation/ServiceLog.h"

#include "foundation/AccessGrant.h"
#include "foundation/DataFolder.h"
#include "foundation/DataFolderRights.h"
#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/Settings.h"
#include "platform/LogFiles.h"
#include "platform/ModulePath.h"
#include "platform/SystemError.h"
#include "platform/UnixGroups.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>

namespace {

QString moduleLogName()
{
    // The function's own address identifies the module this code is linked into. The name is cut
    // at its first dot, so "libx.so.1" logs to "libx.log".
    const std::string path = platform::modulePathOf(reinterpret_cast<const void*>(&moduleLogName));
    if (path.empty())
        return {};
    QString name = QFileInfo(QString::fromStdString(path)).fileName();
    const int dot = name.indexOf('.');
    if (dot >= 0)
        name.truncate(dot);
    return name + ".log";
}

}  // namespace

ServiceLog& ServiceLog::instance(const QString& name)
{
    static ServiceLog log(name);
    // This test without the lock merely saves work; open tests again under the mutex, so threads
    // may arrive here together.
    if (!log.isOpen())
        log.open();
    return log;
}

ServiceLog::ServiceLog(const QString& name) : name_(name) {}

ServiceLog::~ServiceLog() = default;

QString ServiceLog::fileName() const
{
    return name_.isEmpty() ? moduleLogName() : name_;
}

bool ServiceLog::open()
{
    std::lock_guard lock(mutex_);
    if (opened_)
        return true;
    const QString folder = logFolder();
    const QString name = fileName();
    if (folder.isEmpty() || name.isEmpty())
        return false;
    const QString path = folder + "/" + name;
    const QFileInfo existing(path);
    // The size is looked at just once, before opening: a file of exactly 1038336 bytes is kept,
    // and an open log may grow past that.
    if (existing.exists() && existing.size() > kMaxKeptSize)
        QFile::remove(path);
    auto file = std::make_unique<QFile>();
    if (!openAdministratorsLog(*file, path))
        return false;
    // The members change only after success, so a failed attempt leaves nothing behind and the
    // next one starts afresh.
    file_ = std::move(file);
    path_ = path;
    opened_ = true;
    return true;
}

void ServiceLog::write(const QString& message)
{
    std::lock_guard lock(mutex_);
    if (!opened_) {
        // A log this user may not write (a member of the administrators group
        // restoring) must not swallow why something failed.
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    const QString entry = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss") + " " + message + "\r\n\r\n";
    file_->write(entry.toLocal8Bit());
    file_->flush();
}

QString ServiceLog::openPath()
{
    std::lock_guard lock(mutex_);
    return opened_ ? path_ : QString();
}

void ServiceLog::writeOnce(const QString& message)
{
    {
        // The lock must end before write is called, because write takes the same non-recursive
        // mutex. The message is marked first, so one that went to standard error is not repeated
        // either.
        std::lock_guard lock(mutex_);
        if (written_.contains(message))
            return;
        written_.insert(message);
    }
    write(message);
}

QString logFolder()
{
    // ServiceLog::open holds its mutex during this call, so logging through ServiceLog from here
    // would deadlock.
    QString data;
    try {
        data = dataFolder(DataFolderLookup::Silent);
    } catch (const MorluxException&) {
        return {};
    }
    if (data.isEmpty())
        return {};
    const QString folder = data + "logs";
    // Refused rights matter only when the folder is not there; an existing one is still used.
    if (makeDataFolderReachable(data) != 0 && !QFileInfo(data).isDir())
        return {};
    // Called while the log is being opened, so a refusal goes to standard
    // error.
    if (makeAdministratorsFolder(folder) != 0) {
        const QString refusal = rightsRefusalText(folder);
        if (!refusal.isEmpty())
            std::fprintf(stderr, "%s\n", refusal.toLocal8Bit().constData());
    }
    return QFileInfo(folder).isDir() ? folder : QString();
}

bool openAdministratorsLog(QFile& file, const QString& path, bool truncate)
{
    const std::optional<gid_t> group = platform::groupIdOf(readAdministratorsGroup().toStdString());
    platform::UniqueFd fd = platform::openLogFile(QFile::encodeName(path).toStdString(), truncate ? O_TRUNC : O_APPEND,
                                                  0640, group);
    if (!fd.valid())
        return false;
    // The descriptor is already truncated or appending.
    if (!file.open(fd.get(), truncate ? QIODevice::WriteOnly : QIODevice::WriteOnly | QIODevice::Append,
                   QFileDevice::AutoCloseHandle))
        return false;
    // AutoCloseHandle has made the QFile the owner, so the descriptor is released here to avoid
    // closing it twice. On the failure paths above it is still closed by fd.
    fd.release();
    return true;
}

void logLastError(const QString& message)
{
    // The number is taken before instance(), which may open files and overwrite it.
    const int error = platform::lastError();
    ServiceLog::instance().write(message + numberText(error));
}
