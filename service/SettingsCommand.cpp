#include "service/SettingsCommand.h"

#include "foundation/Registry.h"
#include "foundation/MorluxException.h"
#include "foundation/Settings.h"
#include "platform/TerminalInput.h"
#include "platform/UnixGroups.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

enum class Kind {
    Number,    // a DWORD, checked against a range
    Text,      // plain text
    Group,     // the name of an existing group
    StoreType, // S3 or NAS
    Password,  // a store password: protected with the machine key
    StoreId,   // 32 lower-case hex digits
    Secret,    // printable ASCII, kept in the secrets key
    Time,      // a QWORD of seconds; shown only
};

struct Setting {
    const char* name;
    Kind kind;
    const char* key;
    int64_t min = 0;
    int64_t max = 0;
    const char* help = "";
};

constexpr const char* kSettings = settings::kSettingsKey;

const Setting kTable[] = {
    {"StoreType", Kind::StoreType, kSettings, 0, 0, "S3 or NAS"},
    {"NAS_HOST", Kind::Text, kSettings, 0, 0, "the folder or share of the NAS store"},
    {"NAS_USER", Kind::Text, kSettings},
    {"NAS_PASS", Kind::Password, kSettings},
    {"S3_HOST", Kind::Text, kSettings},
    {"S3_USER", Kind::Text, kSettings},
    {"S3_PASS", Kind::Password, kSettings},
    {"ADMIN_GROUP", Kind::Group, kSettings, 0, 0, "the group whose members are administrators"},
    {"MAX_VERSIONS", Kind::Number, kSettings, 0, 1000000, "versions kept of a file (0: all)"},
    {"VSS_INTERVAL", Kind::Number, kSettings, 1, 8760, "hours between snapshots"},
    {"RETENTION_DAYS", Kind::Number, kSettings, 0, 1000000, "days a deleted file's versions are kept (0: ever)"},
    {"PAUSE", Kind::Number, kSettings, 0, 1, "1: paused"},
    {"SLOW_MODE", Kind::Number, kSettings, 0, 1, "1: slow mode"},
    {"LAST_RETEN_CLEAN", Kind::Time, kSettings},
    {"LAST_DB_BACKUP", Kind::Time, kSettings},
    {"STORE_ID", Kind::StoreId, settings::kStoreIdKey},
    {"DATA_PASS_PHRASE", Kind::Secret, settings::kSecretsKey, 0, 0, "needed with the store id to read the store"},
};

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
    if (value.isDword())
        return QString::number(static_cast<int32_t>(value.dword()));
    if (value.isQword())
        return QString::number(value.qword());
    if (setting.kind != Kind::Password)
        return value.text();
    try {
        return decodePassword(value.text());
    } catch (const MorluxException& e) {
        *error = e.code;
        *problem = e.message();
        return std::nullopt;
    }
}

// Checks the text and makes the value to store; an empty result with the
// reason in *problem when the text does not fit the setting.
std::optional<RegistryValue> valueFor(const Setting& setting, const QString& text, QString* problem)
{
    switch (setting.kind) {
    case Kind::Number: {
        bool ok = false;
        const qlonglong number = text.toLongLong(&ok);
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
    case Kind::StoreType:
        if (text != QLatin1String("S3") && text != QLatin1String("NAS")) {
            *problem = QStringLiteral("S3 or NAS");
            return std::nullopt;
        }
        return RegistryValue::fromText(text);
    case Kind::Password: {
        const QString encoded = encodePassword(text);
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

int set(const Setting& setting, const QString& text, QTextStream& err)
{
    QString problem;
    const std::optional<RegistryValue> value = valueFor(setting, text, &problem);
    if (!value) {
        err << setting.name << " takes " << problem << "\n";
        return 2;
    }
    if (setting.kind == Kind::Secret) {
        writeDataPassPhrase(text);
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
    // The keys members read go to the new group now, not at the next start.
    if (setting.kind == Kind::Group && !secureAdministratorKeys()) {
        err << "the machine key and the secrets could not be given to " << text << " (see the log)\n";
        return 1;
    }
    return 0;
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
        const platform::TerminalEchoOff echoOff(input);
        if (echoOff.terminal() && !echoOff.hidden()) {
            err << setting.name << ": the terminal's echo cannot be turned off, so the secret is not read\n";
            return std::nullopt;
        }
        if (echoOff.hidden())
            err << setting.name << ": " << Qt::flush;
        error = platform::readInputLine(input, kMaxSecretBytes, &line);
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
    return QString::fromUtf8(line);
}

int usage(QTextStream& err)
{
    err << "usage: morlux-settings list\n"
           "       morlux-settings get NAME [--show-secret]\n"
           "       morlux-settings set NAME VALUE\n"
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
    const bool showSecret = words.removeAll(QStringLiteral("--show-secret")) > 0;
    if (words.isEmpty())
        return usage(err);
    const QString command = words.front();
    if (command == QLatin1String("list") && words.size() == 1 && !showSecret)
        return list(out);
    const bool isGet = command == QLatin1String("get") && words.size() == 2;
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
    if (!isSecret(*setting))
        return words.size() == 3 ? set(*setting, words.at(2), err) : usage(err);
    if (words.size() == 3)
        return refuseSecretArgument(*setting, err);
    const std::optional<QString> secret = secretFromInput(*setting, input, err);
    return secret ? set(*setting, *secret, err) : 1;
}
