#include "foundation/state/EngineState.h"

#include "foundation/AccessGrant.h"
#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "platform/DurableFile.h"

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The file keeps times as 32-bit counts of seconds.
uint32_t seconds32(int64_t seconds)
{
    return static_cast<uint32_t>(seconds);
}

}  // namespace

void StatusRecord::write(QDataStream& out, int64_t now) const
{
    out << qint64(filesProtected) << qint64(bytesProtected) << qint64(itemTotal) << qint64(itemsDone)
        << lastProtected << qint64(bytesStored) << qint64(copyBytesTotal) << qint64(copyBytesDone)
        << qint64(seconds32(activityStart)) << qint32(status) << static_cast<qint32>(seconds32(now));
}

QByteArray StatusRecord::bytes(int64_t now) const
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    write(out, now);
    return data;
}

bool StatusRecord::read(QDataStream& in)
{
    *this = StatusRecord();
    qint64 numbers[4] = {};
    for (qint64& n : numbers)
        in >> n;
    QString text;
    in >> text;
    qint64 more[4] = {};
    for (qint64& n : more)
        in >> n;
    qint32 code = 0;
    in >> code;
    // QDataStream zeroes what it could not read, so a short file reads as zeros.
    filesProtected = numbers[0];
    bytesProtected = numbers[1];
    itemTotal = numbers[2];
    itemsDone = numbers[3];
    lastProtected = text;
    bytesStored = more[0];
    copyBytesTotal = more[1];
    copyBytesDone = more[2];
    activityStart = more[3];
    status = code;
    return in.status() == QDataStream::Ok;
}

StatsReadResult readStatsFile(const QString& path, StatusRecord& record)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return StatsReadResult::Missing;
        if (errno == EACCES || errno == EPERM)
            return StatsReadResult::Denied;
        return StatsReadResult::Failed;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return StatsReadResult::Failed;
    }
    // The file is a few dozen bytes; a larger one is read up to a sane bound.
    QDataStream in(file.read(1 << 16));
    record.read(in);
    return StatsReadResult::Read;
}

EngineState::EngineState() : clock_([] { return QDateTime::currentSecsSinceEpoch(); }) {}

void EngineState::saveStats()
{
    try {
        const QString path = statsFilePath();
        const QByteArray bytes = stats.bytes(now());
        // A file that already holds these bytes is left alone: a pass saves
        // several times a second, and each write makes a new file.
        if (bytes == savedBytes_ && path == savedPath_ && QFileInfo::exists(path))
            return;
        // Written whole under a name of its own and renamed over the old
        // file, but not synced: the figures are only shown, an older one
        // after a power cut is harmless, and callers hold the state mutex
        // that every store job needs, so a sync here would stall them all.
        const QString temporary =
            path + '.' + QString::number(QRandomGenerator::system()->generate64(), 16) + QStringLiteral(".tmp");
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return;
        restrictHandleToAdministrators(file.handle());
        const bool written = file.write(bytes) == bytes.size() && file.flush();
        file.close();
        if (!written || !platform::replaceFile(temporary.toLocal8Bit().toStdString(), path.toLocal8Bit().toStdString())) {
            QFile::remove(temporary);
            return;
        }
        savedBytes_ = bytes;
        savedPath_ = path;
    } catch (const MorluxException&) {
        // No data folder: the next save tries again.
    }
}

void EngineState::resetStats()
{
    std::lock_guard lock(mutex);
    stats.itemTotal = 0;
    stats.itemsDone = 0;
    stats.activityStart = now();
    stats.copyBytesTotal = 0;
    stats.copyBytesDone = 0;
}

void EngineState::countFile()
{
    std::lock_guard lock(mutex);
    stats.itemsDone += 1;
    if (stats.itemTotal < stats.itemsDone)
        stats.itemTotal = stats.itemsDone;
    saveIfDue();
}

void EngineState::addBytes(int64_t n)
{
    std::lock_guard lock(mutex);
    stats.copyBytesDone += n;
    if (stats.copyBytesDone > stats.copyBytesTotal)
        stats.copyBytesTotal += n;
    saveIfDue();
}

void EngineState::setStatus(int32_t status)
{
    std::lock_guard lock(mutex);
    stats.status = status;
    saveStats();
}

void EngineState::saveIfDue()
{
    const int64_t t = now();
    if (t - lastSave > 10) {
        saveStats();
        lastSave = t;
    }
}

EngineState& engineState()
{
    static EngineState state;
    return state;
}

bool isTransferBlocked()
{
    const EngineState& state = engineState();
    return state.pause.load() || state.stop.load();
}

QString statsFilePath()
{
    return dataFolder() + "tarvik.stats";
}

void SourceReadTick::tick(int64_t bytes)
{
    state_.addBytes(bytes);
    total_ += bytes;
}

void SourceReadTick::reset(int64_t)
{
    state_.addBytes(-total_);
    total_ = 0;
}
