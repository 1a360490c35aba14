/*
 * Keeps menu entries in the order they were added and looks them up by verb.
 */
#include "shellkit/Menu.h"

namespace platform {

void Menu::addItem(const QString& caption, const QString& verb, const QString& helpText, bool enabled)
{
    entries_.push_back(Entry{caption, verb, helpText, enabled, false});
}

void Menu::setDefaultVerb(const QString& verb)
{
    // Every entry is rewritten, so an earlier default is cleared even when no verb matches.
    for (Entry& entry : entries_)
        entry.isDefault = !entry.isSeparator() && entry.verb == verb;
}

const Menu::Entry* Menu::find(const QString& verb) const
{
    for (const Entry& entry : entries_) {
        // The pointer is valid only until another entry is added.
        if (!entry.isSeparator() && entry.verb == verb)
            return &entry;
    }
    return nullptr;
}

}  // namespace platform
