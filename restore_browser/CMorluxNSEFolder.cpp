/*
 * Presents one catalog folder to the shell: its columns, icon, tip, menu, verbs and children. An
 * object holds little more than an id, a name and a volid; paths, times and listings are fetched
 * from NseEngine on demand, and a missing engine is treated as missing data or missing
 * administrator rights. The identity that Serialize writes is what ItemFromIdentity rebuilds an
 * object from. Menu choices come back to ExecuteVerb as text, and those that change a view option
 * store it and then call refreshView, so that the folder is listed again.
 */
#include "restore_browser/CMorluxNSEFolder.h"

#include "foundation/ServiceLog.h"
#include "foundation/SiblingPrograms.h"
#include "platform/ModulePath.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMessageBoxDialog.h"
#include "restore_browser/NSEItemId.h"
#include "restore_browser/NseDatabase.h"
#include "restore_browser/NseEngine.h"
#include "restore_browser/NseStrings.h"
#include "restore_browser/RestoreRun.h"
#include "restore_browser/TempCopies.h"
#include "restore_browser/ViewOptions.h"
#include "foundation/MorluxException.h"
#include "foundation/state/EngineState.h"

#include <QFileInfo>
#include <QLocale>
#include <QThread>

using namespace platform;

namespace {

// The shell's summary-information property set.
constexpr Guid kStorageFormatId{0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}};

}  // namespace

CMorluxNSEFolder::CMorluxNSEFolder(int64_t id, const QString& name, const QString& volid)
    : id_(id), name_(name), volid_(volid)
{
}

// "Label (/mount/point)": no directory name holds a '/'.
bool CMorluxNSEFolder::isVolumeFolder() const
{
    // The minimum of four is the length of " (/" plus the closing bracket. "Data (/mnt/data)"
    // passes, while "Report (1)" fails because no slash follows its opening bracket.
    return name_.size() >= 4 && name_.endsWith(QLatin1Char(')')) && name_.contains(QLatin1String(" (/"));
}

void CMorluxNSEFolder::Serialize(ArchiveWriter& archive) const
{
    // ItemFromIdentity reads this back, and the Folder kind is what makes it build a folder and
    // not a file item. The name comes before the id here, unlike in the constructor.
    NSEItemId{NSEItemId::Folder, name_, id_, volid_}.write(archive);
}

QString CMorluxNSEFolder::GetDisplayName(uint32_t) const { return GetName(); }

QString CMorluxNSEFolder::homePath() const
{
    if (isRoot())
        return QStringLiteral("/");
    // Without an engine the path is empty, which GetAttributes then shows as a ghosted folder.
    NseEngine* engine = NseEngine::instance();
    return engine ? engine->folderPath(volid_, id_) : QString();
}

uint32_t CMorluxNSEFolder::GetAttributes(uint32_t requested)
{
    // These flags are reported whether or not they were asked for; only SFGAO_HASSUBFOLDER below
    // depends on the request.
    uint32_t attributes = SFGAO_FOLDER | SFGAO_BROWSABLE | SFGAO_ISSLOW | SFGAO_CANLINK;
    // The root has id 0 and so is not offered for copying.
    if (id_ > 0)
        attributes |= SFGAO_CANCOPY;
    // Answered without a catalog lookup, so a folder with no subfolders claims to have them too.
    if (requested & SFGAO_HASSUBFOLDER)
        attributes |= SFGAO_HASSUBFOLDER;
    // A folder that is gone from the disk, or whose path is unknown, stays in the listing but is
    // ghosted.
    const QString path = homePath();
    if (path.isEmpty() || !QFileInfo(path).isDir())
        attributes |= SFGAO_GHOSTED;
    return attributes;
}

std::optional<ColumnInfo> CMorluxNSEFolder::GetColumnInfo(int index)
{
    struct Column {
        const char* title;
        uint32_t propertyId;
        int width;
        ColumnGrouping grouping;
    };
    // The position of a row is the column number that GetColumnValue, CompareTo and the column
    // lists in the headers use, so reordering the rows means changing those as well.
    static constexpr Column kColumns[] = {
        {"Name", 10, 35, ColumnGrouping::ByValue},
        {"Size", 12, 10, ColumnGrouping::ByValue},
        {"Type", 4, 10, ColumnGrouping::ByCategorizer},
        {"Date Modified", 14, 20, ColumnGrouping::ByValue},
        {"Last Protected", 16, 20, ColumnGrouping::ByValue},
    };
    if (index < 0 || index >= static_cast<int>(std::size(kColumns)))
        return std::nullopt;
    const Column& column = kColumns[index];
    return ColumnInfo{QString::fromLatin1(column.title), PropertyKey{kStorageFormatId, column.propertyId}, column.width,
                      column.grouping, true};
}

namespace {

std::optional<AttributeBlock> entryBlock(const QString& volid, int64_t id)
{
    NseEngine* engine = NseEngine::instance();
    AttributeBlock block;
    // Callers cannot tell a missing engine from a failed lookup; both give no block.
    if (!engine || !engine->dentries().attributeBlock(volid, id, block))
        return std::nullopt;
    return block;
}

std::optional<QDateTime> entryLastWrite(const QString& volid, int64_t id)
{
    const std::optional<AttributeBlock> block = entryBlock(volid, id);
    if (!block)
        return std::nullopt;
    // A stored time that cannot be converted ends up the same as a missing entry, so callers have
    // one case to handle.
    const std::optional<int64_t> seconds = fileTimeToUnix(block->writeTime);
    if (!seconds)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(*seconds);
}

QString moduleIconFile()
{
    // The address of an object inside this module is used to find the module's own file, which
    // need not be the program that loaded it.
    static const int anchor = 0;
    return QString::fromStdString(platform::modulePathOf(&anchor));
}

bool isAdministrator()
{
    // With no engine the user counts as not being an administrator.
    NseEngine* engine = NseEngine::instance();
    return engine && engine->administrator();
}

}  // namespace

std::optional<Variant> CMorluxNSEFolder::GetColumnValue(int column, VarType requested)
{
    std::optional<Variant> value;
    if (column == 0) {
        value.emplace(std::in_place_type<QString>, name_);
    } else if (column == 2) {
        // The type name comes from the host, so without a site this column has no value.
        if (IShellSite* host = site())
            value.emplace(std::in_place_type<QString>, host->typeNameOf(homePath()));
    } else if (column == 3) {
        const std::optional<QDateTime> written = entryLastWrite(volid_, id_);
        // Text is made only when VT_BSTR is asked for; every other requested type gets the numeric
        // date below.
        if (written && requested == VT_BSTR) {
            value.emplace(std::in_place_type<QString>, written->toString(QStringLiteral("MM/dd/yy hh:mm AP")));
        } else if (written) {
            // The numeric form counts days from 30 December 1899, with the time of day as a
            // fraction. For 1 January 1900 at 06:00 that is 194400000 ms / 86400000 = 2.25.
            const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
            value.emplace(std::in_place_type<DateValue>,
                          DateValue{static_cast<double>(base.msecsTo(*written)) / 86400000.0});
        }
    }
    // Columns 1 and 4, Size and Last Protected, have no branch above, so a folder returns no value
    // for them.
    return value;
}

QString CMorluxNSEFolder::GetInfoTip()
{
    // Looks at the folder on disk as it is now, whereas the date column uses the time kept in the
    // catalog. If the folder is gone, the date in the tip is blank.
    const QFileInfo info(homePath());
    const QString modified =
        info.exists() ? QLocale::system().toString(info.lastModified(), QLocale::ShortFormat) : QString();
    // Both values go through a single arg call, so a folder name that happens to contain "%2" is
    // not filled in itself.
    return QStringLiteral("Name: %1 \nLast Modified: %2\n").arg(name_, modified);
}

std::optional<IconLocation> CMorluxNSEFolder::GetIconLocation()
{
    // Volumes show the icon of the filesystem root, every other folder the
    // module's own folder icon.
    if (isVolumeFolder()) {
        IShellSite* host = site();
        return host ? std::optional<IconLocation>(host->iconOf(QStringLiteral("/"))) : std::nullopt;
    }
    return IconLocation{IconLocation::Kind::File, moduleIconFile(), 1001};
}

int CMorluxNSEFolder::CompareTo(CNSEItem& other, int column)
{
    // Puts folders ahead of files in every column. The check must also stay before the cast below,
    // which is only valid for a folder.
    if (!other.isFolder())
        return -1;
    auto& that = static_cast<CMorluxNSEFolder&>(other);
    if (column == 0)
        return QString::compare(name_, that.name_, Qt::CaseSensitive);
    if (column == 3) {
        const std::optional<QDateTime> a = entryLastWrite(volid_, id_);
        const std::optional<QDateTime> b = entryLastWrite(that.volid_, that.id_);
        // If either time is unknown the two folders count as equal.
        if (!a || !b)
            return 0;
        return *a < *b ? -1 : 1;
    }
    return 0;
}

bool CMorluxNSEFolder::GetFileDescriptor(FileDescriptor& descriptor)
{
    // Clears whatever the caller passed in. When the catalog has no block, the caller gets false
    // and a descriptor holding just the name.
    descriptor = FileDescriptor{};
    descriptor.fileName = name_;
    const std::optional<AttributeBlock> block = entryBlock(volid_, id_);
    if (!block)
        return false;
    // The flags say which of the fields below are filled, so a field added here needs its flag
    // too.
    descriptor.flags = FD_ATTRIBUTES | FD_CREATETIME | FD_ACCESSTIME | FD_WRITESTIME;
    descriptor.attributes = block->attributes;
    descriptor.creationTime = block->creationTime;
    descriptor.accessTime = block->accessTime;
    descriptor.writeTime = block->writeTime;
    return true;
}

void CMorluxNSEFolder::PrepareDataObject(DataObject& data, const Selection& selection)
{
    if (selection.empty())
        return;
    // DurableBatch reads this same flag as a cancellation, so one left set by an earlier operation
    // must not carry over into the new copy.
    engineState().pause = false;
    data.addFormat(QString::fromLatin1(kFileGroupDescriptorFormat));
    data.addFormat(QString::fromLatin1(kFileContentsFormat));
    data.setPreferredDropEffect(DROPEFFECT_COPY);
}

bool CMorluxNSEFolder::EnumObjects(EnumRequest& request)
{
    try {
        NseEngine* engine = NseEngine::instance();
        // This is the one case that returns false. Later failures return true with whatever items
        // are left, which may be none.
        if (!engine || !engine->administrator()) {
            showMessage(site(), nseString(IDS_ADMIN_REQUIRED), QString(), MB_ICONERROR);
            return false;
        }
        // A false result is tried again, up to five times with 100 ms after each, so a folder that
        // keeps failing costs at least half a second. An exception ends the loop at once.
        for (int attempt = 0; attempt < 5; ++attempt) {
            try {
                if (engine->enumerateFolder(volid_, id_, request.flags, request.items, false))
                    break;
            } catch (const MorluxException& e) {
                // Not an empty folder: a catalog this user cannot read.
                if (e.code == NseConnection::kUnreadableCode)
                    showMessage(site(), e.message(), QString(), MB_ICONERROR);
                break;
            }
            // Drops what the failed attempt may have added, since the next one would otherwise
            // list those entries twice.
            request.items.clear();
            QThread::msleep(100);
        }
    } catch (...) {
        request.items.clear();
    }
    return true;
}

void CMorluxNSEFolder::BuildItemMenu(Menu& menu, const Selection& selection)
{
    const bool admin = isAdministrator();
    // Only the first selected item decides whether Open is available; the rest of the selection is
    // not looked at.
    const bool firstIsFile = !selection.empty() && !selection.front()->isFolder();
    // The verb texts in this menu are compared literally in ExecuteVerb, so a renamed entry has to
    // be changed in both places.
    menu.addItem(QStringLiteral("Open"), QStringLiteral("Open"), QStringLiteral("Open the selected item"),
                 firstIsFile && admin);
    menu.addSeparator();
    menu.addItem(QStringLiteral("Copy"), QStringLiteral("Copy"), QStringLiteral("Copy the selected items to clipboard"),
                 admin && !selection.empty());
    // Restore is the one entry that does not depend on administrator rights; ExecuteVerb passes it
    // on without that check as well.
    menu.addItem(QStringLiteral("Restore"), QStringLiteral("Restore"),
                 QStringLiteral("Restore the selected files or folders"), !selection.empty());
    menu.addSeparator();
    // The entry names the change it would make, so the stored option picks the wording: versions
    // now shown means "Hide" is offered.
    if (readShowVersions())
        menu.addItem(QStringLiteral("Hide File Versions"), QStringLiteral("Hide File Versions"),
                     QStringLiteral("Only display the most recent version of the protected files"), admin);
    else
        menu.addItem(QStringLiteral("Show File Versions"), QStringLiteral("Show File Versions"),
                     QStringLiteral("Display all versions of the protected files"), admin);
    if (readShowHidden())
        menu.addItem(QStringLiteral("Hide Hidden Folders"), QStringLiteral("Hide Hidden Folders"),
                     QStringLiteral("Hide the hidden folders under protection."), admin);
    else
        menu.addItem(QStringLiteral("Show Hidden Folders"), QStringLiteral("Show Hidden Folders"),
                     QStringLiteral("Display protected hidden files and folders"), admin);
    menu.addSeparator();
    menu.addItem(QStringLiteral("Tarvik Folders and Options"), QStringLiteral("Tarvik Folders and Options"),
                 QStringLiteral("Setup the user options"), admin);
    menu.addItem(QStringLiteral("Tarvik Settings"), QStringLiteral("Tarvik Settings"),
                 QStringLiteral("Your Tarvik account setiings"), admin);
}

bool CMorluxNSEFolder::Open(const Selection& selection)
{
    try {
        // Without administrator rights a file is refused here, while a folder still goes on to
        // openVersion.
        if (!selection.empty() && !isAdministrator() && !selection.front()->isFolder())
            return false;
        QString path;
        if (!openVersion(*this, selection, path))
            return false;
        QString why;
        if (launchProgramFile(path, &why))
            return true;
        showMessage(site(), why, QString(), MB_ICONERROR);
        return false;
    } catch (...) {
        return false;
    }
}

bool CMorluxNSEFolder::ExecuteVerb(const QString& verb, const Selection& selection)
{
    try {
        const bool admin = isAdministrator();
        if (verb == QLatin1String("Show File Versions") || verb == QLatin1String("Hide File Versions")) {
            if (!admin)
                return false;
            // The first word of the verb is the new value: "Show File Versions" stores true and
            // "Hide File Versions" stores false.
            writeShowVersions(verb.startsWith(QLatin1String("Show")));
            // Must follow the write, because the view is rebuilt from the stored option.
            refreshView();
            return true;
        }
        if (verb == QLatin1String("Show Hidden Folders") || verb == QLatin1String("Hide Hidden Folders")) {
            if (!admin)
                return false;
            writeShowHidden(verb.startsWith(QLatin1String("Show")));
            refreshView();
            return true;
        }
        if (verb == QLatin1String("Open"))
            return Open(selection);
        if (verb == QLatin1String("Copy"))
            return admin && copyToClipboard(selection);
        if (verb == QLatin1String("Restore"))
            return restoreSelection(*this, selection);
        if (verb == QLatin1String("Tarvik Settings") || verb == QLatin1String("Tarvik Folders and Options")) {
            if (!admin)
                return false;
            const char* program = verb == QLatin1String("Tarvik Settings") ? "MorluxSetup" : "MorluxOptions";
            QString why;
            if (siblings::start(QString::fromLatin1(program), {}, &why))
                return true;
            // The log keeps the plain reason, while the user sees the text that launchFailureText
            // makes from it.
            ServiceLog::instance().write(QStringLiteral("Launch failed: ") + why);
            showMessage(site(), siblings::launchFailureText(verb, why), QString(), MB_ICONERROR);
            return false;
        }
        return verb == QLatin1String("Tarvik Status") || verb == QLatin1String("About Tarvik");
    } catch (...) {
        return false;
    }
}

void CMorluxNSEFolder::refreshView()
{
    // While the host handles the notices below, IsValid() answers false for every folder but the
    // root, which marks this object as stale. It is set back once the host has been told.
    valid_ = false;
    if (IShellSite* host = site()) {
        host->notifyChange(SHCNE_UPDATEDIR, absoluteIdList());
        host->notifyChange(SHCNE_UPDATEITEM, absoluteIdList());
        host->refreshView(*this);
    }
    valid_ = true;
}

Ref<CNSEItem> CMorluxNSEFolder::ItemFromIdentity(ArchiveReader& archive)
{
    const std::optional<NSEItemId> identity = NSEItemId::read(archive);
    // An identity that cannot be read gives a null reference, not an exception from here.
    if (!identity)
        return {};
    // Any kind other than Folder becomes a file item, so a new kind needs its own branch before
    // the last return.
    if (identity->kind == NSEItemId::Folder)
        return makeRef<CMorluxNSEFolder>(identity->id, identity->name, identity->volid);
    return makeRef<CMorluxFileItem>(identity->id, identity->name, identity->volid);
}

void CMorluxNSEFolder::DescribeRegistration(std::vector<RegistrationRecord>& records)
{
    RegistrationRecord record;
    record.attributes = kRootRegistrationAttributes;
    record.name = QString::fromLatin1(kRootFolderName);
    record.infoTip = QString::fromLatin1(kRootFolderName);
    // The root's icon comes from the service program's file, not from this module as the icons of
    // ordinary folders do.
    record.iconFile = siblings::program(QStringLiteral("MorluxSvc")).path;
    record.iconIndex = 0;
    record.location = NamespaceLocation::MyComputer;
    record.perUser = false;
    records.push_back(record);
}
