#pragma once

#include <QString>

#include <vector>

namespace platform {

// A context menu as a module builds it: captions, verbs, help texts and
// whether each entry may be chosen.
class Menu {
public:
    struct Entry {
        QString caption;  // empty for a separator
        QString verb;
        QString helpText;
        bool enabled = true;
        bool isDefault = false;

        bool isSeparator() const { return caption.isEmpty(); }
    };

    void addItem(const QString& caption, const QString& verb, const QString& helpText, bool enabled);
    void addSeparator() { entries_.push_back(Entry{}); }
    void setDefaultVerb(const QString& verb);

    const std::vector<Entry>& entries() const { return entries_; }
    const Entry* find(const QString& verb) const;

private:
    std::vector<Entry> entries_;
};

}  // namespace platform
