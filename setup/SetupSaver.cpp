/*
 * Tests the account settings entered in the setup dialog, settles the store id this computer works
 * under, and saves the settings. confirmSetup() drives it all: once the store answers its probe,
 * the store information found there decides between an id this computer already has, a new id and
 * a recovery. A recovery downloads database copies, finds the pass phrase by trial decryption of
 * stored objects, repairs the databases and only then records phrase and id. The options database
 * comes after the id, because its path is built from it, and the store settings are written last.
 */
#include "setup/SetupSaver.h"

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/FileSink.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/RestoreSinks.h"
#include "setup/AccountCheck.h"
#include "setup/LocalDatabases.h"
#include "setup/RecoveryFolder.h"
#include "setup/RecoveryProgress.h"
#include "setup/SetupTexts.h"
#include "setup/StoreIdWriter.h"
#include "setup/StoreTask.h"
#include "storage/AccountKey.h"
#include "storage/IStore.h"
#include "storage/StoreFactory.h"
#include "storage/StoreLayout.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

void log(const QString& message) { ServiceLog::instance().write(message); }

QString text(const char* message) { return QString::fromLatin1(message); }

// Collects one download attempt; a retry starts empty.
class MemorySink : public ISink {
public:
    bool open() override
    {
        // Only the first open() after a close() empties the buffer, so a repeated open() in the
        // middle of an attempt loses nothing.
        if (!open_)
            bytes_.clear();
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    int64_t write(const char* data, int64_t length) override
    {
        // Lets data arrive without a prior open(), and makes the first write after a close() start
        // a fresh buffer.
        open();
        bytes_.append(data, length);
        total_ += length;
        return length;
    }
    QByteArray bytes() const { return bytes_; }

private:
    QByteArray bytes_;
    bool open_ = false;
};

// Each download starts unpaused: a Cancel pressed in an earlier progress
// window must not stop it. A save that was given up stays stopped.
void allowTransfers() { StoreTask::allowTransfers(); }

// Whether the two settings name the same store.
bool sameStore(const StoreSettings& a, const StoreSettings& b)
{
    if (a.storeType != b.storeType)
        return false;
    // Only the path counts for a NAS, so a change of user or password alone does not make it
    // another store.
    if (a.storeType == QLatin1String("NAS"))
        return a.nasHost == b.nasHost;
    // An empty host stands for the default one: settings with an empty s3Host and settings that
    // spell out kDefaultS3Host name the same store when s3User matches.
    const auto host = [](const QString& value) {
        return value.isEmpty() ? QString::fromLatin1(settings::kDefaultS3Host) : value;
    };
    return a.s3User == b.s3User && host(a.s3Host) == host(b.s3Host);
}

}  // namespace

SetupSaver::SetupSaver(ISetupQuestions& questions, QWidget* progressOwner)
    : questions_(questions), progressOwner_(progressOwner)
{
}

// Returns false in every case, so a caller can show the message and leave with a single return
// statement.
bool SetupSaver::fail(const QString& message, const QString& detail)
{
    questions_.showError(message, detail);
    return false;
}

// Asks only when there is something to lose: a store id is recorded, the new settings name another
// store, and the current catalog holds versions. A false result means the user declined, so the
// caller stops without an error message.
bool SetupSaver::mayLeaveCurrentStore(const StoreSettings& settings)
{
    const QString id = storeid::readStoreIdOrEmpty();
    StoreSettings current;
    try {
        current.readStoreSettings();
    } catch (const MorluxException&) {
        // Without readable current settings there is no store to compare with, so the save goes
        // on.
        return true;
    }
    if (id.isEmpty() || sameStore(current, settings) ||
        !localdbs::holdsVersions(localdbs::catalogPath(current.storeType, id)))
        return true;
    if (questions_.askLeaveStore())
        return true;
    log(QStringLiteral("The user kept the store in use; nothing saved."));
    return false;
}

// Call this only after the store id is written: the path is derived from the id read back here. It
// also sets protectsFolders_, counting an unreadable number of folders as none.
bool SetupSaver::makeOptionsDb(const StoreSettings& settings)
{
    const QString path = localdbs::optionsPath(settings.storeType, storeid::readStoreIdOrEmpty());
    DbConnection options;
    if (!openOptionsDbAt(options, path, true)) {
        log("Cannot make the options database:" + path);
        return fail(text(setuptext::kNotWritten), text(setuptext::kOptionsNotMade) + path);
    }
    protectsFolders_ = selectedDirCount(options).value_or(0) > 0;
    return true;
}

// A failed write is logged and shown here, so callers just pass the false on.
bool SetupSaver::writeId(const QString& id)
{
    if (writeStoreId(id))
        return true;
    log("Cannot write the store id:" + id);
    return fail(text(setuptext::kNotWritten));
}

bool SetupSaver::confirmSetup(const StoreSettings& settings)
{
    // The same object can serve several presses of OK, so the results of an earlier save are
    // cleared first.
    madeNewPassPhrase_ = false;
    phraseRecovered_ = false;
    protectsFolders_ = false;
    // Has to be read before any step below writes an id; the end of this method uses it to
    // recognise a first setup.
    const bool hadStoreId = !storeid::readStoreIdOrEmpty().isEmpty();
    allowTransfers();
    const QString problem = accountcheck::problemOf(settings);
    if (!problem.isEmpty())
        return fail(text(setuptext::kTestFailed), problem);
    // A folder on this disk is taken as the store only when the person says
    // so; the flag is saved with the settings.
    const bool localFolder = accountcheck::asksForLocalFolder(settings) && questions_.askLocalFolder(settings.nasHost);
    // One store serves the whole save: tested under a throw-away id first.
    const std::shared_ptr<IStore> store = accountcheck::storeFor(settings, newStoreId(), localFolder);
    if (!store || !store->probe())
        return fail(text(setuptext::kTestFailed), accountcheck::probeFailure());
    // Asked before init(), so a user who stays with the current store does not get folders made in
    // the new one.
    if (!mayLeaveCurrentStore(settings))
        return false;
    // Saving, unlike the test, may make the folders of a NAS store, where
    // the store information is looked for. (An S3 store would make a
    // bucket of the throw-away id.)
    if (settings.storeType == QLatin1String("NAS") && !store->init())
        return fail(text(setuptext::kTestFailed), accountcheck::probeFailure());
    const QString key = accountKey(settings);
    // 1 means the store holds information for this account and 0 that this could not be found out;
    // any other value, such as the 2 used for an empty key, is handled as no record.
    const int32_t state = key.isEmpty() ? 2 : store->storeInfoExists(key);
    // Uncertainty stops the save: going on as if there were no record could pass over data that
    // can be recovered.
    if (state == 0) {
        log("Cannot tell whether the store holds store information; setup will not complete.");
        return fail(text(setuptext::kNotRestored));
    }
    if (state == 1) {
        bool chosen = false;
        // An exception while choosing the id becomes an ordinary shown failure, and neither the
        // options database nor the settings are touched.
        try {
            chosen = chooseStoreIdFromStore(settings, *store);
        } catch (const MorluxException& e) {
            log("chooseStoreIdFromStore: " + e.message());
            return fail(text(setuptext::kNotRestored));
        } catch (...) {
            log("chooseStoreIdFromStore failed");
            return fail(text(setuptext::kNotRestored));
        }
        // The reason was already shown further down, or the user cancelled, so no second message
        // appears.
        if (!chosen)
            return false;
    } else {
        // No record of this account: an id this computer has, else a new one.
        const QString id = existingStoreId(settings);
        if (!id.isEmpty() && !writeId(id))
            return false;
        // Reached with an empty id only, when neither the settings nor a local database supplied
        // one.
        if (id.isEmpty() && storeid::getOrCreateStoreId().isEmpty())
            return fail(text(setuptext::kNotWritten));
    }
    if (!makeOptionsDb(settings))
        return false;
    // The local folder flag is written only after the settings themselves, and only when the user
    // agreed to such a folder.
    if (!writeStoreSettings(settings) || (localFolder && !writeNasLocalFolder(true))) {
        log("Cannot write the store settings.");
        return fail(text(setuptext::kNotWritten));
    }
    logStoreSettings(settings);
    // A recovered phrase belongs to the old installation, so it does not count as new even when
    // this computer had no id before.
    madeNewPassPhrase_ = !hadStoreId && !storeid::readStoreIdOrEmpty().isEmpty() && !phraseRecovered_;
    return true;
}

// Turns any exception into false and shows nothing; the message is left to the caller.
bool SetupSaver::fetchStoreInfo(IStore& store, StoreInfo& info, const QString& accountKey)
{
    try {
        info = store.readStoreInfo(accountKey);
        return true;
    } catch (...) {
        log(QStringLiteral("getStoreInfo failed*****."));
        return false;
    }
}

// The recorded id wins; only without one are the local databases of this store type searched. The
// result is empty when both find nothing.
QString SetupSaver::existingStoreId(const StoreSettings& settings)
{
    const QString stored = storeid::readStoreIdOrEmpty();
    return stored.isEmpty() ? localdbs::findLocalStoreId(settings.storeType, QString()) : stored;
}

// Prefers whatever avoids a download: the databases already on this computer are tried first, and
// the user is asked about a recovery only when the store's id has none here.
bool SetupSaver::chooseStoreIdFromStore(const StoreSettings& settings, IStore& store)
{
    StoreInfo info;
    if (!fetchStoreInfo(store, info, accountKey(settings))) {
        log(QStringLiteral("getStoreInfo failed.... setup will not complete."));
        return fail(text(setuptext::kNotRestored));
    }
    // The record exists but names no id, so there is nothing to recover by; this computer's own id
    // is used, or a new one made.
    if (info.storeId.isEmpty()) {
        log(QStringLiteral("getStoreInfo ok.... but storeid empty."));
        const QString id = existingStoreId(settings);
        if (!id.isEmpty()) {
            log("Existsing storeid found, use storeid:" + id);
            return writeId(id);
        }
        log(QStringLiteral("No existing storeid found.... create new."));
        return !storeid::getOrCreateStoreId().isEmpty() || fail(text(setuptext::kNotWritten));
    }
    const QString storeId = info.storeId;
    // The id comes from the store and goes into file paths below, so a malformed one ends the
    // setup here.
    if (!isValidStoreId(storeId))
        return fail(text(setuptext::kNotRestored));
    if (localdbs::findLocalStoreId(settings.storeType, storeId) == storeId)
        return writeId(storeId);
    if (localdbs::isOwnDatabase(localdbs::catalogPath(settings.storeType, storeId))) {
        log(QStringLiteral("Catalog db exists, use the existing DBs.."));
        return writeId(storeId);
    }
    switch (questions_.askRecover()) {
    case ISetupQuestions::Answer::No:
        log(QStringLiteral("User rejected DB restore,create new StoreID"));
        return !storeid::getOrCreateStoreId().isEmpty() || fail(text(setuptext::kNotWritten));
    case ISetupQuestions::Answer::Cancel:
        log(QStringLiteral("User canceled DB restore,no store id created, setup is not complete."));
        // Returns without an error message, since the user chose this.
        return false;
    case ISetupQuestions::Answer::Yes:
        break;
    }
    return recover(settings, store, info);
}

// The order matters: each step can still fail, and the id that would put the recovered databases
// to use is written only after all the others have succeeded.
bool SetupSaver::recover(const StoreSettings& settings, IStore& store, const StoreInfo& info)
{
    const QString catalog = localdbs::catalogPath(settings.storeType, info.storeId);
    const QString options = localdbs::optionsPath(settings.storeType, info.storeId);
    // Until now the store object carried the throw-away id of the test. It has to be switched to
    // the recovered id, and initialised again, before objects are fetched.
    store.setStoreId(info.storeId);
    allowTransfers();
    if (!store.init())
        return fail(text(setuptext::kNotRestored));
    // The copies go away with the folder, whatever road this takes.
    const RecoveryFolder copies;
    if (!copies.made())
        return fail(text(setuptext::kNotRestored));
    if (!restoreCatalogDb(store, info.catalogSize, info.catalogToken, catalog, copies.copyOf(catalog)))
        return fail(text(setuptext::kNotRestored));
    if (!restoreOptionsDb(store, info.optionsToken, options, copies.copyOf(options)))
        return fail(text(setuptext::kNotRestored));
    const PhraseChoice phrase = choosePassPhrase(store, info.storeId, copies.copyOf(catalog));
    // Both cases stop the recovery but get different texts: the data could not be read for
    // checking, or no phrase was given.
    if (!phrase.chosen)
        return fail(text(phrase.unreadable ? setuptext::kPhraseUnchecked : setuptext::kNotRestored));
    // Works from the copies, so it must run while the recovery folder still exists, that is,
    // before this method returns.
    if (!localdbs::repairDBs(catalog, options, copies))
        return fail(text(setuptext::kNotSynchronised));
    // Written before the id, so a failure here does not leave the id pointing at data whose phrase
    // was not saved. An empty phrase means there was nothing to check, and the present one stays.
    if (!phrase.phrase.isEmpty() && !writeDataPassPhrase(phrase.phrase))
        return fail(text(setuptext::kNotWritten));
    phraseRecovered_ = !phrase.phrase.isEmpty();
    return writeId(info.storeId);
}

// The copy is inflated while it downloads, with the progress window attached to the inflating
// sink. The result is true without any download when the database is already in place.
bool SetupSaver::restoreCatalogDb(IStore& store, int64_t total, const QString& objectName, const QString& catalogPath,
                                  const QString& copyPath)
{
    if (localdbs::isOwnDatabase(catalogPath))
        return true;
    allowTransfers();
    RecoveryProgress progress(progressOwner_, static_cast<uint32_t>(total));
    InflateSink sink(std::make_unique<FileSink>(copyPath), &progress);
    // The copy must be the object its name says, and its zlib stream whole,
    // before it may replace anything.
    const bool ok = store.restoreVerified(objectName, &sink);
    // A cancel counts as failure even when the download itself reported success.
    return ok && !progress.isCancelled();
}

// Works like restoreCatalogDb() but without a progress window, so it offers no cancel of its own.
bool SetupSaver::restoreOptionsDb(IStore& store, const QString& objectName, const QString& optionsPath,
                                  const QString& copyPath)
{
    if (localdbs::isOwnDatabase(optionsPath))
        return true;
    allowTransfers();
    InflateSink sink(std::make_unique<FileSink>(copyPath), nullptr);
    return store.restoreVerified(objectName, &sink);
}

// Gathers the objects of all matching file tables, sorts them by compressed size and drops
// repeats. With limit 3 and rows of 10 (a), 10 (a), 25 (b), 40 (c) and 90 (d), the result is a, b,
// c. A missing file or one that does not open gives an empty list.
QStringList SetupSaver::encryptedObjectsOf(const QString& catalogFile, int limit)
{
    // A table name cannot be bound as a query parameter and is put into the SQL text below, so
    // only letters, digits and underscores are let through.
    static const QRegularExpression tableName(QStringLiteral("^file_[0-9A-Za-z_]+$"));
    std::vector<std::pair<qint64, QString>> found;
    // Qt keeps connections by name in a global list; a fresh name keeps this one apart from the
    // program's others.
    const QString name = QStringLiteral("phrase-check-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(catalogFile);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10;QSQLITE_OPEN_READONLY"));
        if (QFileInfo(catalogFile).isFile() && db.open()) {
            QSqlQuery tables(db);
            tables.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table'"));
            QStringList names;
            while (tables.next())
                if (tableName.match(tables.value(0).toString()).hasMatch())
                    names << tables.value(0).toString();
            for (const QString& table : names) {
                QSqlQuery query(db);
                // The table name was checked above; it comes from the recovered file.
                query.exec(QStringLiteral("SELECT i.md5, i.compressed_size FROM %1 f JOIN image i ON f.img_id = "
                                          "i.img_id WHERE f.name NOT LIKE '%.Tarvik.db3'")
                               .arg(table));
                while (query.next()) {
                    const QString md5 = query.value(0).toString();
                    // The value is later used to fetch an object from the store, so rows without a
                    // proper object name are skipped.
                    if (isObjectName(md5))
                        found.emplace_back(query.value(1).toLongLong(), md5);
                }
            }
        }
        db.close();
    }
    // Qt wants every QSqlDatabase and QSqlQuery of a connection gone before it is removed, which
    // is why the block above ends first.
    QSqlDatabase::removeDatabase(name);
    // Pairs compare by size first and by name on a tie, so the cheapest downloads come first.
    std::sort(found.begin(), found.end());
    QStringList objects;
    for (const auto& [size, md5] : found) {
        if (!objects.contains(md5))
            objects << md5;
        if (objects.size() >= limit)
            break;
    }
    return objects;
}

// One object that decrypts and inflates to its end is enough to accept the phrase. If the first of
// three cannot be fetched, the second fails to decrypt and the third succeeds, the answer is
// Decrypts. Unreadable is returned only when no object at all could be read, so a network failure
// is not mistaken for a wrong phrase.
SetupSaver::PhraseCheck SetupSaver::check(IStore& store, const QString& storeId, const QString& phrase,
                                          const QStringList& objects)
{
    if (phrase.isEmpty())
        return PhraseCheck::Wrong;
    // The key is the store id followed by the phrase, so the right phrase tried with another
    // store's id would fail.
    const BlowfishCipher cipher((storeId + phrase).toLatin1());
    bool anyRead = false;
    for (const QString& object : objects) {
        // Objects fetched once are kept, so trying further phrases needs no new download; failed
        // ones are not recorded and are tried again next time.
        auto it = downloaded_.find(object);
        if (it == downloaded_.end()) {
            allowTransfers();
            auto memory = std::make_unique<MemorySink>();
            // The chain takes over the sink, so this pointer is valid only while the chain lives;
            // the bytes are copied out before that scope ends.
            MemorySink* bytes = memory.get();
            HashSinkSink chain(std::move(memory));
            if (!store.restoreVerified(object, &chain))
                continue;
            it = downloaded_.emplace(object, bytes->bytes()).first;
        }
        anyRead = true;
        try {
            DecryptInflateSink sink(std::make_unique<MD5Sink>(), cipher, 0, nullptr);
            const QByteArray& stored = it->second;
            // Both parts count: every byte must be accepted, and finish() must confirm the end of
            // the data.
            if (sink.write(stored.constData(), stored.size()) == stored.size() && sink.finish())
                return PhraseCheck::Decrypts;
        } catch (...) {
            // Not this phrase's data.
        }
    }
    return anyRead ? PhraseCheck::Wrong : PhraseCheck::Unreadable;
}

// Tries the phrases known here before asking the user, and keeps asking until one decrypts, the
// data cannot be read or the user gives up. In the last case both flags stay false.
SetupSaver::PhraseChoice SetupSaver::choosePassPhrase(IStore& store, const QString& storeId,
                                                      const QString& catalogCopy)
{
    PhraseChoice choice;
    const QStringList objects = encryptedObjectsOf(catalogCopy, 3);
    if (objects.isEmpty()) {
        // Nothing stored yet that a phrase could open: this installation's
        // own phrase will do.
        log(QStringLiteral("The recovered catalog names no stored content; no pass phrase is checked."));
        choice.chosen = true;
        return choice;
    }
    // A store made with the built-in phrase (or this computer's own) needs
    // no answer.
    QStringList known{defaultDataPassPhrase()};
    // If this computer's phrase cannot be read, the built-in one is still tried.
    try {
        const QString local = readDataPassPhrase();
        if (!known.contains(local))
            known << local;
    } catch (const MorluxException&) {
    }
    for (const QString& phrase : known) {
        const PhraseCheck result = check(store, storeId, phrase, objects);
        if (result == PhraseCheck::Unreadable) {
            choice.unreadable = true;
            return choice;
        }
        if (result == PhraseCheck::Decrypts) {
            choice.chosen = true;
            choice.phrase = phrase;
            return choice;
        }
    }
    std::optional<QString> wrong;
    // Only an answer without a value ends the loop. An empty text is still an answer: check()
    // calls it wrong, and the question comes again.
    while (const std::optional<QString> answer = questions_.askPassPhrase(wrong)) {
        const PhraseCheck result = check(store, storeId, *answer, objects);
        if (result == PhraseCheck::Decrypts) {
            choice.chosen = true;
            choice.phrase = *answer;
            return choice;
        }
        if (result == PhraseCheck::Unreadable) {
            choice.unreadable = true;
            return choice;
        }
        log(QStringLiteral("The pass phrase given does not decrypt the store's data."));
        // Handed to the next question, so the user can correct the text instead of retyping it.
        wrong = *answer;
    }
    log(QStringLiteral("No pass phrase given, the catalog is not recovered."));
    return choice;
}
