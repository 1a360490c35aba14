/*
 * Tallies what a pass stored and skipped, and turns the tally into one log line. Worker threads
 * add to it under a single mutex, and sets of keys already seen keep repeats out of the counts.
 * The free functions judge and escape file names, or log a skipped file and count it in the shared
 * summary.
 */
#include "service/PassSummary.h"

#include "foundation/ServiceLog.h"

#include <QByteArrayView>
#include <QFileInfo>

namespace {

const char* reasonText(SkipReason reason)
{
    switch (reason) {
    case SkipReason::NotARegularFile:
        return "not a regular file";
    case SkipReason::NameNotUtf8:
        return "name not valid UTF-8";
    case SkipReason::TooLargeForStore:
        return "too large for the store";
    case SkipReason::StoreUnreachable:
        return "store unreachable";
    case SkipReason::OtherVolume:
        return "in another subvolume or mount";
    case SkipReason::NotFound:
        return "not found where listed";
    case SkipReason::Filtered:
        return "excluded";
    }
    return "other";
}

}  // namespace

void PassSummary::start()
{
    std::lock_guard lock(mutex_);
    files_ = 0;
    bytes_ = 0;
    // The keys must go along with the counts: one left from the last pass would keep the same file
    // from being counted in this one.
    skipped_.clear();
    skippedKeys_.clear();
    storedKeys_.clear();
}

int64_t PassSummary::storedFiles() const
{
    std::lock_guard lock(mutex_);
    return files_;
}

void PassSummary::countStored(int64_t bytes, int64_t key)
{
    std::lock_guard lock(mutex_);
    if (key != 0) {
        if (storedKeys_.contains(key))
            return;
        storedKeys_.insert(key);
    }
    ++files_;
    bytes_ += bytes;
}

void PassSummary::countSkipped(SkipReason reason, const QString& key)
{
    std::lock_guard lock(mutex_);
    if (!key.isEmpty()) {
        // The reason is part of the key, so one path can count once under each reason: Filtered
        // for /a/b gives "6:/a/b".
        const QString tagged = QString::number(static_cast<int>(reason)) + ':' + key;
        if (skippedKeys_.contains(tagged))
            return;
        skippedKeys_.insert(tagged);
    }
    ++skipped_[reason];
}

QString PassSummary::text() const
{
    std::lock_guard lock(mutex_);
    int64_t skipped = 0;
    QStringList reasons;
    // QMap iterates in key order, so the reasons appear in the order of the enum, whatever was
    // skipped first.
    for (auto it = skipped_.begin(); it != skipped_.end(); ++it) {
        skipped += it.value();
        reasons << QStringLiteral("%1: %2").arg(QString::fromLatin1(reasonText(it.key()))).arg(it.value());
    }
    QString line = QStringLiteral("stored %1 files (%2 bytes); skipped %3").arg(files_).arg(bytes_).arg(skipped);
    if (!reasons.isEmpty())
        line += " (" + reasons.join(", ") + ")";
    return line;
}

PassSummary& passSummary()
{
    static PassSummary summary;
    return summary;
}

void skipNotARegularFile(const QString& path)
{
    ServiceLog::instance().write("Not backed up, not a regular file: " + path);
    passSummary().countSkipped(SkipReason::NotARegularFile, path);
}

bool isUtf8Name(const std::string& name)
{
    return QByteArrayView(name.data(), qsizetype(name.size())).isValidUtf8();
}

QString escapedName(const std::string& name)
{
    QString text;
    for (const char c : name) {
        // A plain char may be signed; without the cast, byte 0xe9 could turn negative and miss its
        // two-digit form \xe9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f)
            text += QChar(byte);
        else
            text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return text;
}

void skipNameNotUtf8(const QString& shownPath)
{
    ServiceLog::instance().writeOnce("Not backed up, the name is not valid UTF-8: " + shownPath);
    passSummary().countSkipped(SkipReason::NameNotUtf8, shownPath);
}

bool lostBytesInDecoding(const QString& path)
{
    // The replacement character alone proves nothing, since a real name may contain it; such a
    // file is still found on disk.
    return path.contains(QChar::ReplacementCharacter) && !QFileInfo::exists(path);
}
