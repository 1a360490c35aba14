#pragma once

#include <QString>
#include <QTemporaryDir>

// A fresh machine root for one test: MORLUX_ROOT points at a temporary folder
// while the object lives and is restored afterwards.
class TempMachineRoot {
public:
    TempMachineRoot();
    // The same in a new folder inside parent (a test volume, say).
    explicit TempMachineRoot(const QString& parent);
    ~TempMachineRoot();
    TempMachineRoot(const TempMachineRoot&) = delete;
    TempMachineRoot& operator=(const TempMachineRoot&) = delete;

    QString path() const { return dir_.path(); }
    // A path below the root: path("/var/lib").
    QString path(const QString& absolute) const { return dir_.path() + absolute; }

private:
    void useAsRoot();

    QTemporaryDir dir_;
    QByteArray previous_;
    bool hadPrevious_ = false;
};

// Reads a whole file; empty when it cannot be read.
QByteArray readFileBytes(const QString& path);
void writeFileBytes(const QString& path, const QByteArray& bytes);
