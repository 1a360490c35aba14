/*
 * Turns the service's statistics record and a few settings into the texts the tray shows.
 * readStatusInputs takes a record, such as readTrayStats fills, and adds the settings, service
 * state, folder state and clock. buildStatus then picks one status from those plain values without
 * touching the disk, and tooltipText and statusWindowText lay it out. Exceptions while reading the
 * store id, the statistics or the folders become an empty, Failed or Unknown result.
 */
#include "tray/TrayStatus.h"

#include "foundation/CommandPipe.h"
#include "foundation/Settings.h"
#include "platform/CommandSocket.h"
#include "platform/MachineRoot.h"
#include "restore_browser/NseDatabase.h"
#include "service/MorluxSvc.h"
#include "service/ServiceRegistration.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace {

QString number(int64_t n) { return QString::number(n); }

QString storeIdOrEmpty()
{
    // A store id that cannot be read counts as none set, so buildStatus answers "Not Configured".
    try {
        return readStoreId();
    } catch (...) {
        return QString();
    }
}

// What the service's own record says it is doing, for a known set of folders.
TrayStatus activityStatus(const StatusRecord& record, const QString& paused, TrayStatus status)
{
    switch (record.status) {
    case StatusScanning:
        status.line = "Scanning files..." + paused;
        status.code = StatusScanning;
        break;
    case StatusSnapshot:
        status.line = "Making volume snapshot...";
        status.code = StatusSnapshot;
        break;
    case StatusCopying:
        status.line = "Copying files: " + itemCountText(record);
        status.code = StatusCopying;
        break;
    default:
        // Any other record status counts as idle, and only here is the heading from buildStatus
        // replaced.
        status.heading = "Last Protected:";
        status.line = record.lastProtected + paused;
        status.code = StatusIdle;
    }
    return status;
}

bool isActivity(int32_t code) { return code == StatusScanning || code == StatusSnapshot || code == StatusCopying; }

}  // namespace

TrayStatus buildStatus(const StatusInputs& in)
{
    TrayStatus status;
    status.heading = "Current Status:";
    const QString paused = in.paused ? QStringLiteral(" (Paused)") : QString();
    const StatusRecord& record = in.record;
    // The first test that matches wins, so their order is the priority: store, stopped service,
    // cleaning, folders. An Unknown service state passes on, and the record is still believed.
    if (!in.storeConfigured) {
        status.line = "Not Configured";
        status.code = StatusNotConfigured;
        return status;
    }
    // The statistics file stays behind a service that ended: what it says is
    // no longer going on.
    if (in.service == ServiceRunState::Stopped) {
        status.line = "The Tarvik service is not running";
        status.detail = in.startHint;
        status.code = StatusServiceStopped;
        return status;
    }
    // With maxVersions other than 0, a cleaned record falls through to the folder tests and can
    // end as idle.
    if (in.maxVersions == 0 && record.status == StatusCleaned) {
        if (record.itemTotal == 0) {
            status.line = "Cleaning up completed";
            status.code = StatusCleaned;
        }
        return status;
    }
    if (record.status == StatusCleaning) {
        status.line = "Deleting Files: " + itemCountText(record);
        status.code = StatusCleaning;
        return status;
    }
    // The service scans, snapshots and copies only for protected folders, so
    // its word counts when the options database cannot be read.
    if (in.folders == FolderState::Some || (in.folders == FolderState::Unknown && isActivity(record.status))) {
        status = activityStatus(record, paused, status);
        // Only copying has byte counts to show; the detail stays empty when progressLine has
        // nothing to work out.
        if (status.code == StatusCopying)
            status.detail = progressLine(record, in.now);
        return status;
    }
    if (in.folders == FolderState::Unknown) {
        status.line = "Protected folders: unknown" + paused;
        status.code = StatusNone;
        return status;
    }
    status.line = "No protected folders" + paused;
    status.code = StatusNoFolders;
    return status;
}

TrayStatus rightsNeededStatus()
{
    TrayStatus status;
    status.heading = "Current Status:";
    status.line = "Status needs administrator rights";
    return status;
}

QString tooltipText(const TrayStatus& status)
{
    const QString prefix = QString::fromLatin1(kBalloonTitle) + '\n';
    if (status.code == StatusCopying || status.code == StatusServiceStopped)
        return prefix + status.line + (status.detail.isEmpty() ? QString() : '\n' + status.detail);
    // An idle status is the only one whose heading enters the tooltip; with an empty line the
    // heading is left out too.
    if (status.code == StatusIdle && !status.line.isEmpty())
        return prefix + status.heading + status.line;
    return prefix + status.line;
}

QString statusWindowText(const TrayStatus& status)
{
    if ((status.code == StatusCopying || status.code == StatusServiceStopped) && !status.detail.isEmpty())
        return status.line + '\n' + status.detail;
    return status.line;
}

QString itemCountText(const StatusRecord& record)
{
    // Zero done is shown as the first item, and the total is never shown below the done count: 0
    // of 12 gives "1/12", 0 of 0 gives "1/1" and 7 of 5 gives "7/7".
    const int64_t done = record.itemsDone == 0 ? 1 : record.itemsDone;
    return number(done) + '/' + number(std::max(record.itemTotal, done));
}

QString progressLine(const StatusRecord& record, int64_t now)
{
    const int64_t total = record.copyBytesTotal;
    const int64_t done = record.copyBytesDone;
    const int64_t elapsed = now - record.activityStart;
    // Both values are divisors below: a total under 1000 bytes becomes 0 in thousands, and elapsed
    // is 0 in the first second or negative when the clock was set back.
    if (total / 1000 <= 0 || elapsed <= 0)
        return QString();
    const double share = double(done / 1000) / double(total / 1000);
    // The percentage is cut, not rounded, to one decimal and held at 100 if done outruns the
    // total. With 1234567 of 5000000 bytes after 10 seconds, the share is 0.2468 and the text
    // "1.2MB/5.0MB(24.6%),120 KB/sec".
    const double percent = std::min(double(int64_t(share * 1000)) / 10, 100.0);
    return formatSize1000(done) + '/' + formatSize1000(total) + '(' + QString::number(percent, 'g', 6) + "%)," +
           rateText(done / elapsed) + "/sec";
}

QString formatSize1000(int64_t n)
{
    if (n <= 0)
        return "0 bytes";
    if (n <= 999)
        return number(n) + " bytes";
    if (n < 1000000)
        return number(n / 1000) + "KB";
    // The decimal is the hundred-thousands digit, cut off: 1990000 gives 1990 thousands, then 990,
    // then 9, so "1.9MB".
    return number(n / 1000000) + '.' + number((n / 1000) % 1000 / 100) + "MB";
}

QString formatSize1024(int64_t n)
{
    if (n <= 0)
        return "0 bytes";
    if (n <= 1023)
        return number(n);
    // The limit is tested after the division, so 1048575 still reads "1023 KB" and 1048576 reads
    // "1 MB".
    if (n / 1024 <= 1023)
        return number(n / 1024) + " KB";
    return number(n / 1048576) + " MB";
}

QString rateText(int64_t n)
{
    if (n <= 0)
        return "0 bytes";
    if (n <= 1023)
        return number(n) + " bytes";
    // KB is the largest unit for rates: 5242880 gives "5120 KB".
    return number(n / 1024) + " KB";
}

StatsReadResult readTrayStats(StatusRecord& record)
{
    try {
        return readStatsFile(statsFilePath(), record);
    } catch (...) {
        return StatsReadResult::Failed;  // no data folder
    }
}

StatusInputs readStatusInputs(const StatusRecord& record)
{
    StatusInputs in;
    in.record = record;
    in.storeConfigured = !storeIdOrEmpty().isEmpty();
    // buildStatus stops at a missing store before it looks at the service or the folders, so
    // neither is queried then and the defaults stand.
    if (in.storeConfigured) {
        in.service = serviceState();
        if (in.service == ServiceRunState::Stopped)
            in.startHint = serviceStartHint();
    }
    in.maxVersions = readMaxVersions();
    in.paused = readPause();
    in.folders = in.storeConfigured ? hasProtectedFolders() : FolderState::None;
    // Wall clock seconds, because progressLine subtracts the record's activityStart from them.
    in.now = QDateTime::currentSecsSinceEpoch();
    return in;
}

FolderState hasProtectedFolders()
{
    try {
        const QString path = optionsDbPath();
        struct stat st {};
        // Checking the file first tells a missing database, which means no folders, from one that
        // cannot be reached, for example for lack of rights.
        if (::stat(path.toLocal8Bit().constData(), &st) != 0)
            return errno == ENOENT ? FolderState::None : FolderState::Unknown;
        const NseConnection connection = NseConnection::openOptions();
        // The query is declared after the connection so that it is destroyed before it.
        QSqlQuery query(connection.database());
        if (!query.exec(QStringLiteral("SELECT count(*) FROM dir_includes WHERE selected='y'")))
            return FolderState::Unknown;
        if (!query.next())
            return FolderState::None;
        return query.value(0).toLongLong() > 0 ? FolderState::Some : FolderState::None;
    } catch (...) {
        return FolderState::Unknown;
    }
}

ServiceRunState serviceState()
{
    // Any answer besides these two becomes Unknown, so an unclear probe is not reported as a
    // stopped service.
    switch (platform::probeListener(commandPipePath().toStdString())) {
    case platform::ListenerState::Listening:
        return ServiceRunState::Running;
    case platform::ListenerState::Absent:
        return ServiceRunState::Stopped;
    default:
        return ServiceRunState::Unknown;
    }
}

QString serviceStartHint()
{
    // The lower-case service name serves both as the systemd unit and as the init script's file
    // name.
    const QString unit = QString::fromLatin1(MorluxSvc::kServiceName).toLower();
    const std::optional<ServiceRegistration> registration = readServiceRegistration();
    if (!registration)
        return QStringLiteral("It is not installed; as root: MorluxSvc -install, then MorluxSvc -start");
    if (registration->manager == ServiceManagerKind::Systemd)
        return QStringLiteral("Start it with: sudo systemctl start ") + unit;
    // The script lies where the install wrote it, below the machine root.
    return QStringLiteral("Start it with: sudo ") + QString::fromStdString(platform::systemPath("/etc/init.d/")) +
           unit + QStringLiteral(" start");
}
