/*
 * Turns a share location into checked parts and performs file operations on it through one
 * libsmbclient context per session. parseSmbLocation supplies the SmbLocation, the SmbSession
 * constructor builds the context, and url joins location and relative path for each request. Most
 * session calls go through succeeds, which checks the context, takes the process-wide library lock
 * and records the error; list and open do the same through the macro because they return handles
 * or entries. An SmbFile keeps a plain pointer to its session and uses its context even to close,
 * so it must be closed or destroyed before the session.
 */
#include "platform/SmbClient.h"

#include "platform/SystemError.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <utility>

namespace platform {

namespace {

// Only the text is lowered, so the prefix has to be given in lower case.
bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Gives one part more than there are separators, keeping empty ones: "a//b" becomes "a", "" and
// "b", and empty text becomes a single empty part. Callers drop or refuse the empty parts
// themselves.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

// 253 characters is the longest a DNS name can be. Colons and brackets are refused, so an IPv6
// address does not pass.
bool isHostText(const std::string& host)
{
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// The share name and folder components: printable, no component "." or "..",
// nothing the protocol reserves.
bool isNameText(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // The range check comes first because strchr would also find the terminating zero. Bytes
        // from 0x7f up are refused, so names with non-ASCII letters do not pass.
        return u >= 0x20 && u < 0x7f && std::strchr("\\/:*?\"<>|", c) == nullptr;
    });
}

// Works byte by byte and leaves only the unreserved URL characters as they are: "a b%" becomes
// "a%20b%25". A '/' is encoded too, so a path must be split before it comes here.
std::string percentEncoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

std::optional<SmbLocation> fail(std::string* error, const char* why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

void copyInto(char* buffer, int size, const std::string& text)
{
    if (size <= 0)
        return;
    // A value that does not fit is not cut: the logon fails instead.
    if (text.size() >= static_cast<size_t>(size)) {
        buffer[0] = '\0';
        return;
    }
    // The extra byte is the terminator, so a buffer of 8 takes at most 7 characters.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// Replaces the library's own log output, which is discarded.
void quietLog(void*, int, const char*) {}

// The client library keeps state shared between its contexts, so it is
// entered by one thread at a time; concurrent transfers take turns call by
// call.
std::mutex& libraryLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

bool isSmbLocationText(const std::string& text)
{
    return startsWithNoCase(text, "smb://") || text.rfind("\\\\", 0) == 0;
}

std::optional<SmbLocation> parseSmbLocation(const std::string& text, std::string* error)
{
    std::vector<std::string> parts;
    std::string authority;
    if (startsWithNoCase(text, "smb://")) {
        parts = split(text.substr(6), '/');
    } else if (text.rfind("\\\\", 0) == 0) {
        parts = split(text.substr(2), '\\');
    } else {
        return fail(error, "not a share location (smb://server/share/folder or \\\\server\\share\\folder)");
    }
    // A trailing separator adds an empty last part.
    while (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    if (parts.size() < 2)
        return fail(error, "the share location names no share");
    authority = parts[0];
    // Looks at the server part only, so folder names may contain these characters.
    if (authority.find('@') != std::string::npos || authority.find(';') != std::string::npos)
        return fail(error, "the share location must not carry a user name or password");
    SmbLocation location;
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        if (text.rfind("\\\\", 0) == 0 || port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
            std::stoul(port) > 65535)
            return fail(error, "the share location has an invalid port");
        location.port = static_cast<uint16_t>(std::stoul(port));
        authority.resize(colon);
    }
    if (!isHostText(authority))
        return fail(error, "the share location has an invalid server name");
    location.server = authority;
    for (size_t i = 1; i < parts.size(); ++i) {
        // In the backslash form a '/' inside a part is refused here, so it cannot turn into
        // another folder level when the parts are joined with '/'.
        if (!isNameText(parts[i]))
            return fail(error, "the share location has an empty or invalid folder name");
    }
    location.share = parts[1];
    for (size_t i = 2; i < parts.size(); ++i)
        location.folder += (location.folder.empty() ? "" : "/") + parts[i];
    return location;
}

// File -------------------------------------------------------------------------

struct SmbSession::Context {
    // Null when the library could not create or initialise the context; the session's calls then
    // fail with ENOMEM.
    SMBCCTX* ctx = nullptr;
};

SmbFile::~SmbFile() { close(); }

// The source is left without a file, so its destructor closes nothing.
SmbFile::SmbFile(SmbFile&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), file_(std::exchange(other.file_, nullptr))
{
}

SmbFile& SmbFile::operator=(SmbFile&& other) noexcept
{
    if (this != &other) {
        // The file held so far is closed first and the result of that close is lost; call close
        // beforehand when it matters.
        close();
        session_ = std::exchange(other.session_, nullptr);
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

// Needs a valid file, since the session pointer is followed without a check. The same holds for
// writeAll.
int64_t SmbFile::read(char* buffer, size_t size)
{
    SMBCCTX* ctx = session_->context_->ctx;
    std::lock_guard lock(libraryLock());
    const ssize_t n = smbc_getFunctionRead(ctx)(ctx, static_cast<SMBCFILE*>(file_), buffer, size);
    if (n < 0)
        setLastErrorFromErrno();
    return n;
}

bool SmbFile::writeAll(const char* data, size_t size)
{
    SMBCCTX* ctx = session_->context_->ctx;
    while (size > 0) {
        // The lock is taken anew for each piece, so other sessions get a turn during a long write.
        std::unique_lock lock(libraryLock());
        const ssize_t n = smbc_getFunctionWrite(ctx)(ctx, static_cast<SMBCFILE*>(file_), data, size);
        // A write of 0 bytes would repeat forever, so it counts as a failure; EIO is filled in
        // because the call gave no error number.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            setLastErrorFromErrno();
            return false;
        }
        // The library may take less than was offered: of 100000 bytes it may accept 65536, and the
        // next round offers the remaining 34464.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SmbFile::close()
{
    if (!file_)
        return true;
    SMBCCTX* ctx = session_->context_->ctx;
    std::lock_guard lock(libraryLock());
    // The handle is cleared whatever the result, so a failed close is not tried again by the
    // destructor.
    const int result = smbc_getFunctionClose(ctx)(ctx, static_cast<SMBCFILE*>(std::exchange(file_, nullptr)));
    if (result < 0) {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

// Session ------------------------------------------------------------------------

SmbSession::SmbSession(SmbLocation location, SmbCredentials credentials, int timeoutMs)
    : location_(std::move(location)), credentials_(std::move(credentials)), context_(std::make_unique<Context>())
{
    std::lock_guard lock(libraryLock());
    SMBCCTX* ctx = smbc_new_context();
    if (!ctx)
        return;
    smbc_setDebug(ctx, 0);
    smbc_setLogCallback(ctx, nullptr, quietLog);
    // The callback below finds the credentials through this pointer, which is one reason a session
    // can be neither copied nor moved.
    smbc_setOptionUserData(ctx, this);
    smbc_setFunctionAuthDataWithContext(
        ctx, [](SMBCCTX* c, const char*, const char*, char* workgroup, int workgroupSize, char* user, int userSize,
                char* password, int passwordSize) {
            const auto* self = static_cast<const SmbSession*>(smbc_getOptionUserData(c));
            // Without a workgroup the buffer keeps what the library put there. This callback runs
            // inside library calls made under libraryLock, so it must not take that lock itself.
            if (!self->credentials_.workgroup.empty())
                copyInto(workgroup, workgroupSize, self->credentials_.workgroup);
            copyInto(user, userSize, self->credentials_.user);
            copyInto(password, passwordSize, self->credentials_.password);
        });
    // A refused logon must fail, not fall back to a guest or anonymous one.
    smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
    // Kerberos and its ticket cache stay off, so the logon uses the user name and password from
    // the callback.
    smbc_setOptionUseKerberos(ctx, 0);
    smbc_setOptionFallbackAfterKerberos(ctx, 1);
    smbc_setOptionUseCCache(ctx, 0);
    smbc_setTimeout(ctx, timeoutMs);
    if (location_.port != 0)
        smbc_setPort(ctx, location_.port);
    // On failure the context is freed here and context_->ctx stays null, which connect and the
    // other calls report.
    if (!smbc_init_context(ctx)) {
        smbc_free_context(ctx, 1);
        return;
    }
    context_->ctx = ctx;
}

SmbSession::~SmbSession()
{
    if (context_->ctx) {
        std::lock_guard lock(libraryLock());
        // The 1 shuts the context down even if files or connections are still open in it.
        smbc_free_context(context_->ctx, 1);
    }
    // The password does not linger in freed memory.
    std::fill(credentials_.password.begin(), credentials_.password.end(), '\0');
}

// Encodes each component separately and drops empty ones, so an empty folder or relative path
// leaves no double '/'. Folder "a/b" with "" gives ".../a/b", and with "c d" gives
// ".../a/b/c%20d". The port is absent because the constructor set it on the context.
std::string SmbSession::url(const std::string& relative) const
{
    std::string url = "smb://" + location_.server + '/' + percentEncoded(location_.share);
    for (const std::string& part : split(location_.folder + '/' + relative, '/')) {
        if (!part.empty())
            url += '/' + percentEncoded(part);
    }
    return url;
}

// A macro because it declares ctx and the lock guard in the calling function, where the lock then
// lasts until that function returns. Code after it must not call another session method that
// locks, since the mutex is not recursive.
#define SMB_CONTEXT_OR_FAIL(result)              \
    SMBCCTX* ctx = context_->ctx;                \
    if (!ctx) {                                  \
        errno = ENOMEM;                          \
        setLastErrorFromErrno();                 \
        return result;                           \
    }                                            \
    std::lock_guard libraryGuard(libraryLock());

// Runs one call of the library that answers a negative number on failure.
template <class Call>
bool SmbSession::succeeds(Call call)
{
    SMB_CONTEXT_OR_FAIL(false)
    if (call(ctx) < 0) {
        // Has to come straight after the failed call, while errno is still its own.
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

bool SmbSession::connect()
{
    // Asks for the share's root, not the location's folder, so a folder that does not exist yet
    // does not make the logon fail.
    const std::string root = "smb://" + location_.server + '/' + percentEncoded(location_.share);
    struct stat status {};
    return succeeds([&](SMBCCTX* ctx) { return smbc_getFunctionStat(ctx)(ctx, root.c_str(), &status); });
}

std::optional<struct stat> SmbSession::stat(const std::string& relative)
{
    struct stat status {};
    if (!succeeds([&](SMBCCTX* ctx) { return smbc_getFunctionStat(ctx)(ctx, url(relative).c_str(), &status); }))
        return std::nullopt;
    return status;
}

bool SmbSession::makeFolder(const std::string& relative, mode_t mode)
{
    return succeeds([&](SMBCCTX* ctx) { return smbc_getFunctionMkdir(ctx)(ctx, url(relative).c_str(), mode); });
}

bool SmbSession::removeFolder(const std::string& relative)
{
    return succeeds([&](SMBCCTX* ctx) { return smbc_getFunctionRmdir(ctx)(ctx, url(relative).c_str()); });
}

bool SmbSession::removeFile(const std::string& relative)
{
    return succeeds([&](SMBCCTX* ctx) { return smbc_getFunctionUnlink(ctx)(ctx, url(relative).c_str()); });
}

bool SmbSession::rename(const std::string& from, const std::string& to)
{
    // The library takes a context for each of the two names; both are on this session's share.
    return succeeds(
        [&](SMBCCTX* ctx) { return smbc_getFunctionRename(ctx)(ctx, url(from).c_str(), ctx, url(to).c_str()); });
}

std::optional<std::vector<SmbEntry>> SmbSession::list(const std::string& relative)
{
    SMB_CONTEXT_OR_FAIL(std::nullopt)
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url(relative).c_str());
    if (!dir) {
        setLastErrorFromErrno();
        return std::nullopt;
    }
    std::vector<SmbEntry> entries;
    // readdir returns null both at the end and on failure, so only errno tells them apart and it
    // must start at 0.
    errno = 0;
    while (const smbc_dirent* entry = smbc_getFunctionReaddir(ctx)(ctx, dir)) {
        const std::string name(entry->name);
        if (name == "." || name == "..")
            continue;
        // Other entry types, such as printers or links, are left out of the result.
        if (entry->smbc_type == SMBC_DIR || entry->smbc_type == SMBC_FILE)
            entries.push_back(SmbEntry{name, entry->smbc_type == SMBC_DIR});
    }
    // Saved before closedir, which may change errno.
    const int readError = errno;
    smbc_getFunctionClosedir(ctx)(ctx, dir);
    // ENOENT at the end of the listing is taken as a normal end.
    if (readError != 0 && readError != ENOENT) {
        errno = readError;
        setLastErrorFromErrno();
        return std::nullopt;
    }
    return entries;
}

SmbFile SmbSession::open(const std::string& relative, int flags, mode_t mode)
{
    SMB_CONTEXT_OR_FAIL(SmbFile())
    SMBCFILE* file = smbc_getFunctionOpen(ctx)(ctx, url(relative).c_str(), flags, mode);
    if (!file) {
        setLastErrorFromErrno();
        return SmbFile();
    }
    return SmbFile(this, file);
}

}  // namespace platform
