#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// Tells a new installation where its catalog is: the store id and the objects
// that hold the newest copies of the catalog and options databases. Stores
// keep three copies of its text form side by side.
struct StoreInfo {
    QString storeId;
    QString catalogToken;
    QString optionsToken;
    QString hostName;
    QString checksum;  // as stored; computedChecksum() is what it must equal
    int32_t catalogSize = 0;

    // Lower-case hex MD5 over storeId, catalogToken and optionsToken.
    QString computedChecksum() const;

    // Appends the text form: the five texts each followed by a line feed, the
    // checksum computed now (not the field), then catalogSize in decimal.
    void serialise(QByteArray& bytes) const;
    QByteArray toBytes() const;

    // Reads six white-space separated words into the fields; missing words
    // read as empty, the sixth converts like strtol clamped to 32 bits.
    void parse(const QByteArray& text);

    // The stored checksum matches and the store id and both tokens are object
    // names, so that nothing read from a store can name a path outside it.
    bool isValid() const;
    bool isEmpty() const;
    // Its text form reads back as the same fields: no text is empty or holds
    // white space (the form separates its words by white space).
    bool survivesTextForm() const;

    bool operator==(const StoreInfo&) const = default;
};

// The location of an account's store information: the lower-case hex MD5 of
// the account key followed by ".tarvik.sinfo".
QString storeInfoLocation(const QString& accountKey);

// Copies 0, 1 and 2 are named "Tarvik.sinfo.<n>".
inline constexpr int kStoreInfoCopies = 3;
QString storeInfoCopyName(int copy);

// Chooses the record among copies read in order (nullopt: the copy does not
// exist): the first valid copy; an empty record when no copy exists; throws
// MorluxException "Failed to read store info" (-1) when copies exist but none
// is valid.
StoreInfo chooseStoreInfo(const std::vector<std::optional<QByteArray>>& copies);
