/*
 * Lists, shows and changes the program's settings from command words. One table drives it: an
 * entry's kind decides how a typed value is checked, in what form it is stored and whether it may
 * be shown. A change runs in a fixed order: the text is checked and converted, clean-up mode is
 * confirmed, the value is written, and follow-up work then brings dependent settings and the
 * administrators' access in line. Secrets come from an input line instead of the arguments. Exit
 * codes are 0 for done, 1 for a failed or declined action and 2 for a request that was wrong as
 * given.
 */
#include "service/SettingsCommand.h"

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "foundation/DataFolder.h"
#include "foundation/Registry.h"
#include "foundation/MorluxException.h"
#include "foundation/AdministratorsData.h"
#include "foundation/Settings.h"
#include "platform/SmbClient.h"
#include "platform/TerminalInput.h"
#include "platform/UnixGroups.h"
#include "storage/S3Config.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// A new kind needs a case in valueFor, and a place in isSecret too when its value must not be
// shown.
enum class Kind {
    Number,    // a DWORD, checked against a range
    Text,      // plain text
    Group,     // the name of an existing group
    StoreType, // S3 or NAS, in any case
    S3Host,    // an endpoint the S3 store can use; empty: the default
    NasHost,   // a share location or an absolute path
    CaFile,    // an existing certificate file; empty: the system's
    LocalFlag, // NAS_LOCAL_FOLDER: 0, or 1 for a NAS_HOST that can be a local folder
    Password,  // a store password: protected with the machine key
    StoreId,   // 32 lower-case hex digits
    Secret,    // printable ASCII, kept in the secrets key
    Time,      // a QWORD of seconds; shown only
};

// min and max count only for Number and LocalFlag; help appears only in the usage text.
struct Setting {
    const char* name;
    Kind kind;
    const char* key;
    int64_t min = 0;
    int64_t max = 0;
    const char* help = "";
};

constexpr const char* kSettings = settings::kSettingsKey;

// list and usage print the entries in this order. A number's range must stay within 0 to
// 2147483647: valueFor stores it in 32 bits and storedText shows it as signed.
const Setting kTable[] = {
    {"StoreType", Kind::StoreType, kSettings, 0, 0, "S3 or NAS"},
    {"NAS_HOST", Kind::NasHost, kSettings, 0, 0, "the share (smb://server/share/folder) or folder of the NAS store"},
    {"NAS_USER", Kind::Text, kSettings},
    {"NAS_PASS", Kind::Password, kSettings},
    {"NAS_LOCAL_FOLDER", Kind::LocalFlag, kSettings, 0, 1, "1: NAS_HOST is a folder on a local disk, not a share"},
    {"S3_HOST", Kind::S3Host, kSettings, 0, 0, "the S3 endpoint: host, host:port or http(s)://host:port"},
    {"S3_USER", Kind::Text, kSettings},
    {"S3_PASS", Kind::Password, kSettings},
    {"S3_CA_FILE", Kind::CaFile, kSettings, 0, 0, "certificates (PEM) the S3 endpoint is verified with (empty: the system's)"},
    {"ADMIN_GROUP", Kind::Group, kSettings, 0, 0, "the group whose members are administrators"},
    {"MAX_VERSIONS", Kind::Number, kSettings, 0, 1000000, "versions kept of a file (0: clean-up mode, every backed-up file is removed from the store)"},
    {"VSS_INTERVAL", Kind::Number, kSettings, 1, 8760, "hours between snapshots"},
    {"RETENTION_DAYS", Kind::Number, kSettings, 0, 1000000, "days a deleted file's versions are kept (0: kept for ever)"},
    {"PAUSE", Kind::Number, kSettings, 0, 1, "1: paused"},
    {"SLOW_MODE", Kind::Number, kSettings, 0, 1, "1: slow mode"},
    {"LAST_RETEN_CLEAN", Kind::Time, kSettings},
    {"LAST_DB_BACKUP", Kind::Time, kSettings},
    {"STORE_ID", Kind::StoreId, settings::kStoreIdKey},
    {"DATA_PASS_PHRASE", Kind::Secret, settings::kSecretsKey, 0, 0, "needed with the store id to read the store"},
};

// The search ignores case, so max_versions finds MAX_VERSIONS; callers go on with the table's
// spelling, not the typed one.
const Setting* findSetting(const QString& name)
{
    for (const Setting& setting : kTable) {
        if (name.compare(QLatin1String(setting.name), Qt::CaseInsensitive) == 0)
            return &setting;
    }
    return nullptr;
}

bool isSecret(const Setting& setting) { return setting.kind == Kind::Password || setting.kind == Kind::Secret; }

constexpr size_t kMaxSecretBytes = 4096;

// The stored value as text; nothing when it is not set or cannot be read
// (a password that does not unprotect: *problem says why).
std::optional<QString> storedText(const Setting& setting, int* error, QString* problem)
{
    RegistryKey key;
    *error = key.open(QString::fromLatin1(setting.key), KeyRead);
    if (*error != 0)
        return std::nullopt;
    RegistryValue value;
    *error = key.readValue(QString::fromLatin1(setting.name), value);
    if (*error != 0)
        return std::nullopt;
    // Shown as a signed number: a stored 4294967295 comes out as -1.
    if (value.isDword())
        return QString::number(static_cast<int32_t>(value.dword()));
    if (value.isQword())
        return QString::number(value.qword());
    if (setting.kind != Kind::Password)
        return value.text();
    // decodePassword throws when the stored form does not unprotect. Its code and message go to
    // the caller, so that list can show the reason and go on to the next setting.
    try {
        return decodePassword(value.text());
    } catch (const MorluxException& e) {
        *error = e.code;
        *problem = e.message();
        return std::nullopt;
    }
}

QString storedSettingText(const char* name)
{
    RegistryKey key;
    if (key.open(QString::fromLatin1(kSettings), KeyRead) != 0)
        return QString();
    const RegistryValue value = key.readValue(QString::fromLatin1(name));
    // A missing value, a number and a key that does not open all look like an empty text to the
    // caller.
    return value.isText() ? value.text() : QString();
}

bool isShareLocation(const QString& text) { return platform::isSmbLocationText(text.toStdString()); }

// A NAS_HOST the NAS store takes: what the store refuses at its first
// connect is refused here already.
bool checkNasHost(const QString& text, QString* problem)
{
    static const QRegularExpression printableAscii(QStringLiteral("^[ -~]{1,255}$"));
    // The $ of the pattern also matches before a final line feed; comparing with the trimmed text
    // turns that away along with outer blanks.
    if (!printableAscii.match(text).hasMatch() || text.trimmed() != text) {
        *problem = QStringLiteral("printable ASCII of at most 255 characters, without white space at either end");
        return false;
    }
    // A text that looks like a share but does not parse is refused with the parser's reason and is
    // not tried as a folder path.
    if (isShareLocation(text)) {
        std::string error;
        if (platform::parseSmbLocation(text.toStdString(), &error))
            return true;
        *problem = QStringLiteral("a share location smb://server[:port]/share/folder or \\\\server\\share\\folder; ") +
                   QString::fromStdString(error);
        return false;
    }
    if (!QDir::isAbsolutePath(text)) {
        *problem = QStringLiteral("a share location (smb://server/share/folder) or an absolute path, not a relative one");
        return false;
    }
    return true;
}

// Checks the text and makes the value to store; an empty result with the
// reason in *problem when the text does not fit the setting.
std::optional<RegistryValue> valueFor(const Setting& setting, const QString& text, QString* problem)
{
    // Each reason put in *problem is worded to follow "NAME takes", the way set prints it.
    switch (setting.kind) {
    case Kind::LocalFlag:
        if (text == QLatin1String("1")) {
            // The flag is checked against the NAS_HOST stored at this moment. An empty host is let
            // through, so the flag can be set before the host; a share set later turns it off
            // again in afterSet.
            const QString host = storedSettingText("NAS_HOST");
            if (isShareLocation(host) || (!host.isEmpty() && !QDir::isAbsolutePath(host))) {
                *problem = QStringLiteral("0 while NAS_HOST is a share location or a relative path, which is never a "
                                          "local folder");
                return std::nullopt;
            }
        }
        // The range check is still needed: the table allows 0 to 1, so 2 is refused there.
        [[fallthrough]];
    case Kind::Number: {
        bool ok = false;
        const qlonglong number = text.toLongLong(&ok);
        // Compared in 64 bits before the cast: 4294967296 is over the maximum and refused, where a
        // cut to 32 bits would make it 0, which for MAX_VERSIONS means clean-up mode.
        if (!ok || number < setting.min || number > setting.max) {
            *problem = QStringLiteral("a whole number from %1 to %2").arg(setting.min).arg(setting.max);
            return std::nullopt;
        }
        return RegistryValue::fromDword(static_cast<uint32_t>(number));
    }
    case Kind::Group:
        if (!platform::groupIdOf(text.toStdString())) {
            *problem = QStringLiteral("the name of a group of this machine");
            return std::nullopt;
        }
        return RegistryValue::fromText(text);
    case Kind::StoreType: {
        // Stored as the readers compare it, whatever case it was typed in.
        const QString type = text.toUpper();
        if (type != QLatin1String("S3") && type != QLatin1String("NAS")) {
            *problem = QStringLiteral("S3 or NAS");
            return std::nullopt;
        }
        return RegistryValue::fromText(type);
    }
    case Kind::S3Host:
        // Blank text skips the check and is stored as empty, which stands for the default
        // endpoint.
        if (!text.trimmed().isEmpty() && !isValidS3HostSetting(text)) {
            *problem = QStringLiteral("an endpoint: host, host:port, http://host:port or https://host:port, with no path, "
                                      "user or white space (empty: ") +
                       QLatin1String(settings::kDefaultS3Host) + ")";
            return std::nullopt;
        }
        return RegistryValue::fromText(text.trimmed());
    case Kind::NasHost:
        if (!checkNasHost(text, problem))
            return std::nullopt;
        return RegistryValue::fromText(text);
    case Kind::CaFile: {
        const QString path = text.trimmed();
        // A relative path would depend on the folder the reading process runs in, so even one that
        // finds a file here is refused.
        if (!path.isEmpty() && (!QDir::isAbsolutePath(path) || !QFileInfo(path).isFile())) {
            *problem = QStringLiteral("the absolute path of an existing certificate file (empty: the system's "
                                      "certificates)");
            return std::nullopt;
        }
        return RegistryValue::fromText(path);
    }
    case Kind::Password: {
        const QString encoded = encodePassword(text);
        // An empty result for a password that was not empty is taken as a failure to protect it.
        // An empty password itself is let through.
        if (encoded.isEmpty() && !text.isEmpty()) {
            *problem = QStringLiteral("a password the machine key can protect (is etc/morlux/machine.key there?)");
            return std::nullopt;
        }
        return RegistryValue::fromText(encoded);
    }
    case Kind::StoreId:
        if (!isValidStoreId(text)) {
            *problem = QStringLiteral("32 lower-case hexadecimal digits");
            return std::nullopt;
        }
        return RegistryValue::fromText(text);
    case Kind::Secret: {
        // The range from ! to ~ leaves out the space, and the plus sign refuses an empty phrase.
        static const QRegularExpression printable(QStringLiteral("^[!-~]+$"));
        if (!printable.match(text).hasMatch()) {
            *problem = QStringLiteral("printable ASCII without spaces");
            return std::nullopt;
        }
        return RegistryValue::fromText(text);
    }
    case Kind::Text:
        if (text.contains(QChar('\0'))) {
            *problem = QStringLiteral("text without NUL characters");
            return std::nullopt;
        }
        return RegistryValue::fromText(text);
    case Kind::Time:
        *problem = QStringLiteral("set by the service itself");
        return std::nullopt;
    }
    return std::nullopt;
}

int list(QTextStream& out)
{
    for (const Setting& setting : kTable) {
        int error = 0;
        QString problem;
        const std::optional<QString> text = storedText(setting, &error, &problem);
        QString shown = QStringLiteral("(not set)");
        // Secrets are tested first so that their text never reaches the output; only whether it is
        // empty shows.
        if (text && isSecret(setting))
            shown = text->isEmpty() ? QStringLiteral("(empty)") : QStringLiteral("(secret)");
        else if (text)
            shown = *text;
        else if (!problem.isEmpty())
            shown = "(" + problem + ")";
        else if (error != 0 && error != 2)
            shown = QStringLiteral("(cannot be read: error %1)").arg(error);
        out << setting.name << "\t" << shown << "\n";
    }
    return 0;
}

int get(const Setting& setting, bool showSecret, QTextStream& out, QTextStream& err)
{
    // Without the flag the request itself is wrong, hence 2; with the flag but without root it is
    // refused, hence 1. The stored value is read only after this test.
    if (isSecret(setting) && (!showSecret || ::geteuid() != 0)) {
        err << setting.name << " is a secret: only root sees it, with --show-secret\n";
        return showSecret ? 1 : 2;
    }
    int error = 0;
    QString problem;
    const std::optional<QString> text = storedText(setting, &error, &problem);
    if (!text && !problem.isEmpty()) {
        err << setting.name << " cannot be read: " << problem << "\n";
        return 1;
    }
    if (!text) {
        err << setting.name << (error == 2 ? QStringLiteral(" is not set") : QStringLiteral(" cannot be read: error %1").arg(error))
            << "\n";
        return 1;
    }
    out << *text << "\n";
    return 0;
}

// Whether the options database of the store type is known to protect
// nothing: there is no store id, no such database, or no selected folder in
// it. A database that cannot be read says nothing.
bool protectsNothing(const QString& storeType)
{
    QString storeId;
    try {
        storeId = readStoreId();
    } catch (const MorluxException&) {
        // Any MorluxException from readStoreId counts as having no store id, and without one no
        // database name can be formed.
        return true;
    }
    const QString name =
        storeType == QLatin1String("S3") ? s3OptionsDbFileName(storeId) : nasOptionsDbFileName(storeId);
    const QString path = dataFolderPath() + QStringLiteral("dbs/") + name;
    if (!QFileInfo(path).isFile())
        return true;
    DbConnection options;
    // Opened read-only so that asking changes nothing, with a wait of up to 2000 ms for a lock. On
    // failure the answer is false, which keeps afterSet from printing a message it cannot back.
    if (!options.open(path, QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000")))
        return false;
    return selectedDirCount(options) == 0;
}

// What setting a value brings along: a share is never a local folder, and a
// store type whose databases protect nothing is said so.
int afterSet(const Setting& setting, const QString& stored, QTextStream& out, QTextStream& err)
{
    // The new host is stored already. The flag is read again after the write to see whether it
    // took; if not, the result is 1, though NAS_HOST keeps its new value.
    if (setting.kind == Kind::NasHost && isShareLocation(stored) && readNasLocalFolder()) {
        writeNasLocalFolder(false);
        if (readNasLocalFolder()) {
            err << "NAS_LOCAL_FOLDER could not be set to 0, so the share is not used\n";
            return 1;
        }
        out << "NAS_LOCAL_FOLDER is now 0: a share location is never a local folder\n";
    }
    if (setting.kind == Kind::StoreType && protectsNothing(stored))
        out << noProtectedFoldersMessage(stored) << "\n";
    // The keys members read go to the new group now, not at the next start.
    if (setting.kind == Kind::Group && !secureAdministratorKeys()) {
        err << "the machine key and the secrets could not be given to " << stored << " (see the log)\n";
        return 1;
    }
    // What members of the group used before could read or write is taken from them now.
    if (setting.kind == Kind::Group && ::geteuid() == 0 && !handDataToAdministrators()) {
        err << "the data folder's databases and logs could not be given to " << stored << " (see the log)\n";
        return 1;
    }
    return 0;
}

bool isCleanUpMode(const Setting& setting, const RegistryValue& value)
{
    // Judged by the converted value, not the typed text, so 00 counts as 0 too.
    return qstrcmp(setting.name, "MAX_VERSIONS") == 0 && value.isDword() && value.dword() == 0;
}

// MAX_VERSIONS 0 makes the service remove every backed-up file: set only when
// confirmed, by --yes or by an answer typed at a terminal. 0 when confirmed,
// else the exit code.
int confirmCleanUp(int input, bool confirmed, QTextStream& err)
{
    if (confirmed)
        return 0;
    const char* what = "MAX_VERSIONS 0 is clean-up mode: the service removes every backed-up file from the store";
    // Without a terminal nothing is read, so a line piped in by a script is not taken for an
    // answer.
    if (!::isatty(input)) {
        err << what << "; confirm it on a terminal or give --yes: morlux-settings set MAX_VERSIONS 0 --yes\n";
        return 2;
    }
    err << what << ".\nRemove all backed up files? [y/N] " << Qt::flush;
    std::string answer;
    const int error = platform::readInputLine(input, 64, &answer);
    const QString typed = QString::fromUtf8(answer).trimmed().toLower();
    // Enter alone, end of input, a read error or another word all leave the setting as it was.
    // Case and outer blanks do not matter: " YES " confirms.
    if (error == 0 && (typed == QLatin1String("y") || typed == QLatin1String("yes")))
        return 0;
    err << "MAX_VERSIONS was not changed\n";
    return 1;
}

// The steps must stay in this order: nothing is written before the value has passed its check and
// clean-up mode is confirmed, and afterSet relies on the value being stored. The call for secrets
// leaves input and confirmed at their defaults, because no secret leads to the question.
int set(const Setting& setting, const QString& text, QTextStream& out, QTextStream& err, int input = 0,
        bool confirmed = false)
{
    QString problem;
    const std::optional<RegistryValue> value = valueFor(setting, text, &problem);
    if (!value) {
        err << setting.name << " takes " << problem << "\n";
        return 2;
    }
    if (isCleanUpMode(setting, *value)) {
        if (const int refused = confirmCleanUp(input, confirmed, err))
            return refused;
    }
    if (setting.kind == Kind::Secret) {
        writeDataPassPhrase(text);
        // The pass phrase goes through its own writer; reading it back is how success is told.
        return readDataPassPhrase() == text ? 0 : 1;
    }
    RegistryKey key;
    int error = key.openOrCreate(QString::fromLatin1(setting.key));
    if (error == 0)
        error = key.writeValue(QString::fromLatin1(setting.name), *value);
    if (error != 0) {
        err << setting.name << " could not be written: error " << error
            << (error == 5 || error == 13 ? " (settings are changed by root)" : "") << "\n";
        return 1;
    }
    // Text is passed on as stored, not as typed: s3 has become S3 by now. protectsNothing compares
    // by exact case and would look for the NAS database if it were given s3.
    return afterSet(setting, value->isText() ? value->text() : text, out, err);
}

int refuseSecretArgument(const Setting& setting, QTextStream& err)
{
    err << setting.name << " is a secret and is not taken on the command line, where every user can read it;"
        << " give it on standard input: morlux-settings set " << setting.name << "\n";
    return 2;
}

// The secret's value: one line of input, typed unseen on a terminal.
std::optional<QString> secretFromInput(const Setting& setting, int input, QTextStream& err)
{
    std::string line;
    int error = 0;
    {
        // The block ends echoOff's life before the error messages below are written.
        const platform::TerminalEchoOff echoOff(input);
        // A terminal that would show the typing is refused; input from a pipe or file has no echo
        // to hide and is read without a prompt.
        if (echoOff.terminal() && !echoOff.hidden()) {
            err << setting.name << ": the terminal's echo cannot be turned off, so the secret is not read\n";
            return std::nullopt;
        }
        if (echoOff.hidden())
            err << setting.name << ": " << Qt::flush;
        error = platform::readInputLine(input, kMaxSecretBytes, &line);
        // The Enter key was not echoed either, so the prompt's line is ended here.
        if (echoOff.hidden())
            err << "\n" << Qt::flush;
    }
    if (error == ENODATA)
        err << setting.name << " was not given: standard input ended before a line\n";
    else if (error == E2BIG)
        err << setting.name << " is longer than " << kMaxSecretBytes << " bytes\n";
    else if (error != 0)
        err << setting.name << " could not be read from standard input: " << std::strerror(error) << "\n";
    if (error != 0)
        return std::nullopt;
    // An empty line is a value, not a failure: a password may be empty, while valueFor refuses an
    // empty pass phrase.
    return QString::fromUtf8(line);
}

int usage(QTextStream& err)
{
    err << "usage: morlux-settings list\n"
           "       morlux-settings get NAME [--show-secret]\n"
           "       morlux-settings set NAME VALUE\n"
           "       morlux-settings set MAX_VERSIONS 0 --yes    (clean-up mode, without asking)\n"
           "       morlux-settings set SECRET_NAME    (the secret: one line on standard input)\n"
           "names:\n";
    for (const Setting& setting : kTable)
        err << "  " << setting.name << (setting.help[0] ? QStringLiteral("\t") + setting.help : QString()) << "\n";
    return 2;
}

}  // namespace

int runSettingsCommand(const QStringList& arguments, QTextStream& out, QTextStream& err, int input)
{
    QStringList words = arguments;
    // The flags are taken out first, so they can stand anywhere and the remaining words can be
    // counted. A value spelled like a flag is taken as the flag.
    const bool showSecret = words.removeAll(QStringLiteral("--show-secret")) > 0;
    const bool confirmed = words.removeAll(QStringLiteral("--yes")) > 0;
    if (words.isEmpty())
        return usage(err);
    const QString command = words.front();
    if (command == QLatin1String("list") && words.size() == 1 && !showSecret && !confirmed)
        return list(out);
    // --yes with get, or --show-secret with set, leads to the usage text.
    const bool isGet = command == QLatin1String("get") && words.size() == 2 && !confirmed;
    const bool isSet = command == QLatin1String("set") && (words.size() == 2 || words.size() == 3) && !showSecret;
    if (!isGet && !isSet)
        return usage(err);
    const Setting* setting = findSetting(words.at(1));
    if (!setting) {
        err << "unknown setting " << words.at(1) << "\n";
        return usage(err);
    }
    if (isGet)
        return get(*setting, showSecret, out, err);
    // Other settings need their value as a third word, while a secret must come without one: set
    // PAUSE alone gives the usage text, and set NAS_PASS alone reads a line of input.
    if (!isSecret(*setting))
        return words.size() == 3 ? set(*setting, words.at(2), out, err, input, confirmed) : usage(err);
    if (words.size() == 3)
        return refuseSecretArgument(*setting, err);
    const std::optional<QString> secret = secretFromInput(*setting, input, err);
    // When no secret was read, secretFromInput has already said why, and nothing is written.
    return secret ? set(*setting, *secret, out, err) : 1;
}
