#pragma once

#include <QString>
#include <QtGlobal>

// What a version record has become on its way to the catalog; stored as
// these integers.
enum StoreRecordState : qint32 {
    RecordPrepared = 0,  // hashed, not yet compared with the catalog
    RecordStored = 2,    // its content is in the store; a version row is due
    RecordSkip = 3,      // no version row is due; only the pending row goes
};

// One version on its way to the catalog. Made by the engine; handed to the
// catalog by pointer, after which the catalog owns it (see ICatalog).
struct StoreRecord {
    explicit StoreRecord(qint64 pendingId = 0) : pendingId(pendingId) {}

    QString volid;
    qint64 parentId = -1;  // dentry_id of the file's folder
    QString name;
    QString md5Hex;        // lower-case hex MD5 of the stored bytes
    QString md5Base64;     // the same digest in Base64
    qint64 size = 0;       // content size
    qint64 pendingId = 0;  // the file_pending row; 0 when there is none
    StoreRecordState state = RecordSkip;
    qint64 imageId = -1;
    QString attrs;
    qint64 storedSize = 0;  // size of the stored object
    // Permission bits, owner and group; mode -1 when not known.
    qint32 mode = -1;
    quint32 uid = 0;
    quint32 gid = 0;
};

// One row of the pending-file queue.
struct PendingFileRow {
    qint64 id = 0;
    qint64 frn = 0;
    qint64 pfrn = 0;
    QString name;
    QString volid;
    qint64 size = 0;
    qint64 parentId = -1;  // dentry_id of its folder, when the reader of the queue knew it
    int tries = 0;         // failed tries so far
};

// One row of a volume's dentry table in memory.
struct DentryRecord {
    QString volid;
    QString name;
    qint64 frn = 0;
    qint64 pfrn = 0;  // 0 for a volume root
    QString attrs;
    qint64 dentryId = 0;  // 0 or -1 while not stored
    qint64 pid = 0;       // dentry_id of the parent entry
};

// A file seen on disk or in the journal, on its way into the pending queue.
struct FileEntryRecord : DentryRecord {
    qint64 size = 0;
};

// The totals the tray shows.
struct CatalogTotals {
    qint64 files = 0;
    qint64 bytes = 0;
    QString lastProtection;
    qint64 storedBytes = 0;
};
