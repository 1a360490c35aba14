#pragma once

#include <QString>
#include <QTemporaryDir>

// A real filesystem for one test: an image file formatted with a fixed UUID
// and loop-mounted on a temporary folder; unmounted and removed at the end.
// Needs root and loop devices; when they are missing, available() is false and
// skipReason() says why, so the test can skip visibly.
class LoopVolume {
public:
    enum class Type { Ext4, Xfs, Btrfs };

    // uuid: "0e7c1d2a-...", as mkfs takes it. sizeMb: image size.
    LoopVolume(Type type, const QString& uuid, int sizeMb = 0);
    ~LoopVolume();
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    bool available() const { return mounted_; }
    QString skipReason() const { return reason_; }
    // The mount point, without a trailing '/'.
    QString mountPoint() const { return mountPoint_; }
    QString uuid() const { return uuid_; }
    Type type() const { return type_; }
    static QString typeName(Type type);

    // Unmounts early (the destructor then does nothing).
    bool unmount();

private:
    Type type_;
    QString uuid_;
    QTemporaryDir dir_;
    QString image_;
    QString mountPoint_;
    QString reason_;
    bool mounted_ = false;
};

// Runs a command; true when it exits 0. Output goes to *output when given.
bool runCommand(const QString& program, const QStringList& arguments, QString* output = nullptr);

// Mentions the skip in the test output so a skipped test never passes silently.
#define SKIP_UNLESS_VOLUME(volume)                                            \
    do {                                                                      \
        if (!(volume).available())                                            \
            GTEST_SKIP() << "needs a loop-mounted volume: " << (volume).skipReason().toStdString(); \
    } while (0)
