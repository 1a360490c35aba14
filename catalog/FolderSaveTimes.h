#pragma once

#include <QHash>
#include <QString>

#include <optional>

// When each file of one folder was last stored, read in one query, so a walk
// over the folder asks the catalog once instead of once per file. Answers as
// ICatalog::isChangedSince does.
class FolderSaveTimes {
public:
    // A change of the file at or after changedFromSecs (since 1970 UTC) is
    // one its newest version may not hold; nothing means any change counts.
    void add(const QString& name, std::optional<qint64> changedFromSecs) { changedFrom_[name] = changedFromSecs; }

    // True when the file has no version, or changed (at changedSecs) late
    // enough that its newest version may not hold it.
    bool isChangedSince(const QString& name, qint64 changedSecs) const
    {
        const auto found = changedFrom_.constFind(name);
        if (found == changedFrom_.constEnd() || !found.value())
            return true;
        return *found.value() <= changedSecs;
    }

private:
    QHash<QString, std::optional<qint64>> changedFrom_;
};
