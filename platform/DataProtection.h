#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Protection of small secrets for the local machine: AES-256-GCM under a
// 32-byte machine key kept at <root>/etc/morlux/machine.key (root only, 0600),
// made on first protection. A blob is "MDP1", a 12-byte nonce, the ciphertext
// and the 16-byte tag.
namespace platform {

QString machineKeyPath();

// Nothing when the machine key can be neither read nor made.
std::optional<QByteArray> protectForMachine(const QByteArray& plain);
// Nothing when the blob is not ours, was made with another key, was altered,
// or the key cannot be read. Never throws.
std::optional<QByteArray> unprotectForMachine(const QByteArray& blob);

}  // namespace platform
