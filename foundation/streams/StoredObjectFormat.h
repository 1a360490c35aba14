#pragma once

#include <zlib.h>

// The zlib settings of every stored object. Object names are the MD5 of the
// compressed bytes, so changing any of these loses de-duplication against
// everything stored before: keep them as they are.
namespace storedformat {

inline constexpr int kLevel = Z_DEFAULT_COMPRESSION;  // -1, that is 6
inline constexpr int kWindowBits = 15;
inline constexpr int kMemoryLevel = 8;
inline constexpr int kStrategy = Z_DEFAULT_STRATEGY;
// The version text handed to the init calls; zlib checks its first digit.
inline constexpr const char* kZlibVersion = "1.2.3";
// Objects are encrypted in whole blocks; the last one is padded with zeros.
inline constexpr int kPadding = 8;

// deflateInit2 with the settings above; returns zlib's result.
int initDeflate(z_stream* stream);
// inflateInit for reading stored objects back; returns zlib's result.
int initInflate(z_stream* stream);

}  // namespace storedformat
