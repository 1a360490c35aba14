/*
 * Presents one backed-up version of a file to the shell: its name, columns, tip, icon, sort order
 * and contents. The item itself keeps just a file id, a name and a volume id; other details are
 * fetched through versionOf when asked for, so they can be absent and each method has its own
 * answer for that. homePath() gives the version's place on disk, and whether a file is there now
 * decides the ghosted look and the source of the icon. GetStream downloads the version into a
 * temporary copy and reads from that.
 */
#include "restore_browser/CMorluxFileItem.h"

#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "restore_browser/NSEItemId.h"
#include "restore_browser/NseEngine.h"
#include "restore_browser/RestoreRun.h"
#include "restore_browser/TempCopies.h"
#include "restore_browser/ViewOptions.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <sys/stat.h>

using namespace platform;

namespace {

// With load false only the engine's cache is asked, which the size column and size sorting use; an
// empty result then means "not known yet" as well as "no such version".
std::optional<FileVersionRecord> versionOf(const QString& volid, int64_t fileId, bool load)
{
    NseEngine* engine = NseEngine::instance();
    if (!engine)
        return std::nullopt;
    return load ? engine->version(volid, fileId) : engine->cachedVersion(volid, fileId);
}

QString shortLocalTime(const QDateTime& time) { return QLocale::system().toString(time, QLocale::ShortFormat); }

// Days since 1899-12-30 (the shell's date value) of a local calendar time.
DateValue dateValueOf(const QDateTime& local)
{
    // Whole days come before the point and the time of day after it: 1900-01-01 12:00 is 216000000
    // ms after the base, which gives 2.5.
    const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
    return DateValue{static_cast<double>(base.msecsTo(local)) / 86400000.0};
}

// Empty when the attribute block can't be decoded or its write time has no Unix equivalent;
// otherwise the time is local.
std::optional<QDateTime> lastWriteOf(const FileVersionRecord& version)
{
    AttributeBlock block;
    if (!decodeAttributes(version.attrs, block))
        return std::nullopt;
    const std::optional<int64_t> seconds = fileTimeToUnix(block.writeTime);
    if (!seconds)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(*seconds);
}

// A temporary copy read by the shell; the file goes at the next start.
class FileItemStream : public IItemStream {
public:
    // A failed open is not reported here, so the creator has to ask isOpen() before handing the
    // stream out.
    explicit FileItemStream(const QString& path) : file_(path) { file_.open(QIODevice::ReadOnly); }
    bool isOpen() const { return file_.isOpen(); }
    int64_t read(char* data, int64_t length) override { return file_.read(data, length); }
    int permissions() const override
    {
        // The mask drops the file type bits, so 0100644 becomes 0644; -1 means the permissions are
        // unknown.
        struct stat status {};
        return file_.isOpen() && ::fstat(file_.handle(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    }

private:
    QFile file_;
};

// Contents that could not be had, and why.
class FailedItemStream : public IItemStream {
public:
    explicit FailedItemStream(const QString& why) : why_(why) {}
    // Every read fails, and the reader finds the reason in failure().
    int64_t read(char*, int64_t) override { return -1; }
    QString failure() const override { return why_; }

private:
    QString why_;
};

}  // namespace

QString formatSize(int64_t bytes)
{
    if (bytes <= 0)
        return QStringLiteral("0 bytes");
    // KB are rounded up, so that a small file doesn't show as 0 KB: 1025 bytes give (1025 + 1023)
    // / 1024 = 2 KB. MB and GB below are rounded down, so 1500000 bytes give 1 MB.
    if (bytes / 1024 <= 1023)
        return QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
    if (bytes / 1048576 > 1023)
        return QStringLiteral("%1 GB").arg(bytes / 1073741824);
    return QStringLiteral("%1 MB").arg(bytes / 1048576);
}

QString formatSizeKB(int64_t bytes)
{
    // Unlike formatSize, this gives exact bytes below 1024 and stays in KB however large the file
    // is: 1500 bytes give 1500 / 1024 + 1 = 2 KB.
    if (bytes <= 0)
        return QStringLiteral("0 bytes");
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    return QStringLiteral("%1 KB").arg(bytes / 1024 + 1);
}

QString nameWithTime(const QString& name, const QString& time)
{
    const QString tag = QStringLiteral(" [") + time + QLatin1Char(']');
    // The time goes before the last extension: "a.tar.gz" becomes "a.tar [time].gz". A name with
    // no dot, or with its only dot in front like ".profile", gets the time at its end.
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0)
        return name + tag;
    return name.left(dot) + tag + name.mid(dot);
}

CMorluxFileItem::CMorluxFileItem(int64_t fileId, const QString& name, const QString& volid)
    : fileId_(fileId), name_(name), volid_(volid)
{
}

QString CMorluxFileItem::homePath() const
{
    // Without an engine the path is empty, which the callers checking the disk treat as a file
    // that isn't there.
    NseEngine* engine = NseEngine::instance();
    return engine ? engine->versionPath(volid_, fileId_, name_) : QString();
}

void CMorluxFileItem::Serialize(ArchiveWriter& archive) const
{
    // Only what identifies the version is written; sizes and dates are looked up again by whoever
    // uses the id.
    NSEItemId{NSEItemId::FileVersion, name_, fileId_, volid_}.write(archive);
}

QString CMorluxFileItem::GetName() const
{
    // The option is tested first, so plain names don't cost a version lookup.
    if (!readShowVersions())
        return name_;
    const std::optional<FileVersionRecord> version = versionOf(volid_, fileId_, true);
    if (!version || !version->saveTime.isValid())
        return name_;
    return nameWithTime(name_, shortLocalTime(utcToLocal(version->saveTime)));
}

uint32_t CMorluxFileItem::GetAttributes(uint32_t)
{
    const QString path = homePath();
    // The item can be copied either way; it is ghosted when no regular file is at its path now.
    if (!path.isEmpty() && QFileInfo(path).isFile())
        return SFGAO_CANCOPY;
    return SFGAO_CANCOPY | SFGAO_GHOSTED;
}

std::optional<Variant> CMorluxFileItem::GetColumnValue(int column, VarType requested)
{
    const bool text = requested == VT_BSTR;
    // Stays empty for an unknown column, a date that can't be had, or the type column without a
    // site.
    std::optional<Variant> value;
    if (column == 0) {
        value.emplace(std::in_place_type<QString>, name_);
    } else if (column == 1) {
        // Taken from the cache only, so listing a folder doesn't load each version for its size;
        // until it is cached the size is 0.
        const std::optional<FileVersionRecord> version = versionOf(volid_, fileId_, false);
        const int64_t size = version ? version->imgSize : 0;
        if (text)
            value.emplace(std::in_place_type<QString>, formatSize(size));
        else
            value.emplace(std::in_place_type<uint64_t>, static_cast<uint64_t>(size));
    } else if (column == 2) {
        if (IShellSite* host = site())
            value.emplace(std::in_place_type<QString>, host->typeNameOf(homePath()));
    } else if (column == 3 || column == 4) {
        const std::optional<FileVersionRecord> version = versionOf(volid_, fileId_, true);
        // Text and date value are kept apart because column 4 converts the save time to local time
        // for text only; in column 3 both are the last write time.
        std::optional<QDateTime> shown;
        std::optional<QDateTime> dated;
        if (version && column == 3) {
            shown = lastWriteOf(*version);
            dated = shown;
        } else if (version && version->saveTime.isValid()) {
            shown = utcToLocal(version->saveTime);
            // The date value keeps the stored clock time.
            dated = QDateTime(version->saveTime.date(), version->saveTime.time());
        }
        if (shown && text)
            value.emplace(std::in_place_type<QString>, shown->toString(QStringLiteral("MM/dd/yy hh:mm AP")));
        else if (dated && !text)
            value.emplace(std::in_place_type<DateValue>, dateValueOf(*dated));
    }
    return value;
}

QString CMorluxFileItem::GetInfoTip()
{
    const std::optional<FileVersionRecord> version = versionOf(volid_, fileId_, true);
    if (!version)
        return {};
    QString tip = QStringLiteral("Name: %1 \nSize: %2 \nStored Size: %3 \nLast Protected: %4")
                      .arg(name_, formatSizeKB(version->imgSize), formatSizeKB(version->compressedSize),
                           shortLocalTime(utcToLocal(version->saveTime)));
    // The count is added only while names don't carry their version's time.
    if (!readShowVersions())
        tip += QStringLiteral("\nVersions: %1 ").arg(version->versions);
    return tip;
}

std::optional<IconLocation> CMorluxFileItem::GetIconLocation()
{
    IShellSite* host = site();
    if (!host)
        return std::nullopt;
    const QString path = homePath();
    if (!path.isEmpty() && QFileInfo(path).isFile())
        return host->iconOf(path);
    // The type's icon by the name alone (the file is not on disk).
    return host->iconOf(name_);
}

std::optional<Thumbnail> CMorluxFileItem::GetThumbnail(int width, int height)
{
    // A bitmap is the one picture the host scales itself; it shows the file
    // as it is on disk now, not the backed-up version.
    if (!name_.endsWith(QLatin1String(".bmp"), Qt::CaseSensitive))
        return std::nullopt;
    const QString path = homePath();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return std::nullopt;
    return Thumbnail{path, width, height};
}

int CMorluxFileItem::CompareTo(CNSEItem& other, int column)
{
    // Folders sort ahead of files. This test must stay before the cast, which takes any item that
    // isn't a folder to be a CMorluxFileItem.
    if (other.isFolder())
        return 1;
    auto& that = static_cast<CMorluxFileItem&>(other);
    switch (column) {
    case 0:
        return QString::compare(name_, that.name_, Qt::CaseInsensitive);
    case 1: {
        const auto mine = versionOf(volid_, fileId_, false);
        const auto theirs = versionOf(that.volid_, that.fileId_, false);
        const int64_t difference = (mine ? mine->imgSize : 0) - (theirs ? theirs->imgSize : 0);
        // Reduced to a sign because the 64-bit difference may not fit an int: 4294967296 cut to 32
        // bits would be 0 and read as equal.
        return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
    }
    case 2: {
        IShellSite* host = site();
        if (!host)
            return 0;
        return QString::compare(host->typeNameOf(name_), host->typeNameOf(that.name_), Qt::CaseInsensitive);
    }
    case 3:
    case 4: {
        const auto mine = versionOf(volid_, fileId_, true);
        const auto theirs = versionOf(that.volid_, that.fileId_, true);
        // A date missing on either side compares as equal.
        if (!mine || !theirs)
            return 0;
        const std::optional<QDateTime> a = column == 3 ? lastWriteOf(*mine) : std::optional(mine->saveTime);
        const std::optional<QDateTime> b = column == 3 ? lastWriteOf(*theirs) : std::optional(theirs->saveTime);
        if (!a || !b)
            return 0;
        return a->toSecsSinceEpoch() < b->toSecsSinceEpoch() ? -1 : 1;
    }
    default:
        return 0;
    }
}

std::optional<uint32_t> CMorluxFileItem::GetOverlayIcon()
{
    if (name_.endsWith(QLatin1String(".lnk")) || name_.endsWith(QLatin1String(".url")))
        return 0x0FFFFFFEu;
    return std::nullopt;
}

bool CMorluxFileItem::GetFileDescriptor(FileDescriptor& descriptor)
{
    // Cleared first, so after a false return the descriptor holds the file name and no flags.
    descriptor = FileDescriptor{};
    descriptor.fileName = name_;
    const std::optional<FileVersionRecord> version = versionOf(volid_, fileId_, true);
    AttributeBlock block;
    if (!version || !decodeAttributes(version->attrs, block))
        return false;
    // The flags tell the reader which fields below are filled; they are set only once the
    // attribute block has been decoded.
    descriptor.flags = FD_ATTRIBUTES | FD_CREATETIME | FD_ACCESSTIME | FD_WRITESTIME | FD_FILESIZE;
    descriptor.attributes = block.attributes;
    descriptor.creationTime = block.creationTime;
    descriptor.accessTime = block.accessTime;
    descriptor.writeTime = block.writeTime;
    descriptor.size = block.size();
    return true;
}

std::unique_ptr<IItemStream> CMorluxFileItem::GetStream()
{
    // Asked before any path is made or data downloaded, so a cancelled transfer stops here for
    // each remaining file.
    if (isTransferBlocked()) {
        ServiceLog::instance().write(QStringLiteral("Canceled on user request, GetStream returns NULL"));
        return nullptr;
    }
    const QString path = temporaryCopyPath(name_);
    if (path.isEmpty())
        return nullptr;
    // Starts as None to tell two outcomes apart: a download that fails without a reason gives
    // null, and one with a reason gives a stream whose reads fail and which carries the text.
    RestoreFailure failure = RestoreFailure::None;
    if (!downloadVersion(*this, path, &failure))
        return failure == RestoreFailure::None ? nullptr : std::make_unique<FailedItemStream>(restoreFailureText(failure));
    auto stream = std::make_unique<FileItemStream>(path);
    // Registered before the open check, so the copy is also removed when it couldn't be opened.
    deleteAtNextStart(path);
    if (!stream->isOpen())
        return nullptr;
    return stream;
}
