#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CmdServer;
class DbConnection;
class ICatalog;
class IStore;
struct VolumeInfo;

// The engine loop that owns the service's life: it ticks once a second and
// runs a backup pass at every 15th tick while not paused.
class BackupEngine {
public:
    static constexpr int kTicksPerPass = 15;
    static constexpr int kRetryResetEvery = 20;
    static constexpr int64_t kRetentionEverySeconds = 86401;
    static constexpr int64_t kDbBackupEverySeconds = 43201;

    // Waits one tick (a second); returns early when stopping.
    using Ticker = std::function<void()>;
    // Runs one backup pass with its number (counted from 1).
    using PassRunner = std::function<void(int64_t)>;

    static BackupEngine& instance();

    BackupEngine();
    ~BackupEngine();
    BackupEngine(const BackupEngine&) = delete;
    BackupEngine& operator=(const BackupEngine&) = delete;

    void runEngine();
    void backupPass(int64_t passNumber);
    void cleanExpiredFiles(IStore* store, ICatalog* catalog);
    void backupCatalogDb(ICatalog* catalog, IStore* store);
    // The journaled filesystems this engine reads; others are skipped.
    static bool isSupportedFileSystem(const QString& name);

    // Tests run the loop without waiting and with their own pass.
    void setTicker(Ticker ticker) { ticker_ = std::move(ticker); }
    void setPassRunner(PassRunner runner) { passRunner_ = std::move(runner); }
    // Called once the command socket and the worker pool are up, before the
    // first pass (a service tells its manager it is ready).
    void setStartedNotice(std::function<void()> notice) { startedNotice_ = std::move(notice); }

    // Set while a catalog backup is queued or running (cleared by its job on
    // a worker thread); a pass starts no second one meanwhile.
    std::atomic<bool> dbBackupRunning{false};

    // The consistent copy of a database that the catalog backup stores: a new
    // SQLite file at copyPath with the source's schema and rows. False (and
    // logged) when it could not be made.
    static bool copyDatabase(DbConnection& source, const QString& copyPath);
    // Throw MorluxException.
    static void createEmptyDatabase(DbConnection& source, const QString& copyPath);
    static void copyTables(DbConnection& source);

private:
    void tickLoop();
    void startCommandServer();
    void configureWorkerPool();
    void backupVolume(const VolumeInfo& volume, ICatalog* catalog, IStore* store, int maxVersions);
    void sayWhenNothingProtected(ICatalog& catalog);

    Ticker ticker_;
    PassRunner passRunner_;
    std::function<void()> startedNotice_;
    std::unique_ptr<CmdServer> cmdServer_;
    // The store type "No protected folders" was last said for; empty while
    // folders are protected or nothing was said.
    std::optional<QString> nothingProtectedSaidFor_;
};
