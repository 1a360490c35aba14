/*
 * Owns one temporary folder for the object's lifetime; an empty path_ means there is none, which
 * copyOf does not check.
 */
#include "setup/RecoveryFolder.h"

#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>

RecoveryFolder::RecoveryFolder()
{
    QByteArray pattern = QFile::encodeName(dbsDir() + QStringLiteral(".recovery-XXXXXX"));
    // mkdtemp writes the random letters over the six X in this buffer, so path_ is taken from it
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ServiceLog::instance().write("Cannot make a folder for the recovered databases: " +
                                     QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    path_ = QFile::decodeName(pattern);
}

RecoveryFolder::~RecoveryFolder()
{
    if (made())
        QDir(path_).removeRecursively();
}

QString RecoveryFolder::copyOf(const QString& database) const
{
    return path_ + '/' + QFileInfo(database).fileName();
}
