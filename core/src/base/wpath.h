// The byte form of a path: the one encoding under which a path is hashed into its `Id`, mixed
// into the nonce of a sealed chunk, and carried to a peer (also as a symbolic link's target).
//
// The form is the binary record encoding (codec.h) of a list of components, each component a
// list of u16 units, one unit per byte of the raw name: a u64 count of components, then for each
// a u64 count of units and the units as u16 little-endian. Names are raw bytes from the
// operating system; no character set is assumed.
//
// Two decodings exist. `bytes_to_path` is the plain inverse and accepts any path, absolute ones
// and ".." included, as a symbolic link's target needs. `bytes_to_relative_path` is for bytes
// from a peer that become a path the tree will touch: it accepts only a plain relative path and
// refuses anything else with an error instead of changing it. Every failure of either decoding
// is of kind `Permanent`: the bytes will never decode.
//
// Decorated file systems transform these bytes further (compressing, sealing); that lives with
// the decorators, not here.
//
// Thread rules: none; pure functions.
#pragma once

#include <filesystem>

#include "base/codec.h"
#include "shared.h"

namespace dovranel::wpath {

// The byte form of `path`. Components are split as the platform's parser does, except that
// repeated separators collapse, a trailing separator adds nothing and "." is kept only as the
// first component of a relative path: "/" (the root of an absolute path) first, then "." and
// ".." as written and every other name as its bytes. Never fails.
Bytes path_to_bytes(const std::filesystem::path& path);

// The path of a byte form: components are joined in order as a path join does (so a component
// "/" makes the result absolute again), each unit contributing its low 8 bits. For every
// relative path of plain names p, `bytes_to_path(path_to_bytes(p)) == p` byte for byte. Bytes
// after the encoded list are ignored. Fails with the decoder's error ("io error: failed to fill
// whole buffer") when the input ends early.
Result<std::filesystem::path> bytes_to_path(ByteView bytes);

// The path of a byte form that must name an entry inside a root: a relative path of plain names,
// or the empty path for the root itself. The result always encodes back to exactly `bytes`.
// Fails with the decoder's error when the input ends early, and with an error for an absolute path, a "." or ".." component, an empty name, a name holding
// a NUL byte or a "/", a unit above 255, or bytes after the encoded list.
Result<std::filesystem::path> bytes_to_relative_path(ByteView bytes);

}  // namespace dovranel::wpath
