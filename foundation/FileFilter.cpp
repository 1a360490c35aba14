/*
 * Judges file names by fixed patterns and by two suffix sets, one of excluded types and one of
 * dynamic types. A reload reads both sets from the options database into local copies and
 * exchanges them under the mutex, so the lookups never see a half-read set. Both sets are empty
 * until the first successful reload. Lookups lower-case the name but the rows are stored as read,
 * so a row containing capital letters matches nothing.
 */
#include "foundation/FileFilter.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <optional>

namespace {

// Always excluded, whatever the options database holds.
const QString kAlwaysExcluded[] = {QStringLiteral(".dess"), QStringLiteral(".db3-journal")};

// The lower-case form of the system's own database file suffix.
const QString kOwnDatabaseSuffix = QStringLiteral(".tarvik.db3");

// An empty list means that the query ran and selected nothing; nullopt means that it could not
// start or broke off between rows. Callers depend on that difference to keep their old sets on
// failure.
std::optional<QStringList> selectedSuffixes(QSqlDatabase& database, const QString& statement)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(statement))
        return std::nullopt;
    QStringList suffixes;
    while (query.next())
        suffixes.append(query.value(0).toString());
    // next() returns false both at the end of the rows and on an error, so only lastError tells a
    // complete list from a cut one. It is read before finish(), which resets it.
    const bool failed = query.lastError().type() != QSqlError::NoError;
    query.finish();
    if (failed)
        return std::nullopt;
    return suffixes;
}

// Expects a name already in lower case, since every comparison here is case-sensitive against
// lower-case text. The own database suffix is searched anywhere in the name, so "x.tarvik.db3-wal"
// is refused as well as "x.tarvik.db3". The last test needs both parts: "iconcache_32.db" is
// refused, while "orders.db" passes on to the configurable set.
bool isFixedExclusion(const QString& n)
{
    return n.contains(QLatin1String("ntuser")) || n == QLatin1String("thumbs.db")
        || n.endsWith(QLatin1String("sqlite-journal")) || n.endsWith(QLatin1String(".tarvik-tmp"))
        || n == QLatin1String("tarvik.stats") || n.contains(kOwnDatabaseSuffix)
        || (fileSuffix(n) == QLatin1String(".db") && n.contains(QLatin1String("cache")));
}

}  // namespace

// The list is built once, on the first call, and the returned reference stays valid until the
// process ends.
const QList<FileType>& defaultExcludedTypes()
{
    static const QList<FileType> types = {
        {QStringLiteral(".exe"), QStringLiteral("Windows Executable")},
        {QStringLiteral(".com"), QStringLiteral("Windows Executable")},
        {QStringLiteral(".log"), QStringLiteral("Log file")},
        {QStringLiteral(".dll"), QStringLiteral("Windows Dynamic Link Library")},
        {QStringLiteral(".a"), QStringLiteral("Static Link Library")},
        {QStringLiteral(".lib"), QStringLiteral("Library file")},
        {QStringLiteral(".obj"), QStringLiteral("Object file")},
        {QStringLiteral(".o"), QStringLiteral("Object file")},
        {QStringLiteral(".pf"), QStringLiteral("Windows Prefetch File")},
        {QStringLiteral(".sys"), QStringLiteral("Windows System File")},
        {QStringLiteral(".class"), QStringLiteral("Java Binary File")},
        {QStringLiteral(".jar"), QStringLiteral("Java Library")},
        {QStringLiteral(".war"), QStringLiteral("Java Web Binary File")},
        {QStringLiteral(".tmp"), QStringLiteral("Temperary File")},
        {QStringLiteral(".iso"), QStringLiteral("iso image File")},
        {QStringLiteral(".cab"), QStringLiteral("Cabinet File ")},
        {QStringLiteral(".msi"), QStringLiteral("Windows Installation File")},
        {QStringLiteral(".ini"), QStringLiteral("Windows Setting File")},
        {QStringLiteral(".inf"), QStringLiteral("Windows Setting File")},
        {QStringLiteral(".pnf"), QStringLiteral("Windows Setting File")},
        {QStringLiteral(".pdb"), QStringLiteral("Debug File")},
        {QStringLiteral(".dat"), QStringLiteral("Windows Explorer Database File")},
        {QStringLiteral(".drv"), QStringLiteral("Device Driver File")},
        {QStringLiteral(".svn-base"), QStringLiteral("SVN Base File")},
        {QStringLiteral(".cache"), QStringLiteral("Cache File")},
        {QStringLiteral(".mdbackup"), QStringLiteral("Mdbackup File")},
        {QStringLiteral(".idx"), QStringLiteral("Index File")},
        {QStringLiteral(".sig"), QStringLiteral("Digital Signature File")},
        {QStringLiteral(".ncb"), QStringLiteral("VC++ Intellisense File")},
        {QStringLiteral(".cf1"), QStringLiteral("Google Desktop Index")},
        {QStringLiteral(".ht1"), QStringLiteral("Google Desktop Index")},
        {QStringLiteral(".prf"), QStringLiteral("Microsoft Outlook Setting File")},
        {QStringLiteral(".crash"), QStringLiteral("Crash Report File")},
        {QStringLiteral(".err"), QStringLiteral("Error Report File")},
        {QStringLiteral(".ipsw"), QStringLiteral("IPhone Firmware Update")},
        {QStringLiteral(".vmdk"), QStringLiteral("VMWare Virtual Disk Image")},
        {QStringLiteral(".pch"), QStringLiteral("Precompiled header file")},
        {QStringLiteral(".ilk"), QStringLiteral("Incremental linker file")},
    };
    return types;
}

// ".prf" and ".vmdk" stand in both built-in tables. The two sets are looked up independently, so
// being dynamic does not lift an exclusion.
const QList<FileType>& defaultDynamicTypes()
{
    static const QList<FileType> types = {
        {QStringLiteral(".pst"), QStringLiteral("Outlook data file")},
        {QStringLiteral(".dbx"), QStringLiteral("Outlook express data file")},
        {QStringLiteral(".nsf"), QStringLiteral("nsf file")},
        {QStringLiteral(".db3"), QStringLiteral("Sqlite db file")},
        {QStringLiteral(".db"), QStringLiteral("Database file")},
        {QStringLiteral(".prf"), QStringLiteral("prf file")},
        {QStringLiteral(".srs"), QStringLiteral("srs file")},
        {QStringLiteral(".vmdk"), QStringLiteral("VMWARE virtual disk file")},
        {QStringLiteral(".ldf"), QStringLiteral("ldf file")},
        {QStringLiteral(".mdf"), QStringLiteral("mdf file")},
        {QStringLiteral(".qbw"), QStringLiteral("Quick Books data file")},
        {QStringLiteral(".ost"), QStringLiteral("Office data file")},
    };
    return types;
}

// "a.tar.gz" gives ".gz", ".bashrc" gives the whole name and "name." gives just the dot. Folders
// are not split off, so a dot in a folder name counts when the last name has none.
QString fileSuffix(const QString& text)
{
    const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : text.mid(dot);
}

FileFilter& FileFilter::instance()
{
    static FileFilter filter;
    return filter;
}

bool FileFilter::accept(const QString& name)
{
    const QString n = name.toLower();
    // The fixed names need no shared state, so they are tested before the lock is taken.
    if (isFixedExclusion(n))
        return false;
    const QString suffix = fileSuffix(n);
    std::lock_guard<std::mutex> guard(mutex_);
    return excluded_.find(suffix) == excluded_.end();
}

// True also for a text without a suffix, unless the set holds an empty entry.
bool FileFilter::isNotDynamicFile(const QString& text)
{
    const QString suffix = fileSuffix(text.toLower());
    std::lock_guard<std::mutex> guard(mutex_);
    return !dynamic_.contains(suffix);
}

bool FileFilter::reload(QSqlDatabase& database)
{
    const std::optional<QStringList> excludedRows =
        selectedSuffixes(database, QStringLiteral("SELECT suffix FROM file_excludes WHERE selected='y'"));
    const std::optional<QStringList> dynamicRows =
        selectedSuffixes(database, QStringLiteral("SELECT suffix FROM dynamic_file WHERE selected='y'"));
    // Both queries must succeed before either set is touched, so the two sets come from the same
    // reload.
    if (!excludedRows || !dynamicRows)
        return false;

    std::set<QString> excluded(excludedRows->begin(), excludedRows->end());
    for (const QString& suffix : kAlwaysExcluded)
        excluded.insert(suffix);
    QSet<QString> dynamic(dynamicRows->begin(), dynamicRows->end());

    // The lock covers only the swaps, so lookups do not wait for the database. The guard is
    // declared after the local sets and thus released before they are destroyed, which frees the
    // old contents outside the lock.
    std::lock_guard<std::mutex> guard(mutex_);
    excluded_.swap(excluded);
    dynamic_.swap(dynamic);
    return true;
}

// Returns a copy completed while the lock is held, so the caller may walk it during a later
// reload.
std::set<QString> FileFilter::excludedTypes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return excluded_;
}

QSet<QString> FileFilter::dynamicTypes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return dynamic_;
}
