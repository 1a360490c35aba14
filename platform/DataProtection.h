#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

// Protection of small secrets for the local machine: AES-256-GCM under a
// 32-byte machine key kept at <root>/etc/morlux/machine.key, made on first
// protection. The key is readable by root and the administrators group (0640
// in a 0750 folder, both of that group; 0600 and 0700 without such a group),
// from the moment it is made. A blob is "MDP1", a 12-byte nonce, the
// ciphertext and the 16-byte tag.
namespace platform {

QString machineKeyPath();

// Nothing when the machine key can be neither read nor made. A key made here
// gets the group (the administrators group) and its mode before its bytes.
std::optional<QByteArray> protectForMachine(const QByteArray& plain, std::optional<gid_t> group);

// Whether the bytes have the form of a blob protectForMachine makes.
bool isMachineProtected(const QByteArray& bytes);

// Nothing when the blob is not ours, was made with another key, was altered,
// or the key cannot be read. *keyError, when given: the errno of reading the
// key (EACCES: this user may not read it, ENOENT: there is none), 0 when the
// key was read. Never throws.
std::optional<QByteArray> unprotectForMachine(const QByteArray& blob, int* keyError = nullptr);

// Gives an existing key and its folder the rights above for the group (keys
// made by older versions were root's alone). Links are never followed. 0 when
// done or when there is no key, else the errno.
int secureMachineKey(std::optional<gid_t> group);

}  // namespace platform
