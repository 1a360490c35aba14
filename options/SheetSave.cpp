/*
 * Saves the sheet's pages as one change across two stores, the options database and the settings.
 * run() repeats writeAll() while it reports Retry; each try opens a transaction, writes the
 * tables, then the limits, and commits last. A failure at any step undoes what the try did before
 * it, and reason_ and limitsLeft_ keep what failure() tells.
 */
#include "options/SheetSave.h"

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "options/FileTypePage.h"
#include "options/FolderPage.h"
#include "options/LimitsWriter.h"
#include "options/OptionsPage.h"
#include "options/OptionsTexts.h"

#include <QCoreApplication>
#include <QThread>

#include <optional>

namespace {

constexpr int kSaveTries = 20;
constexpr int kRetryPauseMs = 50;

QString text(const char* source) { return QCoreApplication::translate("SheetSave", source); }

}  // namespace

SheetSave::SheetSave(FolderPage& folders, OptionsPage& limits, FileTypePage& excluded, FileTypePage& dynamic)
    : folders_(folders), limits_(limits), excluded_(excluded), dynamic_(dynamic)
{
}

bool SheetSave::run()
{
    reason_.clear();
    limitsLeft_ = false;
    // With no table to write the database is not opened. There is then no transaction, so
    // writeAll() ends in Saved or Failed, never Retry.
    if (!folders_.writesOnSave() && !excluded_.writesOnSave() && !dynamic_.writesOnSave())
        return writeAll(nullptr) == Outcome::Saved;
    DbConnection db;
    if (!openOptionsDb(db, true)) {
        reason_ = text(optionstext::kDatabaseNotOpened);
        return false;
    }
    // Twenty tries have 19 pauses between them, at most 950 ms of waiting in msleep(), during
    // which the calling thread stands still.
    for (int attempt = 0; attempt < kSaveTries; ++attempt) {
        if (attempt > 0)
            QThread::msleep(kRetryPauseMs);
        const Outcome outcome = writeAll(&db);
        if (outcome != Outcome::Retry)
            return outcome == Outcome::Saved;
    }
    // All tries are used up; reason_ still holds the cause of the last one.
    return false;
}

SheetSave::Outcome SheetSave::writeAll(DbConnection* db)
{
    std::optional<SqlTransaction> transaction;
    if (db) {
        transaction.emplace(*db);
        if (!transaction->begun()) {
            reason_ = text(optionstext::kDatabaseNotWritten);
            return Outcome::Retry;
        }
        if (!writeTables(*db)) {
            // Marked before end(), so that the transaction is not ended as a successful one.
            transaction->markFailed();
            transaction->end();
            return Outcome::Retry;
        }
    }
    // A new writer for each try, so it remembers the values as they stood before this try.
    LimitsWriter limits;
    // The limits come after the tables but before the commit, while the tables can still be undone
    // if a limit cannot be written.
    if (const int error = limits.write(limits_.limits()); error != 0) {
        if (transaction) {
            transaction->markFailed();
            transaction->end();
        }
        // The first values may have been written before the one that failed, so they are put back
        // here too.
        limitsLeft_ = !limits.restore();
        reason_ = text(optionstext::kLimitsNotWritten).arg(error);
        return Outcome::Failed;
    }
    if (!transaction || transaction->end())
        return Outcome::Saved;
    limitsLeft_ = !limits.restore();
    reason_ = text(optionstext::kDatabaseNotWritten);
    // Another try makes sense only from the old limits; if they could not be put back, the run
    // stops and failure() says that the limits were saved.
    return limitsLeft_ ? Outcome::Failed : Outcome::Retry;
}

bool SheetSave::writeTables(DbConnection& db)
{
    QString failure;
    if (!folders_.writeRows(db, &failure)) {
        // The folder page words its own reason, while the type pages only report success or
        // failure.
        reason_ = failure;
        return false;
    }
    if (!excluded_.writeTypes(db) || !dynamic_.writeTypes(db)) {
        reason_ = text(optionstext::kDatabaseNotWritten);
        return false;
    }
    return true;
}

QString SheetSave::failure() const
{
    return text(limitsLeft_ ? optionstext::kOnlyLimitsSaved : optionstext::kNothingSaved) + '\n' + reason_;
}
