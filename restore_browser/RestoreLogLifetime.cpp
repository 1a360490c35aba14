/*
 * Ties a log to the boot it was written in by keeping the kernel's boot id in a small file beside
 * it, and removes both once the machine runs under another id.
 */
#include "restore_browser/RestoreLogLifetime.h"

#include "foundation/ServiceLog.h"

#include <QFile>

namespace {

QString tagPath(const QString& logPath) { return logPath + QStringLiteral(".boot"); }

}  // namespace

QByteArray currentBootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().trimmed();
}

void deleteAtRestart(const QString& logPath)
{
    const QByteArray boot = currentBootId();
    if (boot.isEmpty())
        return;
    QFile tag;
    if (openAdministratorsLog(tag, tagPath(logPath), true))
        tag.write(boot + '\n');
}

void deleteIfFromEarlierBoot(const QString& logPath)
{
    QFile tag(tagPath(logPath));
    if (!tag.open(QIODevice::ReadOnly))
        return;
    const QByteArray written = tag.readAll().trimmed();
    tag.close();
    const QByteArray boot = currentBootId();
    // Without a readable boot id nothing can be compared, so the log stays. An empty tag differs
    // from any id and counts as an earlier boot.
    if (boot.isEmpty() || written == boot)
        return;
    QFile::remove(logPath);
    tag.remove();
}
