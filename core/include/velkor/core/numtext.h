// velkor core: reading numbers from text the way two reference readers do.
//
//  * float_text   — the interpreter's float(): blanks around, underscores
//                   between digits, inf/infinity/nan in any case with a sign,
//                   exponent forms, correctly rounded value.  The caller
//                   hands over the text already reduced to ASCII the way the
//                   interpreter reduces it (Unicode decimal digits become
//                   '0'..'9', Unicode blanks become ' ', any other non-ASCII
//                   character makes the text unreadable).
//  * table_text   — the data-frame library's to_numeric(errors="coerce") on
//                   one text, given as its UTF-8 bytes: whether the result is
//                   a number (true) or NaN (false).
//
// Both are pure functions of the bytes; no Python dependency.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core::numtext {

struct TextRef {
    const char* data = nullptr;
    size_t size = 0;
};

// float() of an ASCII text; false where float() raises ValueError.  `value`
// may be null when only the test is wanted.
bool float_text(const char* s, size_t n, double* value);

// Column form: ok[i] = float_text(t[i]), value[i] its number (0 when not ok;
// value may be null).
void float_texts(const TextRef* t, size_t n, uint8_t* ok, double* value);

// to_numeric(errors="coerce") of one text: true when the result is not NaN.
bool table_text(const char* s, size_t n);

}  // namespace velkor::core::numtext
