/*
 * Reads an XGBoost model from JSON text or from UBJSON bytes into an XgbModel. Each format has its
 * own parser, but both build the same Value tree, and read_model then checks that tree and copies
 * out what it needs. The UBJSON path also filters by key while parsing, so unwanted members are
 * stepped over and never stored. Failures travel up as false with a message in error, and the
 * output may be partly filled by then.
 */
#include <velkor/core/xgb_json.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace velkor::core {

namespace {

// A small JSON document model: arrays of numbers are kept as one vector of
// doubles, which is what a model file mostly holds.
struct Value {
    // kind tells which field holds the data: number for Number and for Bool (1 or 0), text for
    // String, numbers for NumberArray, items for Array, members for Object. Both parsers leave an
    // empty array as NumberArray.
    enum Kind { Null, Bool, Number, String, Array, NumberArray, Object } kind = Null;
    double number = 0.0;
    std::string text;
    std::vector<double> numbers;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    // Searches in document order, so the first of two equal keys wins. A value that is not an
    // object gives null, as does an absent key. The pointer refers into this Value and lasts only
    // as long as it stays unchanged.
    const Value* get(const char* key) const {
        if (kind != Object) return nullptr;
        for (const auto& kv : members)
            if (kv.first == key) return &kv.second;
        return nullptr;
    }
};

class Parser {
public:
    // Keeps pointers into the caller's buffer, which needs no terminating zero because reads are
    // checked against end_.
    Parser(const char* s, size_t n) : p_(s), end_(s + n) {}

    bool parse(Value& out, std::string& error) {
        if (!value(out, 0)) {
            // Inner failures have normally left a more exact message in error_; the general one is
            // a fallback.
            error = error_.empty() ? "malformed JSON" : error_;
            return false;
        }
        skip();
        return true;
    }

private:
    const char* p_;
    const char* end_;
    std::string error_;

    void skip() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool fail(const char* what) {
        error_ = what;
        return false;
    }
    bool literal(const char* word) {
        size_t k = std::strlen(word);
        // The length is compared first so that memcmp stays inside the buffer.
        if ((size_t) (end_ - p_) < k || std::memcmp(p_, word, k) != 0) return fail("malformed JSON literal");
        p_ += k;
        return true;
    }
    bool number(double& out) {
        const char* start = p_;
        if (p_ < end_ && (*p_ == '-' || *p_ == '+')) ++p_;
        // Takes the longest run of characters that can occur in a number and leaves the grammar to
        // from_chars. "1-2" is taken as one run, but from_chars stops after the 1, so the r.ptr
        // test rejects it.
        while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '-' ||
                             *p_ == '+'))
            ++p_;
        const char* s = start;
        // from_chars does not accept a leading plus sign.
        if (s < p_ && *s == '+') ++s;
        auto r = std::from_chars(s, p_, out);
        if (r.ec != std::errc() || r.ptr != p_) return fail("malformed JSON number");
        return true;
    }
    bool string(std::string& out) {
        ++p_;  // opening quote
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\') {
                // Moves onto the escaped character, and fails if the document ends right after the
                // backslash.
                if (++p_ >= end_) return fail("malformed JSON string");
                switch (*p_) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'u':
                        // Not needed for the keys read here: kept as written.
                        out += "\\u";
                        break;
                    // Covers the quote, backslash and slash, which stand for themselves.
                    default: out += *p_;
                }
                ++p_;
                continue;
            }
            out += *p_++;
        }
        if (p_ >= end_) return fail("malformed JSON string");
        ++p_;
        return true;
    }
    // Chooses the branch from the first character. v must be freshly constructed, because the
    // branches append to its containers and null simply leaves the default kind.
    bool value(Value& v, int depth) {
        // Limits the recursion, and with it the stack that a deeply nested document can use.
        if (depth > 64) return fail("JSON nested too deeply");
        skip();
        if (p_ >= end_) return fail("unexpected end of JSON");
        char ch = *p_;
        if (ch == '{') {
            v.kind = Value::Object;
            ++p_;
            skip();
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                return true;
            }
            while (true) {
                skip();
                // This is also reached after a comma, so a trailing comma before the closing brace
                // is an error.
                if (p_ >= end_ || *p_ != '"') return fail("malformed JSON object");
                std::string key;
                if (!string(key)) return false;
                skip();
                if (p_ >= end_ || *p_ != ':') return fail("malformed JSON object");
                ++p_;
                // The member is stored first and parsed in place, which avoids moving a large
                // subtree afterwards. The nested call only changes that child, so the reference
                // stays valid.
                v.members.emplace_back(std::move(key), Value());
                if (!value(v.members.back().second, depth + 1)) return false;
                skip();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    return true;
                }
                return fail("malformed JSON object");
            }
        }
        if (ch == '[') {
            ++p_;
            skip();
            // Arrays start in the compact form and leave it only when an element is not a plain
            // number.
            v.kind = Value::NumberArray;
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                return true;
            }
            while (true) {
                skip();
                if (p_ >= end_) return fail("unexpected end of JSON");
                char c = *p_;
                bool is_number = c == '-' || (c >= '0' && c <= '9');
                if (v.kind == Value::NumberArray && is_number) {
                    double d;
                    if (!number(d)) return false;
                    v.numbers.push_back(d);
                } else {
                    // For [1, 2, "a"] the numbers 1 and 2 become two Number items when "a" is met,
                    // which keeps the order. Later numbers then go to items through value as well.
                    if (v.kind == Value::NumberArray) {
                        // A mixed array: move the numbers read so far to items.
                        v.kind = Value::Array;
                        for (double d : v.numbers) {
                            Value x;
                            x.kind = Value::Number;
                            x.number = d;
                            v.items.push_back(std::move(x));
                        }
                        v.numbers.clear();
                    }
                    v.items.emplace_back();
                    if (!value(v.items.back(), depth + 1)) return false;
                }
                skip();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    return true;
                }
                return fail("malformed JSON array");
            }
        }
        if (ch == '"') {
            v.kind = Value::String;
            return string(v.text);
        }
        if (ch == 't') {
            v.kind = Value::Bool;
            v.number = 1;
            return literal("true");
        }
        if (ch == 'f') {
            v.kind = Value::Bool;
            return literal("false");
        }
        if (ch == 'n') return literal("null");
        // Any other character ends up here; if it cannot start a number, from_chars reports the
        // error.
        v.kind = Value::Number;
        return number(v.number);
    }
};


// Universal Binary JSON (XGBoost's "ubj" format): big-endian numbers, typed
// and counted containers.
class UbjParser {
public:
    // Members whose key `keep` refuses are skipped without being stored.
    UbjParser(const unsigned char* s, size_t n, bool (*keep)(std::string_view) = nullptr)
        : p_(s), end_(s + n), keep_(keep) {}

    bool parse(Value& out, std::string& error) {
        // value receives its marker as an argument because elements of a typed container have none
        // of their own; here it is read from the stream.
        if (!value(out, 0, next())) {
            error = error_.empty() ? "malformed UBJSON" : error_;
            return false;
        }
        return true;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
    std::string error_;
    bool bad_ = false;
    bool (*keep_)(std::string_view) = nullptr;

    bool fail(const char* what) {
        error_ = what;
        return false;
    }
    // Payload bytes after a marker, or 0 when the size is not fixed or there is no payload.
    static size_t width(int t) {
        switch (t) {
            case 'i': case 'U': case 'C': return 1;
            case 'I': return 2;
            case 'l': case 'd': return 4;
            case 'L': case 'D': return 8;
            default: return 0;
        }
    }
    // Steps over one value of the given marker.
    bool skip(int marker, int depth) {
        // Walks the same layouts as value but stores nothing. The two must agree on how many bytes
        // each marker takes, or the parser would go on from the wrong position.
        if (depth > 64) return fail("UBJSON nested too deeply");
        if (marker < 0) return fail("unexpected end of UBJSON");
        if (marker == 'Z' || marker == 'N' || marker == 'T' || marker == 'F') return true;
        if (size_t k = width(marker)) {
            if ((size_t) (end_ - p_) < k) return fail("unexpected end of UBJSON");
            p_ += k;
            return true;
        }
        // Both the string marker and the high-precision number marker are followed by a length and
        // that many bytes of text.
        if (marker == 'S' || marker == 'H') {
            size_t k;
            if (!length(k) || (size_t) (end_ - p_) < k) return fail("unexpected end of UBJSON");
            p_ += k;
            return true;
        }
        if (marker == '[' || marker == '{') {
            const bool object = marker == '{';
            int type, first;
            long count;
            if (!header(type, count, first)) return false;
            auto one = [&]() -> bool {
                // Object entries begin with a key, written as a length and bytes without a string
                // marker.
                if (object) {
                    size_t k;
                    if (!length(k) || (size_t) (end_ - p_) < k) return fail("unexpected end of UBJSON");
                    p_ += k;
                }
                return skip(type >= 0 ? type : next(), depth + 1);
            };
            if (count >= 0) {
                // Fixed-size elements can be passed in one jump: 1000 values of type 'd' are 4000
                // bytes. Objects are excluded because keys lie between their values.
                if (type >= 0 && width(type) && !object) {
                    size_t bytes = (size_t) count * width(type);
                    if ((size_t) (end_ - p_) < bytes) return fail("unexpected end of UBJSON");
                    p_ += bytes;
                    return true;
                }
                for (long i = 0; i < count; ++i)
                    if (!one()) return false;
                return true;
            }
            const int close = object ? '}' : ']';
            while (first != close) {
                if (first < 0) return fail("unexpected end of UBJSON");
                if (object) {
                    // The byte in first opens the key's length, so it is given back for length to
                    // read. In an array, first is the element's own marker and is passed on
                    // instead.
                    --p_;
                    if (!one()) return false;
                } else if (!skip(first, depth + 1)) {
                    return false;
                }
                first = next();
            }
            return true;
        }
        return fail("unexpected UBJSON marker");
    }
    // Bytes come back as 0 to 255 and the end of input as -1, so the end cannot be confused with a
    // marker.
    int next() {
        if (p_ >= end_) {
            bad_ = true;
            return -1;
        }
        return *p_++;
    }
    bool raw(void* dst, size_t k) {
        if ((size_t) (end_ - p_) < k) return fail("unexpected end of UBJSON");
        unsigned char* d = static_cast<unsigned char*>(dst);
        // Reverses the bytes into the order of a little-endian host: 01 02 is stored as 02 01 and
        // read as 258.
        for (size_t i = 0; i < k; ++i) d[k - 1 - i] = p_[i];  // big-endian
        p_ += k;
        return true;
    }
    bool number(int type, double& out) {
        switch (type) {
            case 'i': { int8_t v; if (!raw(&v, 1)) return false; out = v; return true; }
            case 'U': { uint8_t v; if (!raw(&v, 1)) return false; out = v; return true; }
            case 'I': { int16_t v; if (!raw(&v, 2)) return false; out = v; return true; }
            case 'l': { int32_t v; if (!raw(&v, 4)) return false; out = v; return true; }
            // Integers beyond 2^53 may be rounded by the conversion to double.
            case 'L': { int64_t v; if (!raw(&v, 8)) return false; out = (double) v; return true; }
            case 'd': { float v; if (!raw(&v, 4)) return false; out = v; return true; }
            case 'D': { double v; if (!raw(&v, 8)) return false; out = v; return true; }
            default: return fail("unexpected UBJSON number type");
        }
    }
    // `k` big-endian numbers of one type, read in one pass.
    template <typename T, typename U>
    void take(size_t k, double* out) {
        for (size_t i = 0; i < k; ++i) {
            // The bytes are swapped as an unsigned integer and only then copied into T, so a
            // swapped pattern is never handled as a float. memcpy also copes with input that is
            // not aligned. The bounds were checked by numbers before this call.
            U u;
            std::memcpy(&u, p_ + i * sizeof(U), sizeof(U));
            if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
            if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
            if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
            T t;
            std::memcpy(&t, &u, sizeof(T));
            out[i] = (double) t;
        }
        p_ += k * sizeof(U);
    }
    bool numbers(int type, size_t k, double* out) {
        size_t w = width(type);
        if (w == 0) return fail("unexpected UBJSON number type");
        // Divides the bytes left instead of multiplying k, so a huge count cannot overflow. With
        // 10 bytes left and 4-byte elements, at most 2 fit.
        if ((size_t) (end_ - p_) / w < k) return fail("unexpected end of UBJSON");
        switch (type) {
            case 'i': take<int8_t, uint8_t>(k, out); break;
            case 'U': take<uint8_t, uint8_t>(k, out); break;
            case 'I': take<int16_t, uint16_t>(k, out); break;
            case 'l': take<int32_t, uint32_t>(k, out); break;
            case 'L': take<int64_t, uint64_t>(k, out); break;
            case 'd': take<float, uint32_t>(k, out); break;
            case 'D': take<double, uint64_t>(k, out); break;
            default: return fail("unexpected UBJSON number type");
        }
        return true;
    }
    bool length(size_t& out) {
        double d;
        // A length is itself a number with its own marker, so any numeric type can carry it.
        if (!number(next(), d) || d < 0) return fail("malformed UBJSON length");
        out = (size_t) d;
        // Limits what a false count can make value allocate before the data is read. The limit is
        // looser than the bytes left, 864 for 100 bytes, so callers that read bytes still make
        // their own exact check.
        if (out > (size_t) (end_ - p_) * 8 + 64) return fail("UBJSON length beyond the document");
        return true;
    }
    bool text(std::string& out) {
        size_t k;
        if (!length(k)) return false;
        if ((size_t) (end_ - p_) < k) return fail("unexpected end of UBJSON");
        out.assign(reinterpret_cast<const char*>(p_), k);
        p_ += k;
        return true;
    }
    // Leaves out 'C', which has a width of 1 but holds a character rather than a number.
    static bool numeric(int t) { return t == 'i' || t == 'U' || t == 'I' || t == 'l' || t == 'L' || t == 'd' || t == 'D'; }
    // Optional "$type" and "#count" of a container.
    bool header(int& type, long& count, int& first) {
        // On return, count is -1 when none was given, and first then holds the first byte of the
        // content or the closing bracket. With a count, first is just the '#' and has no further
        // use, and no closing bracket follows the elements.
        type = -1;
        count = -1;
        first = next();
        if (first == '$') {
            type = next();
            first = next();
            // Typed elements carry no markers, so without a count a closing bracket could not be
            // told from data.
            if (first != '#') return fail("a typed UBJSON container needs a count");
        }
        if (first == '#') {
            size_t k;
            if (!length(k)) return false;
            count = (long) k;
        }
        return true;
    }
    // Fills v from the bytes after the marker. As in the JSON parser, v must be fresh, and null
    // leaves the default kind.
    bool value(Value& v, int depth, int marker) {
        if (depth > 64) return fail("UBJSON nested too deeply");
        if (marker < 0) return fail("unexpected end of UBJSON");
        if (marker == 'Z' || marker == 'N') return true;
        if (marker == 'T' || marker == 'F') {
            v.kind = Value::Bool;
            v.number = marker == 'T';
            return true;
        }
        if (numeric(marker)) {
            v.kind = Value::Number;
            return number(marker, v.number);
        }
        if (marker == 'C') {
            v.kind = Value::String;
            int ch = next();
            if (ch < 0) return fail("unexpected end of UBJSON");
            v.text.assign(1, (char) ch);
            return true;
        }
        if (marker == 'S' || marker == 'H') {
            v.kind = Value::String;
            return text(v.text);
        }
        if (marker == '[') {
            int type, first;
            long count;
            if (!header(type, count, first)) return false;
            v.kind = Value::NumberArray;
            if (count >= 0) {
                if (type >= 0 && numeric(type)) {
                    v.numbers.resize((size_t) count);
                    // The usual form of large node arrays: sized once and filled in one pass,
                    // without a marker per element.
                    return numbers(type, (size_t) count, v.numbers.data());
                }
                for (long i = 0; i < count; ++i) {
                    // A shared type is used for each element; otherwise each element brings its
                    // own marker.
                    int m = type >= 0 ? type : next();
                    if (!item(v, depth, m)) return false;
                }
                return true;
            }
            // first is already the marker of the first element, so the loop starts from it without
            // reading again.
            for (int m = first; m != ']'; m = next()) {
                if (m < 0) return fail("unexpected end of UBJSON");
                if (!item(v, depth, m)) return false;
            }
            return true;
        }
        if (marker == '{') {
            int type, first;
            long count;
            if (!header(type, count, first)) return false;
            v.kind = Value::Object;
            auto member = [&](void) -> bool {
                size_t k;
                if (!length(k) || (size_t) (end_ - p_) < k) return fail("unexpected end of UBJSON");
                // The key is a view into the input and is copied to a string only if the member is
                // kept.
                std::string_view key(reinterpret_cast<const char*>(p_), k);
                p_ += k;
                int m = type >= 0 ? type : next();
                // The filter applies at each level of nesting, so a wanted key inside a refused
                // object is dropped with it. The marker has already been read and is handed on to
                // skip.
                if (keep_ && !keep_(key)) return skip(m, depth + 1);
                v.members.emplace_back(std::string(key), Value());
                return value(v.members.back().second, depth + 1, m);
            };
            if (count >= 0) {
                for (long i = 0; i < count; ++i)
                    if (!member()) return false;
                return true;
            }
            // Without a count the first byte read belongs to the first key's length.
            while (first != '}') {
                if (first < 0) return fail("unexpected end of UBJSON");
                --p_;
                if (!member()) return false;
                first = next();
            }
            return true;
        }
        return fail("unexpected UBJSON marker");
    }
    // One element of an untyped array: numbers stay in the compact form
    // while every element is a number.
    bool item(Value& v, int depth, int m) {
        if (v.kind == Value::NumberArray && numeric(m)) {
            double d;
            if (!number(m, d)) return false;
            v.numbers.push_back(d);
            return true;
        }
        // The first element that is not a number moves the earlier ones to items. An array of
        // objects switches at its first element, when there are none to move.
        if (v.kind == Value::NumberArray) {
            v.kind = Value::Array;
            for (double d : v.numbers) {
                Value x;
                x.kind = Value::Number;
                x.number = d;
                v.items.push_back(std::move(x));
            }
            v.numbers.clear();
        }
        v.items.emplace_back();
        return value(v.items.back(), depth + 1, m);
    }
};

// A number given as a JSON number or as text ("3", "[5E-1]" is not one).
bool as_long(const Value* v, long& out) {
    // On failure out keeps its earlier value, so callers can set a default first and ignore the
    // result.
    if (!v) return false;
    if (v->kind == Value::Number) {
        // A fraction is cut off towards zero.
        out = (long) v->number;
        return true;
    }
    if (v->kind == Value::String) {
        const char* s = v->text.data();
        auto r = std::from_chars(s, s + v->text.size(), out);
        return r.ec == std::errc();
    }
    return false;
}

// Returns null for an absent value or one that is not purely numeric. Otherwise the pointer refers
// into the document or to a shared empty vector, so nothing is copied.
const std::vector<double>* numbers_of(const Value* v) {
    static const std::vector<double> empty;
    if (!v) return nullptr;
    if (v->kind == Value::NumberArray) return &v->numbers;
    if (v->kind == Value::Array && v->items.empty()) return &empty;
    return nullptr;
}

}  // namespace

namespace {

// Checks the kind of model first, then copies its header, trees and objective. The caller may
// discard doc afterwards, as out holds copies and no pointers into it.
bool read_model(const Value& doc, XgbModel& out, std::string& error) {
    const Value* learner = doc.get("learner");
    const Value* params = learner ? learner->get("learner_model_param") : nullptr;
    const Value* gb = learner ? learner->get("gradient_booster") : nullptr;
    if (!params || !gb) {
        error = "the document is not an XGBoost model";
        return false;
    }
    // These defaults describe a single-output model and stay in force for parameters that cannot
    // be read.
    long num_class = 0, num_target = 1, num_feature = 0;
    as_long(params->get("num_class"), num_class);
    as_long(params->get("num_target"), num_target);
    as_long(params->get("num_feature"), num_feature);
    // Both 0 and 1 classes mean one output per row.
    if (num_class > 1 || num_target > 1) {
        error = "the model has several outputs (classes or targets); only single-output models can be decomposed";
        return false;
    }
    const Value* name = gb->get("name");
    if (!name || name->kind != Value::String || name->text != "gbtree") {
        error = "only gbtree boosters can be decomposed (this one is '" + (name ? name->text : std::string("?")) + "')";
        return false;
    }
    const Value* model = gb->get("model");
    const Value* trees = model ? model->get("trees") : nullptr;
    // An empty list is parsed as NumberArray, so that kind has to be accepted too; it gives a
    // model with no trees.
    if (!trees || (trees->kind != Value::Array && trees->kind != Value::NumberArray)) {
        error = "the model has no trees";
        return false;
    }
    size_t end = trees->items.size();
    const Value* attributes = learner->get("attributes");
    long best = -1;
    // Keeps only the trees up to and including the best iteration. iteration_indptr holds the
    // offset where each iteration's trees begin: with 0, 2, 4, 6 and best = 1, end is 4. If the
    // attribute is absent or the offsets are too short, all trees are used.
    if (attributes && as_long(attributes->get("best_iteration"), best) && best >= 0) {
        const std::vector<double>* indptr = numbers_of(model->get("iteration_indptr"));
        if (indptr && (size_t) best + 1 < indptr->size()) end = std::min(end, (size_t) (*indptr)[(size_t) best + 1]);
    }
    out.n_features = num_feature > 0 ? (size_t) num_feature : 0;
    // NaN remains as the sign that no single base score could be read, so users of the model have
    // to test for it.
    out.base_score = std::numeric_limits<double>::quiet_NaN();
    if (const Value* bs = params->get("base_score")) {
        if (bs->kind == Value::Number) {
            out.base_score = bs->number;
        } else if (bs->kind == Value::String) {
            std::string s = bs->text;
            // Strips brackets and blanks: "[5E-1]" leaves "5E-1", which is 0.5. For "[]" z falls
            // before a and the text is ignored, and a comma means several scores, which also
            // leaves NaN.
            size_t a = s.find_first_not_of("[ "), z = s.find_last_not_of("] ");
            if (a != std::string::npos && z != std::string::npos && z >= a && s.find(',') == std::string::npos) {
                double d;
                auto r = std::from_chars(s.data() + a, s.data() + z + 1, d);
                // The whole stripped text must be a number, not just its beginning.
                if (r.ec == std::errc() && r.ptr == s.data() + z + 1) out.base_score = d;
            }
        }
    }
    out.trees.clear();
    out.trees.reserve(end);
    for (size_t t = 0; t < end; ++t) {
        const Value& tv = trees->items[t];
        const std::vector<double>* lc = numbers_of(tv.get("left_children"));
        const std::vector<double>* rc = numbers_of(tv.get("right_children"));
        const std::vector<double>* si = numbers_of(tv.get("split_indices"));
        const std::vector<double>* sc = numbers_of(tv.get("split_conditions"));
        const std::vector<double>* dl = numbers_of(tv.get("default_left"));
        // split_type may be absent, in which case the splits are taken as numerical; the other
        // five arrays are required.
        const std::vector<double>* st = numbers_of(tv.get("split_type"));
        if (!lc || !rc || !si || !sc || !dl) {
            error = "tree " + std::to_string(t) + " lacks its node arrays";
            return false;
        }
        size_t n = lc->size();
        // One index runs over all the arrays below, so they must have equal lengths.
        if (rc->size() != n || si->size() != n || sc->size() != n || dl->size() != n || (st && st->size() != n)) {
            error = "tree " + std::to_string(t) + " has node arrays of different lengths";
            return false;
        }
        XgbTree tree;
        tree.left.resize(n);
        tree.right.resize(n);
        tree.feature.resize(n);
        tree.threshold.resize(n);
        tree.default_left.resize(n);
        tree.value.resize(n);
        for (size_t i = 0; i < n; ++i) {
            tree.left[i] = (int64_t) (*lc)[i];
            tree.right[i] = (int64_t) (*rc)[i];
            tree.feature[i] = (int64_t) (*si)[i];
            // Rounds to float and back, so a decimal such as 0.1 in JSON text gives the same value
            // as a 4-byte float in UBJSON. Comparisons near a threshold then agree between the two
            // formats.
            double c = (double) (float) (*sc)[i];
            tree.threshold[i] = c;
            // The source keeps split thresholds and leaf values in one array. Both fields get the
            // number, and whether the node has children tells which one applies.
            tree.value[i] = c;
            tree.default_left[i] = (*dl)[i] != 0 ? 1 : 0;
            // Only nodes with a left child are tested, because a leaf makes no split.
            if (st && (*st)[i] != 0 && tree.left[i] >= 0) {
                error = "the model has categorical splits, which cannot be decomposed";
                return false;
            }
        }
        out.trees.push_back(std::move(tree));
    }
    // Cleared first, so a model without a readable objective name gives an empty string rather
    // than what out held before.
    out.objective.clear();
    if (const Value* obj = learner->get("objective"))
        if (const Value* nm = obj->get("name"))
            if (nm->kind == Value::String) out.objective = nm->text;
    return true;
}

}  // namespace

// Parses the entire text into a temporary tree, with no filter on keys, and reads the model from
// it. Either step can fail and set error.
bool read_xgb_json(const char* text, size_t size, XgbModel& out, std::string& error) {
    Value doc;
    if (!Parser(text, size).parse(doc, error)) return false;
    return read_model(doc, out, error);
}

namespace {

// The members the reader looks at; the rest of the document is skipped.
bool wanted(std::string_view key) {
    // Each key that read_model looks up must be listed, including the objects on the way to it. A
    // key that is left out would still work for JSON but would seem absent in UBJSON. The set is
    // built once, and its views refer to string literals, which live as long as the program.
    static const std::unordered_set<std::string_view> keys = {
        "learner", "learner_model_param", "gradient_booster", "model", "trees", "iteration_indptr", "attributes",
        "best_iteration", "objective", "name", "num_class", "num_target", "num_feature", "base_score",
        "left_children", "right_children", "split_indices", "split_conditions", "default_left", "split_type"};
    return keys.count(key) != 0;
}

}  // namespace

bool read_xgb_ubj(const unsigned char* data, size_t size, XgbModel& out, std::string& error) {
    Value doc;
    // Passing wanted keeps the temporary tree small, since members the reader has no use for are
    // skipped during parsing.
    if (!UbjParser(data, size, wanted).parse(doc, error)) return false;
    return read_model(doc, out, error);
}

}  // namespace velkor::core
