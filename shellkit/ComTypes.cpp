/*
 * Converts class ids to and from text and counts the module's live objects and server locks. The
 * counters are atomic, so objects may come and go on different threads.
 */
#include "shellkit/ComTypes.h"

#include <QRegularExpression>

#include <cstring>

namespace platform {

namespace {

std::atomic<int64_t> liveObjects{0};
std::atomic<int64_t> serverLocks{0};

}  // namespace

std::optional<Guid> Guid::fromText(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^\\{?([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\\}?$"));
    const QRegularExpressionMatch match = form.match(text);
    // The pattern takes each brace as optional by itself; this comparison refuses a text with only
    // one of them.
    if (!match.hasMatch() || text.startsWith('{') != text.endsWith('}'))
        return std::nullopt;
    Guid guid;
    guid.data1 = match.captured(1).toUInt(nullptr, 16);
    guid.data2 = static_cast<uint16_t>(match.captured(2).toUInt(nullptr, 16));
    guid.data3 = static_cast<uint16_t>(match.captured(3).toUInt(nullptr, 16));
    // Four and twelve digits make sixteen, two for each byte: "9C26" and "3D8B1E07A5F4" give 9C,
    // 26, 3D and so on to F4.
    const QString tail = match.captured(4) + match.captured(5);
    for (int i = 0; i < 8; ++i)
        guid.data4[i] = static_cast<uint8_t>(tail.mid(i * 2, 2).toUInt(nullptr, 16));
    return guid;
}

QString Guid::text() const
{
    QString tail;
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            tail += '-';
        tail += QStringLiteral("%1").arg(data4[i], 2, 16, QLatin1Char('0'));
    }
    // Zero padding to fixed widths keeps the text readable by fromText: a data1 of 0x10C becomes
    // 0000010C.
    return QStringLiteral("{%1-%2-%3-%4}")
        .arg(data1, 8, 16, QLatin1Char('0'))
        .arg(data2, 4, 16, QLatin1Char('0'))
        .arg(data3, 4, 16, QLatin1Char('0'))
        .arg(tail)
        .toUpper();
}

bool Guid::operator==(const Guid& other) const
{
    return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
           std::memcmp(data4, other.data4, sizeof data4) == 0;
}

void moduleObjectCreated() { ++liveObjects; }
void moduleObjectDestroyed() { --liveObjects; }
void moduleLock(bool lock) { lock ? ++serverLocks : --serverLocks; }
int64_t moduleObjectCount() { return liveObjects.load(); }
int64_t moduleLockCount() { return serverLocks.load(); }
// A lock count below zero, from more unlocks than locks, does not keep the module loaded.
bool moduleCanUnload() { return liveObjects.load() == 0 && serverLocks.load() <= 0; }

}  // namespace platform
