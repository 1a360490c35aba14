#pragma once

#include "restore_browser/NseDatabase.h"
#include "restore_browser/NseRecords.h"

#include <QHash>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

// What many listings of one operation share, on the thread that made it: one
// read-only catalog connection, the protected folders of each volume read
// once from the options database, and the owner queries prepared once per
// volume. A restore walks a whole tree through one session instead of a
// connection per folder and per subfolder.
class ListingSession {
public:
    // Throws MorluxException when the catalog cannot be opened.
    ListingSession();
    ~ListingSession();
    ListingSession(const ListingSession&) = delete;
    ListingSession& operator=(const ListingSession&) = delete;

    QSqlDatabase database() const { return catalog_.database(); }
    // The statement prepared once for the session (forward only); null when
    // it cannot be prepared. Bind, exec, read, then finish it.
    QSqlQuery* prepared(const QString& sql);
    // The volume's protected folders relative to its mount point; nothing
    // when the options database cannot be read.
    // The volume's protected folders relative to its mount point; nothing
    // when they cannot be read. Throws MorluxException when the options
    // database cannot be opened (nothing is remembered then).
    std::optional<QStringList> includedFolders(const QString& volid);
    // The permission bits, owner and group recorded for a version (folder:
    // false) or a folder; nothing for a catalog that does not keep them.
    std::optional<RecordedOwner> recordedOwner(const QString& volid, int64_t id, bool folder);
    // The same for a version listed under the entry pdentryId: the owners of
    // the entry's versions are read in one query and kept until another
    // entry is asked for.
    std::optional<RecordedOwner> recordedFileOwner(const QString& volid, int64_t pdentryId, int64_t fileId);

private:
    // Whether the catalog keeps the owner table (checked once per table).
    bool hasTable(const QString& table);

    NseConnection catalog_;
    QHash<QString, bool> tables_;
    QString ownersOf_;  // volid and entry of owners_
    QHash<int64_t, RecordedOwner> owners_;
    QHash<QString, std::optional<QStringList>> includes_;
    // Per volume and kind: the prepared owner query, or null for a catalog
    // without the owner table.
    QHash<QString, std::shared_ptr<QSqlQuery>> ownerQueries_;
    QHash<QString, std::shared_ptr<QSqlQuery>> statements_;
};
