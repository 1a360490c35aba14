#pragma once

#include <QString>
#include <QStringList>

// The folder chooser's test: a folder may be chosen when the service could
// protect it and it is not already protected. It holds the ticked folders
// of the folder page, by their resolved paths, and is rebuilt whenever a box
// is ticked or unticked.
class MorluxPathFilter {
public:
    virtual ~MorluxPathFilter() = default;

    // True when the folder lies on a volume the service protects, is neither
    // a held folder nor inside one, and its inode can be read.
    virtual bool accept(const QString& path) const;
    // Why accept() refuses the folder, for the user; empty when it accepts it.
    QString refusal(const QString& path) const;
    virtual void add(const QString& path);
    void clear() { folders_.clear(); }
    const QStringList& folders() const { return folders_; }

private:
    QStringList folders_;
};

// The path with symbolic links, "." and ".." resolved and no trailing '/';
// for a path that does not exist, the cleaned text.
QString resolvedFolder(const QString& path);
