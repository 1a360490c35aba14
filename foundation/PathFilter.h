#pragma once

#include "foundation/IFilter.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>

class QSqlDatabase;

// Accepts a full path when it lies in a selected protected folder and is
// neither one of the never-protected system areas nor a cache, trash or
// temporary area inside the users' home folders.
class PathFilter final : public IFilter {
public:
    static PathFilter& instance();

    bool accept(const QString& path) override;
    bool isJunkPath(const QString& path);

    // Recomputes the profile root; the built-in default folders are none.
    QStringList defaultFolders();
    void initDefaultFolders(QSqlDatabase& database);

    // Reads the selected folders of the mounted volumes (the caller holds the
    // connection). The new set replaces the old one only when the query
    // succeeded; on failure the old set stays and false is returned.
    bool reload(QSqlDatabase& database);

    QSet<QString> folders() const;
    QString profileRoot() const;

    PathFilter() = default;
    PathFilter(const PathFilter&) = delete;
    PathFilter& operator=(const PathFilter&) = delete;

private:
    static bool isJunkPathIn(const QString& profileRoot, const QString& path);
    void computeProfileRoot();

    mutable std::mutex mutex_;
    QSet<QString> folders_;
    QString profileRoot_;
};
