// File names from the cloud made safe to show and store as names of the
// mount. Pure functions; any thread may call.
//
// Titles arrive from cloud services and older versions of the filesystem
// unchecked: bytes that are not UTF-8 (names written in a legacy code page),
// CESU-8 surrogate halves (from services that store UTF-16), overlong forms
// (which can smuggle "/" or "." past a byte-wise check), code points beyond
// U+10FFFF, control characters (which break listings, terminals and the
// one-line log records) and "/" (the path separator, which no name may hold).
// The repaired name contains none of these, so every consumer can take it as
// one valid UTF-8 name component.
#pragma once

// Upper bound of a repaired name in bytes when the caller names none: the
// file systems' NAME_MAX.
#define UTF8NAME_DEFAULT_MAX 255

// Returns a newly allocated copy of `name` (release with free) in which
// - every ill-formed subsequence is taken as a unit, as Unicode's "maximal
//   subpart" practice defines it: a byte that cannot start a sequence, a
//   stray continuation byte, a truncated sequence, an overlong form, a
//   surrogate (U+D800..U+DFFF) or a code point above U+10FFFF;
// - every C0 control (U+0001..U+001F), DEL (U+007F) and C1 control
//   (U+0080..U+009F) is a unit of its own, and so is "/";
// and each unit is replaced by U+FFFD when `replace` is non-zero, or dropped
// when it is 0. Well-formed characters are kept as they are (no Unicode
// normalisation). The result is then cut, at a character boundary, to at most
// `max_bytes` bytes; 0 means UTF8NAME_DEFAULT_MAX.
//
// The title repair calls it with (0, 1): names up to NAME_MAX bytes, each
// defect marked by U+FFFD so that the user sees where the name was damaged.
//
// Null with errno: EINVAL for a null name, a negative `max_bytes`, or a result
// that is no usable name ("", "." or ".."); ENOMEM.
char* process_utf8name(const char* name, int max_bytes, int replace);
