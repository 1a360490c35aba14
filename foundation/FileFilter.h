#pragma once

#include "foundation/IFilter.h"

#include <QList>
#include <QSet>
#include <QString>

#include <mutex>
#include <set>

class QSqlDatabase;

struct FileType {
    QString suffix;
    QString description;
};

// The built-in tables with which an empty options database is seeded.
const QList<FileType>& defaultExcludedTypes();
const QList<FileType>& defaultDynamicTypes();

// The text from the last '.' to the end, or "" when there is none.
QString fileSuffix(const QString& text);

// The file-type filter: fixed names that are never backed up, the excluded
// types of the options database (and two that are always excluded), and the
// "dynamic" types that are read only from a snapshot.
class FileFilter final : public IFilter {
public:
    static FileFilter& instance();

    // A file name without its folder; true when the file is to be backed up.
    bool accept(const QString& name) override;
    bool isNotDynamicFile(const QString& text);

    // Reads both sets from the options database (the caller holds the
    // connection). The new sets replace the old ones only when every query
    // succeeded; on failure the old sets stay and false is returned.
    bool reload(QSqlDatabase& database);

    std::set<QString> excludedTypes() const;
    QSet<QString> dynamicTypes() const;

    FileFilter() = default;
    FileFilter(const FileFilter&) = delete;
    FileFilter& operator=(const FileFilter&) = delete;

private:
    mutable std::mutex mutex_;
    std::set<QString> excluded_;
    QSet<QString> dynamic_;
};
