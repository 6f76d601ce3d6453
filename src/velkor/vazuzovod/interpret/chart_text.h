// Texts of the interpreters' charts and tables: numbers written for people,
// and tooltip texts safe to hand to the browser.
#pragma once

#include <velkor/kit.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace velkor::interpret_text {

namespace nb = nanobind;

// A number with `digits` significant digits, without trailing zeros:
// 5.035000000001 -> "5.035", 2.0 -> "2", 163157.5 -> "163157.5" (digits 7).
inline std::string number(double v, int digits = 6) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    std::string s = buf;
    if (s == "-0") s = "0";
    return s;
}

// Fixed four decimals, as result titles show predictions.
inline std::string fixed4(double v) {
    if (!std::isfinite(v)) return number(v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

// A value as a label: whole floats as integers, other floats with 7
// significant digits, anything else through str().
inline std::string label_of(nb::handle v) {
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.0f", d);
            return std::string(buf) == "-0" ? "0" : buf;
        }
        return number(d, 7);
    }
    return velkor::kit::str_of(v);
}

// Text placed into tooltip HTML: markup characters and the braces of
// ECharts' formatter templates are written as character references.
inline std::string html(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '{': out += "&#123;"; break;
            case '}': out += "&#125;"; break;
            default: out += ch;
        }
    }
    return out;
}

}  // namespace velkor::interpret_text
