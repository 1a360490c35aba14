#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// A child program started with posix_spawn, its standard input and its merged
// standard output and error on pipes. Used instead of QProcess: under the
// thread sanitizer, a QProcess start leaves the sanitizer blind to the
// calling thread's later locking, which shows up as false reports.
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Looks the program up on PATH. False when it could not be started.
    bool start(const QString& program, const QStringList& arguments);
    bool running() const { return pid_ > 0; }

    bool write(const QByteArray& bytes);
    void closeInput();
    // Reads until the output holds token, the output ends or timeoutMs pass.
    bool readUntil(const QByteArray& token, int timeoutMs);
    // Reads everything to the end of the output, then reaps the child.
    // True when it exited normally with code 0 within timeoutMs.
    bool finish(int timeoutMs);
    void kill();
    const QByteArray& output() const { return output_; }

private:
    bool readSome(int timeoutMs);
    void closeFd(int& fd);

    pid_t pid_ = -1;
    int input_ = -1;
    int outputFd_ = -1;
    QByteArray output_;
};
