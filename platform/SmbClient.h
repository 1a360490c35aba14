#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A folder on an SMB share reached through libsmbclient: no kernel module, no
// mount, nothing other local users can see. A session is one authenticated
// client context; the user name and password reach the library through its
// authentication callback only (never a command line, an environment variable
// or a log). A session serves one thread at a time; reconnecting means
// making a new session.
//
// Paths given to a session are relative to the location's folder and use
// '/'; "" is the folder itself. Failures return false or nothing and leave
// errno and the thread's last error (platform/SystemError.h) set.
namespace platform {

// Where a share folder is: "smb://server[:port]/share/path" or
// "\\server\share\path".
struct SmbLocation {
    std::string server;
    uint16_t port = 0;   // 0: the standard port
    std::string share;
    std::string folder;  // below the share, '/'-separated, no '/' at either end
};

// True when the text is written in one of the two share forms (it may still
// fail to parse).
bool isSmbLocationText(const std::string& text);
// Nothing, and *error says why, for text that is not a share location. A user
// name or password written into the location is refused: it would end up
// wherever the location is shown.
std::optional<SmbLocation> parseSmbLocation(const std::string& text, std::string* error);

struct SmbCredentials {
    std::string user;
    std::string password;
    std::string workgroup;
};

struct SmbEntry {
    std::string name;
    bool isFolder = false;
};

class SmbSession;

// One open file of a session; closed when it goes.
class SmbFile {
public:
    SmbFile() = default;
    ~SmbFile();
    SmbFile(SmbFile&& other) noexcept;
    SmbFile& operator=(SmbFile&& other) noexcept;
    SmbFile(const SmbFile&) = delete;
    SmbFile& operator=(const SmbFile&) = delete;

    bool valid() const { return file_ != nullptr; }
    // Bytes read, 0 at the end, -1 on failure.
    int64_t read(char* buffer, size_t size);
    // Writes everything or fails.
    bool writeAll(const char* data, size_t size);
    // Closes and reports whether the server accepted the close (the last
    // writes are only certain then).
    bool close();

private:
    friend class SmbSession;
    SmbFile(SmbSession* session, void* file) : session_(session), file_(file) {}

    SmbSession* session_ = nullptr;
    void* file_ = nullptr;
};

class SmbSession {
public:
    // timeoutMs: how long one request may wait for the server.
    SmbSession(SmbLocation location, SmbCredentials credentials, int timeoutMs = 10000);
    ~SmbSession();
    SmbSession(const SmbSession&) = delete;
    SmbSession& operator=(const SmbSession&) = delete;

    // Reaches the server and logs on: the share's root must be readable.
    bool connect();

    std::optional<struct stat> stat(const std::string& relative);
    // One folder; EEXIST when something has the name already.
    bool makeFolder(const std::string& relative, mode_t mode);
    bool removeFolder(const std::string& relative);
    bool removeFile(const std::string& relative);
    // Gives `from` the name `to`, replacing a file of that name.
    bool rename(const std::string& from, const std::string& to);
    // The folder's entries without "." and "..".
    std::optional<std::vector<SmbEntry>> list(const std::string& relative);
    // flags as open(2): O_RDONLY, or O_WRONLY | O_CREAT | O_EXCL.
    SmbFile open(const std::string& relative, int flags, mode_t mode = 0640);

    const SmbLocation& location() const { return location_; }

private:
    friend class SmbFile;
    struct Context;
    std::string url(const std::string& relative) const;
    template <class Call>
    bool succeeds(Call call);

    SmbLocation location_;
    SmbCredentials credentials_;
    std::unique_ptr<Context> context_;
};

}  // namespace platform
