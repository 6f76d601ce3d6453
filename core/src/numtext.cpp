#include <velkor/core/numtext.h>

// The decimal reader must round each product and sum on its own (no fused
// multiply-add), as the library it follows does.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace velkor::core::numtext {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The interpreter's ASCII blanks: space, \t, \n, \v, \f, \r.
inline bool is_blank(char c) { return c == ' ' || (unsigned char) (c - '\t') < 5; }

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char) (c - 'A' + 'a') : c; }

// Does [p, e) start with `word` (lower case), ignoring case?
inline bool starts_with_word(const char* p, const char* e, const char* word) {
    for (; *word; ++word, ++p)
        if (p >= e || lower(*p) != *word) return false;
    return true;
}

// Sign of the decimal magnitude of a mantissa/exponent text that the
// correctly rounded reader found out of range: positive means overflow.
bool magnitude_is_large(const char* p, const char* e) {
    long long int_digits = 0, frac_zeros = 0;
    bool seen_nonzero = false;
    while (p < e && is_digit(*p)) {
        if (*p != '0' || seen_nonzero) {
            seen_nonzero = true;
            ++int_digits;
        }
        ++p;
    }
    if (p < e && *p == '.') {
        ++p;
        while (p < e && is_digit(*p)) {
            if (!seen_nonzero) {
                if (*p == '0')
                    ++frac_zeros;
                else
                    seen_nonzero = true;
            }
            ++p;
        }
    }
    long long exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool neg = false;
        if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
        while (p < e && is_digit(*p)) {
            if (exponent < 1000000000LL) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (neg) exponent = -exponent;
    }
    long long magnitude = (int_digits > 0 ? int_digits : -frac_zeros) + exponent;
    return magnitude > 0;
}

// Correctly rounded value of an unsigned decimal text known to be well formed.
double decimal_value(const char* p, const char* e) {
    double v = 0.0;
    auto r = std::from_chars(p, e, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range)
        v = magnitude_is_large(p, e) ? std::numeric_limits<double>::infinity() : 0.0;
    return v;
}

}  // namespace

bool float_text(const char* s, size_t n, double* value) {
    if (value) *value = 0.0;
    if (n == 0) return false;
    bool underscores = false;
    for (size_t k = 0; k < n; ++k) {
        if (s[k] == '\0') return false;  // no embedded NUL
        underscores |= s[k] == '_';
    }

    // Underscores: each one between two digits; removed before reading.
    std::string cleaned;
    const char* p = s;
    const char* e = s + n;
    if (underscores) {
        cleaned.reserve(n);
        char prev = '\0';
        for (const char* c = s; c < e; ++c) {
            if (*c == '_') {
                if (!is_digit(prev)) return false;
            } else {
                cleaned.push_back(*c);
                if (prev == '_' && !is_digit(*c)) return false;
            }
            prev = *c;
        }
        if (prev == '_') return false;
        p = cleaned.data();
        e = p + cleaned.size();
    }

    while (p < e && is_blank(*p)) ++p;
    if (p == e) return false;
    while (e - p > 1 && is_blank(e[-1])) --e;

    const char* q = p;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    const char* body = q;

    size_t digits = 0;
    while (q < e && is_digit(*q)) ++q, ++digits;
    if (q < e && *q == '.') {
        ++q;
        while (q < e && is_digit(*q)) ++q, ++digits;
    }
    double v;
    if (digits > 0) {
        if (q < e && (*q == 'e' || *q == 'E')) {
            const char* r = q + 1;
            if (r < e && (*r == '+' || *r == '-')) ++r;
            const char* exp_digits = r;
            while (r < e && is_digit(*r)) ++r;
            if (r > exp_digits) q = r;  // otherwise the exponent is not part of the number
        }
        if (q != e) return false;
        if (!value) return true;
        v = decimal_value(body, e);
    } else {
        q = body;
        if (starts_with_word(q, e, "inf")) {
            q += 3;
            if (starts_with_word(q, e, "inity")) q += 5;
            v = std::numeric_limits<double>::infinity();
        } else if (starts_with_word(q, e, "nan")) {
            q += 3;
            v = std::numeric_limits<double>::quiet_NaN();
        } else {
            return false;
        }
        if (q != e) return false;
    }
    if (value) *value = negative ? -v : v;
    return true;
}

void float_texts(const TextRef* t, size_t n, uint8_t* ok, double* value) {
    for (size_t i = 0; i < n; ++i) ok[i] = float_text(t[i].data, t[i].size, value ? value + i : nullptr) ? 1 : 0;
}

namespace {

// Powers of ten 1e0 .. 1e308, each the correctly rounded double.
struct Powers {
    double e[309];
    Powers() {
        for (int k = 0; k <= 308; ++k) {
            std::string s = "1e" + std::to_string(k);
            std::from_chars(s.data(), s.data() + s.size(), e[k]);
        }
    }
};
const Powers& powers() {
    static const Powers p;
    return p;
}

inline int32_t wrap_add(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a + (uint32_t) b); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a - (uint32_t) b); }
inline int32_t wrap_mul10_add(int32_t a, int d) { return (int32_t) ((uint32_t) a * 10u + (uint32_t) d); }

inline bool equals_nocase(const char* p, size_t n, const char* word) {
    if (std::strlen(word) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(p[i]) != word[i]) return false;
    return true;
}

}  // namespace

// The library reads a text as a C string (up to the first NUL) with its own
// decimal reader: blanks before and after, an optional sign, at most 17
// significant digits kept (later integer digits raise the exponent), an
// optional fraction and exponent; a decimal exponent above 308 or an infinite
// product is an error.  Texts it cannot read are tried as the six spellings
// of infinity.  A text read as an integer is also handed to int(), which
// refuses an embedded NUL.
bool table_text(const char* s, size_t n) {
    size_t len = 0;
    while (len < n && s[len] != '\0') ++len;
    const bool has_nul = len < n;
    const char* end = s + len;
    const char* p = s;

    bool maybe_int = true;
    bool error = false;
    while (p < end && is_blank(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';

    const int max_digits = 17;
    double number = 0.0;
    int32_t exponent = 0;
    int num_digits = 0, num_decimals = 0;
    while (p < end && is_digit(*p)) {
        if (num_digits < max_digits) {
            double scaled = number * 10.0;
            number = scaled + (double) (*p - '0');
            ++num_digits;
        } else {
            exponent = wrap_add(exponent, 1);
        }
        ++p;
    }
    if (p < end && *p == '.') {
        maybe_int = false;
        ++p;
        while (num_digits < max_digits && p < end && is_digit(*p)) {
            double scaled = number * 10.0;
            number = scaled + (double) (*p - '0');
            ++p;
            ++num_digits;
            ++num_decimals;
        }
        if (num_digits >= max_digits)
            while (p < end && is_digit(*p)) ++p;
        exponent = wrap_sub(exponent, num_decimals);
    }
    if (num_digits == 0) {
        error = true;
    } else {
        if (negative) number = -number;
        if (p < end && (*p == 'e' || *p == 'E')) {
            maybe_int = false;
            ++p;
            bool exp_negative = false;
            if (p < end && (*p == '-' || *p == '+')) exp_negative = *p++ == '-';
            int exp_digits = 0;
            int32_t k = 0;
            while (exp_digits < max_digits && p < end && is_digit(*p)) {
                k = wrap_mul10_add(k, *p - '0');
                ++exp_digits;
                ++p;
            }
            exponent = exp_negative ? wrap_sub(exponent, k) : wrap_add(exponent, k);
            if (exp_digits == 0) --p;  // un-read one character: the text then has a remainder
        }
        const double* e = powers().e;
        if (exponent > 308) {
            error = true;
        } else if (exponent > 0) {
            number *= e[exponent];
        } else if (exponent < -308) {
            if (exponent < -616) {
                number = 0.0;
            } else {
                number /= e[-308 - exponent];
                number /= e[308];
            }
        } else {
            number /= e[-exponent];
        }
        if (std::isinf(number)) error = true;
        while (p < end && is_blank(*p)) ++p;
    }
    bool ok = !error && p == end;
    if (!ok) {
        return equals_nocase(s, len, "inf") || equals_nocase(s, len, "-inf") || equals_nocase(s, len, "+inf") ||
               equals_nocase(s, len, "infinity") || equals_nocase(s, len, "-infinity") ||
               equals_nocase(s, len, "+infinity");
    }
    if (maybe_int && has_nul) return false;
    return true;
}

}  // namespace velkor::core::numtext
