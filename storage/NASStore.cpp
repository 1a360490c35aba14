/*
 * Runs a folder store on a network share, adding connection, error reporting and repeated
 * attempts. Connecting and checking both go through reach, which turns an error code into a logged
 * reason and a note in StoreFault. Operations on stored objects and records go to the inner store,
 * and a failed one is repeated after a successful reconnect. The hook connected runs after a
 * successful connect in init and probe and after a successful check in recheck; NASStoreU uses it
 * to choose the account for a mounted share, so it has to come before the inner store touches a
 * folder.
 */
#include "storage/NASStore.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "platform/SmbClient.h"
#include "platform/SystemError.h"
#include "storage/LocalStoreFiles.h"
#include "storage/SmbStoreFiles.h"
#include "storage/StoreFault.h"

namespace {

void log(const QString& message) { ServiceLog::instance().write(message); }

// ASCII without control characters, at most 255 of them.
bool fitsShareText(const QString& text)
{
    if (text.size() > NASStore::kMaxTextLength)
        return false;
    // An empty text passes. Space (0x20) and '~' (0x7e) are the ends of the accepted range, so a
    // tab (0x09) or a 'ü' (0xfc) is refused.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

}  // namespace

// Takes ownership of the folder store. The methods use it without a test for null, so inner must
// point to a store.
NASStore::NASStore(std::unique_ptr<FileStore> inner, const QString& userName, const QString& password)
    : inner_(std::move(inner)), userName_(userName), password_(password)
{
}

int NASStore::connect() { return reach(Reach::Connect); }

// Checks the three texts first, so that a refused one causes no call to the share, then connects
// or checks with the same credentials. The code is returned unchanged; only the explanation is
// derived from it.
int NASStore::reach(Reach how)
{
    // The texts are never shown: the password is a secret, and the others
    // may carry one by mistake.
    const auto refuse = [](const QString& reason) {
        log(reason);
        StoreFault::note(reason);
        return platform::ErrorInvalidParameter;
    };
    if (!fitsShareText(userName_))
        return refuse(QStringLiteral("NAS user name refused: it must be ASCII of at most 255 characters"));
    if (!fitsShareText(password_))
        return refuse(QStringLiteral("NAS password refused: it must be ASCII of at most 255 characters"));
    if (!fitsShareText(inner_->rootPath()))
        return refuse(QStringLiteral("NAS path refused: it must be ASCII of at most 255 characters"));
    const int code = how == Reach::Connect ? inner_->files().connect(userName_, password_)
                                           : inner_->files().check(userName_, password_);
    const bool share = platform::isSmbLocationText(inner_->rootPath().toStdString());
    // The first matching case gives the reason. A bad network path on an SMB share falls through
    // to the last case, which speaks only when StoreFault holds no note, so a reason already left
    // there is kept.
    QString reason;
    if (code == platform::ErrorLogonFailure)
        reason = QStringLiteral("NAS logon refused: wrong user name or password for the share");
    else if (code == platform::ErrorBadNetPath && !share)
        reason = "NAS folder is not a mounted share: " + inner_->rootPath() +
                 " is not a mount point of its own (a share location is written smb://server/share/folder)";
    else if (code == platform::ErrorConnectionRefused)
        reason = QStringLiteral("The NAS server refused the connection");
    else if (code != 0 && !StoreFault::last())
        reason = "The NAS share could not be reached (error " + numberText(code) + ')';
    // Empty after a success, and after a failure whose reason was already noted.
    if (!reason.isEmpty()) {
        log(reason);
        StoreFault::note(reason);
    }
    return code;
}

bool NASStore::init()
{
    try {
        const int code = connect();
        if (code == 0) {
            // Comes before the folder store's init because it may throw, as NASStoreU does when it
            // has no account: the folders then stay untouched and init returns false.
            connected();
            inner_->init();
        } else
            log("Failed to connect to NAS server, code=" + numberText(code));
        return inner_->isReady();
    } catch (const MorluxException& e) {
        log("Exception in NAStor init..." + e.message());
    } catch (...) {
        log("Exception in NAStor init...");
    }
    return false;
}

bool NASStore::probe()
{
    // An older note would make reach keep it in place of the general reason for this failure.
    StoreFault::clear();
    try {
        const int code = connect();
        if (code != 0) {
            log("Failed to connect to NAS server, code=" + numberText(code));
            return false;
        }
        connected();
        return inner_->probeFolders(FileStore::MissingRoot::Make);
    } catch (const MorluxException& e) {
        log("Exception in NAStor probe..." + e.message());
        // An exception can come after reach has succeeded and left no note, so its message is
        // noted here.
        StoreFault::note(e.message());
    } catch (...) {
        log("Exception in NAStor probe...");
    }
    return false;
}

bool NASStore::recheck()
{
    if (!isReady())
        return false;
    try {
        const int code = reach(Reach::Check);
        if (code == 0) {
            // Gives NASStoreU another chance to take on an account it could not get before; if
            // this throws, the check fails.
            connected();
            return true;
        }
        log("Failed to connect to NAS server, code=" + numberText(code));
    } catch (const MorluxException& e) {
        log("NAS store check failed: " + e.message());
    } catch (...) {
        log("NAS store check failed");
    }
    return false;
}

// If each attempt fails and each reconnect works, operation and reconnect alternate three times,
// and the last reconnect is followed by no further attempt. The operation reports failure by
// returning false; an exception is not caught here and ends the loop at once.
template <class Operation>
bool NASStore::withRetries(Gate gate, Operation operation)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (isTransferBlocked())
            return false;
        // With Gate::Checked a success counts only while transfer is still allowed; if it has been
        // blocked meanwhile, the next test ends the loop instead of running the operation again.
        if (operation() && (gate == Gate::Open || !isTransferBlocked()))
            return true;
        if (isTransferBlocked() || !reconnect())
            return false;
    }
    return false;
}

bool NASStore::storeData(ISource* source, const QString& objectName, const QString& md5Base64)
{
    // A copy that finished after the gate closed counts as not stored.
    return withRetries(Gate::Checked, [&] { return inner_->storeData(source, objectName, md5Base64); });
}

bool NASStore::storeFile(const QString& localPath, const QString& objectName, const QString& md5Base64,
                         int64_t storedSize, WaitTick* tick)
{
    return withRetries(Gate::Open,
                       [&] { return inner_->storeFile(localPath, objectName, md5Base64, storedSize, tick); });
}

bool NASStore::storeOpenedFile(int openedFd, const QString& objectName, const QString& md5Base64, int64_t storedSize,
                               WaitTick* tick)
{
    // Each attempt reads the file again from its start.
    return withRetries(Gate::Open,
                       [&] { return inner_->storeOpenedFile(openedFd, objectName, md5Base64, storedSize, tick); });
}

bool NASStore::storeKept(const KeptObject& kept, const QString& objectName, const QString& md5Base64)
{
    // Each attempt reads the kept bytes again from the first.
    return withRetries(Gate::Open, [&] { return inner_->storeKept(kept, objectName, md5Base64); });
}

bool NASStore::restoreData(const QString& objectName, ISink* sink)
{
    return withRetries(Gate::Open, [&] { return inner_->restoreData(objectName, sink); });
}

bool NASStore::restoreVerified(const QString& objectName, HashSinkSink* sink)
{
    return withRetries(Gate::Open, [&] { return inner_->restoreVerified(objectName, sink); });
}

bool NASStore::restoreFile(const QString& objectName, const QString& localPath)
{
    return withRetries(Gate::Open, [&] { return inner_->restoreFile(objectName, localPath); });
}

bool NASStore::deleteFile(const QString& objectName)
{
    return withRetries(Gate::Open, [&] { return inner_->deleteFile(objectName); });
}

bool NASStore::deleteOrphans(OrphanListener* listener)
{
    // A walk cut short by the share starts again from the top.
    return withRetries(Gate::Open, [&] { return inner_->deleteOrphans(listener); });
}

int32_t NASStore::storeInfoExists(const QString& accountKey)
{
    int32_t state = 0;  // cannot tell
    // Any state but 0 is an answer and ends the loop. The state is captured by reference and
    // carries that answer out, so the loop's own result is not needed.
    withRetries(Gate::Open, [&] {
        state = inner_->storeInfoExists(accountKey);
        return state != 0;
    });
    return state;
}

bool NASStore::saveStoreInfo(const QString& accountKey, const StoreInfo& record)
{
    return withRetries(Gate::Open, [&] { return inner_->saveStoreInfo(accountKey, record); });
}

bool NASStore::deleteStoreInfo(const QString& accountKey)
{
    return withRetries(Gate::Open, [&] { return inner_->deleteStoreInfo(accountKey); });
}

StoreInfo NASStore::readStoreInfo(const QString& accountKey)
{
    // withRetries works on bool results; this call returns a record and fails by throwing, so it
    // has its own loop. A failed reconnect leads straight to the exception below, which replaces
    // the original one.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
            return inner_->readStoreInfo(accountKey);
        } catch (...) {
            if (!reconnect())
                break;
        }
    }
    throw MorluxException("Cannot read store information", -1);
}

// NASStoreU -----------------------------------------------------------------------

NASStoreU::NASStoreU(std::unique_ptr<FileStore> inner, const QString& userName, const QString& password,
                     const QString& backupAccountName)
    : NASStore(std::move(inner), userName, password), backupAccountName_(backupAccountName)
{
}

void NASStoreU::connected()
{
    // An SMB share carries its own credentials; a mounted one is reached as
    // the account, made once the share is there; an account that could not
    // be taken on is asked for again.
    if (platform::isSmbLocationText(rootPath().toStdString()))
        return;
    // An account without an identity is made anew; one that has an identity is kept, so later
    // connects go on with the same shared object.
    if (!account_ || !account_->identity())
        account_ = makeStoreUser(backupAccountName_);
    if (!account_)
        throw MorluxException("No account to reach the mounted share as", -1);
    files().runAs(account_);
}

std::unique_ptr<NASStoreU> makeNASStoreU(const QString& rootPath, const QString& storeDirName, const QString& userName,
                                         const QString& password, const QString& backupAccountName)
{
    std::shared_ptr<IStoreFiles> files;
    // The same test is used in connected, so a root that gets the SMB file operations is also one
    // for which no account is made.
    if (platform::isSmbLocationText(rootPath.toStdString()))
        files = std::make_shared<SmbStoreFiles>(rootPath);
    else
        files = std::make_shared<MountedShareFiles>(rootPath);
    return std::make_unique<NASStoreU>(std::make_unique<FileStore>(rootPath, storeDirName, std::move(files)), userName,
                                       password, backupAccountName);
}
