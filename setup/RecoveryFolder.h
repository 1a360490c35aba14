#pragma once

#include <QString>

// A folder of the setup's own for the recovered database copies: made fresh
// in the data folder's dbs/ (a random name, 0700, root's), so nobody else can
// put, link or change a file in it and what takes the databases' names is
// only what the setup downloaded there itself. It goes, with whatever is
// left in it, when the object goes.
class RecoveryFolder {
public:
    RecoveryFolder();
    ~RecoveryFolder();
    RecoveryFolder(const RecoveryFolder&) = delete;
    RecoveryFolder& operator=(const RecoveryFolder&) = delete;

    // False (logged) when the folder could not be made.
    bool made() const { return !path_.isEmpty(); }
    QString path() const { return path_; }
    // Where the copy of the database at this final path is downloaded.
    QString copyOf(const QString& database) const;

private:
    QString path_;
};
