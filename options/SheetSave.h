#pragma once

#include <QString>

class DbConnection;
class FileTypePage;
class FolderPage;
class OptionsPage;

// Writes what the options sheet holds as one change: the protected folders
// and both type tables in one transaction of the options database (tried
// up to 20 times, 50 ms apart, while the database is busy), and the three
// limits in the settings, written last, before the commit, and put back
// when the transaction cannot be committed. It asks nothing: the sheet asks
// its questions before it runs.
class SheetSave {
public:
    SheetSave(FolderPage& folders, OptionsPage& limits, FileTypePage& excluded, FileTypePage& dynamic);

    // True when everything was written.
    bool run();
    // After a failed run: what was written (nothing, or only the limits)
    // and why the rest was not.
    QString failure() const;

private:
    enum class Outcome { Saved, Retry, Failed };
    // One try: the tables (when db is given) and the limits.
    Outcome writeAll(DbConnection* db);
    bool writeTables(DbConnection& db);

    FolderPage& folders_;
    OptionsPage& limits_;
    FileTypePage& excluded_;
    FileTypePage& dynamic_;
    QString reason_;
    bool limitsLeft_ = false;  // the limits were written and could not be put back
};
