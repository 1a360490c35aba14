#pragma once

// A protected folder on a loop-mounted ext4 volume, a folder store and the
// catalog, seen the way a restore would see them: the latest version of each
// file and the content its object decrypts and inflates to.

#include "tests/support/WaitUntil.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/streams/BlowfishCipher.h"
#include "service/DemoSetup.h"
#include "storage/FileStore.h"
#include "storage/StoreLayout.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>
#include <zlib.h>

#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace enginetest {

// Reads the service's databases on a connection of its own.
class DbReader {
public:
    explicit DbReader(const QString& path)
        : name_(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000;QSQLITE_OPEN_READONLY"));
        db.open();
    }
    ~DbReader() { QSqlDatabase::removeDatabase(name_); }

    QList<QVariantList> rows(const QString& statement) const
    {
        QList<QVariantList> result;
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        QSqlQuery query(db);
        if (!query.exec(statement))
            return result;
        while (query.next()) {
            QVariantList row;
            for (int i = 0; i < query.record().count(); ++i)
                row << query.value(i);
            result << row;
        }
        return result;
    }
    qint64 number(const QString& statement) const
    {
        const auto all = rows(statement);
        return all.isEmpty() || all.first().isEmpty() ? -1 : all.first().first().toLongLong();
    }

private:
    QString name_;
};

struct Version {
    QString name;
    QString md5;
    qint64 fileId = 0;
    qint64 dentryId = 0;
};

inline QString fileTableOf(const DbReader& catalog)
{
    const auto tables = catalog.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'file\\_%' ESCAPE '\\'"));
    return tables.isEmpty() ? QString() : tables.first().first().toString();
}

// Every version row with its content's md5, oldest first.
inline QList<Version> versions()
{
    DbReader catalog(catalogDbPath());
    const QString table = fileTableOf(catalog);
    QList<Version> result;
    if (table.isEmpty())
        return result;
    for (const auto& row : catalog.rows(QStringLiteral("SELECT f.name, i.md5, f.file_id, f.pdentry_id FROM %1 f "
                                                       "JOIN image i ON i.img_id=f.img_id ORDER BY f.file_id")
                                            .arg(table)))
        result << Version{row[0].toString(), row[1].toString(), row[2].toLongLong(), row[3].toLongLong()};
    return result;
}

// The folder path of a dentry, from the catalog's tree (names joined by '/').
inline QString dentryPath(const DbReader& catalog, const QString& table, qint64 id)
{
    QStringList parts;
    for (int depth = 0; id > 0 && depth < 64; ++depth) {
        const auto row = catalog.rows(QStringLiteral("SELECT name, pid FROM %1 WHERE dentry_id=%2").arg(table).arg(id));
        if (row.isEmpty())
            break;
        parts.prepend(row.first()[0].toString());
        id = row.first()[1].toLongLong();
    }
    return parts.join('/');
}

// Latest md5 per full path, the path built from the catalog's folder tree.
inline QMap<QString, QString> latestByPath()
{
    DbReader catalog(catalogDbPath());
    QString table = fileTableOf(catalog);
    QMap<QString, QString> result;
    if (table.isEmpty())
        return result;
    const QString dentries = QStringLiteral("dentry_") + table.mid(5);
    for (const Version& v : versions())
        result.insert(dentryPath(catalog, dentries, v.dentryId) + '/' + v.name, v.md5);
    return result;
}

inline qint64 pendingRows()
{
    return DbReader(pendingDbPath()).number(QStringLiteral("SELECT count(*) FROM file_pending"));
}

// What the service log holds: the process keeps its log open from its first
// test on, so it is read through that descriptor (its folder may be gone).
inline QByteArray serviceLogText()
{
    ServiceLog::instance().write("reading the log");
    const QString name = "/" + ServiceLog::instance().fileName();
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget();
        if (target.endsWith(name) || target.endsWith(name + " (deleted)"))
            return readFileBytes(fd.absoluteFilePath());
    }
    return {};
}

inline QString storeDataDir(const QString& storeFolder)
{
    return dataRoot(storeFolder) + storeFolderName(readStoreId());
}

// One whole zlib stream inflated; nothing when it is not one.
inline std::optional<QByteArray> inflatedBytes(const QByteArray& compressed)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    QByteArray out;
    char chunk[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, static_cast<int>(sizeof chunk - stream.avail_out));
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// The object's bytes decrypted and inflated; nothing when missing or broken.
inline std::optional<QByteArray> restoredContent(const QString& storeFolder, const QString& md5,
                                                 const QString& passPhrase = readDataPassPhrase())
{
    QFile file(FileStore::objectPath(storeDataDir(storeFolder), md5));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (bytes.size() % 8 != 0)
        return std::nullopt;
    const BlowfishCipher cipher((readStoreId() + passPhrase).toLatin1());
    cipher.decryptBuffer(bytes.data(), bytes.size());
    return inflatedBytes(bytes);
}

using testsupport::waitUntil;

// Files below folder (full paths) with their contents.
inline QMap<QString, QByteArray> filesBelow(const QString& folder)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        result.insert(path, readFileBytes(path));
    }
    return result;
}

}  // namespace enginetest
