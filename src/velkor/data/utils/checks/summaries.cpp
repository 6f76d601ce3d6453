// Object cells read once at C level for the data summary (the statistics
// module): numbers split from the other values, texts counted by category,
// and the distinct values a reader needs to read.
#include "common.h"

namespace velkor::data::checks {

namespace {

// Columns of categories repeat a few texts: up to this many distinct texts,
// an array is counted as it is read, without its cells being stored.
constexpr size_t kFewTexts = 1 << 12;

// The counts count_cells gives of an object array whose present values are
// all texts, at most kFewTexts distinct ones, read in one pass (cells are
// classified as scan_cells classifies them).  False, with nothing counted,
// for any other array: it is left to scan_cells and count_texts.
bool count_few_texts(PyObject* const* obj, size_t n, size_t& missing, cs::Counts& out) {
    struct Held {
        std::vector<PyObject*> refs;
        ~Held() {
            for (PyObject* o : refs) Py_DECREF(o);
        }
    } held;  // the texts the index points into stay alive until it is done
    // The texts seen lately, by address, with their ids: most cells are one
    // of them.
    struct Seen {
        PyObject* o = nullptr;
        size_t id = 0;
    } recent[256];
    cs::TextIndex ids;
    std::vector<cs::Text> texts;
    std::vector<size_t> first;
    std::vector<int64_t> count;
    size_t gaps = 0;
    for (size_t i = 0; i < n; ++i) {
        PyObject* o = obj[i];
        Seen& seen = recent[(reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15ULL) >> 56];
        if (seen.o == o) {
            ++count[seen.id];
            continue;
        }
        if (o == Py_None) {
            ++gaps;
            continue;
        }
        if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) <= (Py_ssize_t) UINT32_MAX) {
            const cs::Text t = text_of(o);
            Py_INCREF(o);
            held.refs.push_back(o);
            const size_t id = ids.id(t);
            if (id == count.size()) {
                if (count.size() == kFewTexts) return false;
                texts.push_back(t);
                first.push_back(i);
                count.push_back(0);
            }
            ++count[id];
            seen.o = o;
            seen.id = id;
            continue;
        }
        if (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o))) {
            ++gaps;
            continue;
        }
        if (PyFloat_Check(o) || PyBool_Check(o) || PyLong_CheckExact(o)) return false;
        if (o == lib.NaT.ptr() || o == lib.NA.ptr() || truthy(lib.checknull(handle(o)))) {
            ++gaps;
            continue;
        }
        return false;
    }
    missing = gaps;
    out = cs::order_text_counts(texts.data(), first, count);
    return true;
}

// count_cells of several arrays, none of a few distinct texts only: the
// cells are read one array after the other, the texts are then counted on
// the call's workers, one array each.
object count_read_cells(nb::list inputs) {
    size_t m = nb::len(inputs);
    auto counted = [](size_t missing, handle array, cs::Counts& c) -> object {
        return nb::make_tuple(nb::int_(missing), array.attr("take")(positions_array(c.first)),
                              int64_array(std::move(c.count)));
    };
    size_t cells_in_all = 0;
    for (handle array : inputs) cells_in_all += nb::len(array);
    const size_t workers = velkor::core::values_bound(cells_in_all);
    if (velkor::core::planned_workers(m, workers) <= 1) {
        // One column after another, each counted as soon as it is read: the
        // memory of a column's cells serves the next one, which reading them
        // all first would have to fill afresh.
        velkor::core::segments::CacheHold hold;
        nb::list out;
        for (size_t k = 0; k < m; ++k) {
            object array = object_values(inputs[k]);
            Cells cells = scan_cells(static_cast<PyObject* const*>(buffer_of(array)), nb::len(array));
            if (cells.numbers != 0 || cells.others != 0) {
                out.append(nb::none());
                continue;
            }
            cs::Counts c;
            {
                kit::nogil release;
                c = cs::count_texts(cells.text.data(), cells.n);
            }
            out.append(counted(cells.missing, array, c));
        }
        return out;
    }
    std::vector<object> arrays(m);
    std::vector<Cells> cells(m);
    std::vector<uint8_t> texts_only(m, 0);
    for (size_t k = 0; k < m; ++k) {
        arrays[k] = object_values(inputs[k]);
        size_t n = nb::len(arrays[k]);
        cells[k] = scan_cells(static_cast<PyObject* const*>(buffer_of(arrays[k])), n);
        texts_only[k] = cells[k].numbers == 0 && cells[k].others == 0;
    }
    std::vector<cs::Counts> counts(m);
    {
        kit::nogil release;
        velkor::core::parallel_for(m, [&](size_t k) {
            if (texts_only[k]) counts[k] = cs::count_texts(cells[k].text.data(), cells[k].n);
        }, workers);
    }
    nb::list out;
    for (size_t k = 0; k < m; ++k) {
        if (!texts_only[k]) {
            out.append(nb::none());
            continue;
        }
        out.append(counted(cells[k].missing, arrays[k], counts[k]));
    }
    return out;
}

// The cells of values read as an object array, with float() of its text
// cells (ok and value per cell).
struct FloatRead {
    object arr;
    Cells cells;
    std::vector<uint8_t> ok;
    std::vector<double> value;
};

FloatRead read_float_cells(handle values) {
    FloatRead read;
    read.arr = object_values(values);
    read.cells = scan_cells(static_cast<PyObject* const*>(buffer_of(read.arr)), nb::len(read.arr));
    parse_float_cells(read.cells, read.ok, read.value);
    return read;
}

}  // namespace

// (state, numbers): state 0 for a value summarised (number[i] is float() of
// it), 1 for a missing value, 2 for an infinite one.  A summarised value that
// float() refuses raises float()'s error (the first in row order).
object float_cells(handle values) {
    FloatRead read = read_float_cells(values);
    const Cells& c = read.cells;
    const size_t n = c.n;
    std::vector<uint8_t> state(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (c.tag[i] == kMissing) {
            state[i] = 1;
        } else if (cell_is_inf(c, i)) {
            state[i] = 2;
        } else if (c.tag[i] == kNumber) {
            read.value[i] = c.num[i];
        } else if (c.tag[i] == kText) {
            if (!read.ok[i]) raise_float_error(c.obj[i]);
        } else if (!float_of_object(c.obj[i], &read.value[i])) {
            raise_float_error(c.obj[i]);
        }
    }
    return nb::make_tuple(kit::to_numpy(std::move(state)), kit::to_numpy(std::move(read.value)));
}

// (missing, infinite, numbers, others): the counts of missing and infinite
// values, float() of the values it reads (row order), and the remaining
// values (row order) as an object array.
object split_cells(handle values) {
    FloatRead read = read_float_cells(values);
    const Cells& c = read.cells;
    const size_t n = c.n;
    size_t missing = 0, inf = 0;
    std::vector<double> numbers;
    std::vector<size_t> others;
    numbers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (c.tag[i] == kMissing) {
            ++missing;
            continue;
        }
        if (cell_is_inf(c, i)) {
            ++inf;
            continue;
        }
        double v;
        switch (c.tag[i]) {
            case kNumber: numbers.push_back(c.num[i]); break;
            case kText:
                if (read.ok[i])
                    numbers.push_back(read.value[i]);
                else
                    others.push_back(i);
                break;
            default:
                if (float_of_object(c.obj[i], &v))
                    numbers.push_back(v);
                else
                    others.push_back(i);
        }
    }
    return nb::make_tuple(nb::int_(missing), nb::int_(inf), kit::to_numpy(std::move(numbers)),
                          read.arr.attr("take")(positions_array(others)));
}

// split_cells of an object array of at most kFewTexts distinct objects
// (by identity), each None, a float, a bool, an int or a text, in one pass:
// each distinct object is classified once, as scan_cells and split_cells
// classify it, and the texts that float() refuses are counted as count_cells
// counts them.  (missing, infinite, numbers, categories, counts), or None for
// any other array (left to split_cells).
object split_few_cells(handle values) {
    object arr = object_values(values);
    const size_t n = nb::len(arr);
    PyObject* const* obj = static_cast<PyObject* const*>(buffer_of(arr));
    enum : uint8_t { kIsGap, kIsInf, kIsNum, kIsText };
    struct Kind {
        uint8_t what;
        double value;
        size_t text;  // id of a kIsText object's text
    };
    std::vector<Kind> kinds;
    // Open addressing by address: slot -> index in `kinds` + 1 (0: empty).
    constexpr size_t kSlots = 4 * kFewTexts;
    std::vector<PyObject*> key(kSlots, nullptr);
    std::vector<uint32_t> slot(kSlots, 0);
    cs::TextIndex ids;
    std::vector<cs::Text> texts;
    std::vector<size_t> first;
    std::vector<int64_t> count;
    std::vector<double> numbers;
    numbers.reserve(n);
    size_t missing = 0, inf = 0;
    for (size_t i = 0; i < n; ++i) {
        PyObject* o = obj[i];
        size_t h = (size_t) ((reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15ULL) >> 50) & (kSlots - 1);
        while (key[h] != o && key[h] != nullptr) h = (h + 1) & (kSlots - 1);
        if (key[h] == nullptr) {
            if (kinds.size() == kFewTexts) return nb::none();
            Kind k{kIsGap, 0.0, 0};
            if (o == Py_None || o == lib.NaT.ptr() || o == lib.NA.ptr()) {
                k.what = kIsGap;
            } else if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) <= (Py_ssize_t) UINT32_MAX) {
                double v = 0.0;
                if (text_reads_as_number(o, &v)) {  // the array's reference keeps the text alive
                    k.what = kIsNum;
                    k.value = v;
                } else {
                    const cs::Text t = text_of(o);
                    k.what = kIsText;
                    k.text = ids.id(t);
                    if (k.text == texts.size()) {
                        texts.push_back(t);
                        first.push_back(i);
                        count.push_back(0);
                    }
                }
            } else if (PyFloat_Check(o)) {
                const double v = PyFloat_AS_DOUBLE(o);
                k.what = v != v ? kIsGap : std::isinf(v) ? kIsInf : kIsNum;
                k.value = v;
            } else if (PyBool_Check(o)) {
                k.what = kIsNum;
                k.value = o == Py_True ? 1.0 : 0.0;
            } else if (PyLong_CheckExact(o)) {
                const double v = PyLong_AsDouble(o);
                if (v == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return nb::none();
                }
                k.what = kIsNum;
                k.value = v;
            } else {
                return nb::none();
            }
            kinds.push_back(k);
            key[h] = o;
            slot[h] = (uint32_t) kinds.size();
        }
        const Kind& k = kinds[slot[h] - 1];
        switch (k.what) {
            case kIsGap: ++missing; break;
            case kIsInf: ++inf; break;
            case kIsNum: numbers.push_back(k.value); break;
            default: ++count[k.text];
        }
    }
    cs::Counts c = cs::order_text_counts(texts.data(), first, count);
    return nb::make_tuple(nb::int_(missing), nb::int_(inf), kit::to_numpy(std::move(numbers)),
                          arr.attr("take")(positions_array(c.first)), int64_array(std::move(c.count)));
}

// (missing, categories, counts) of an object array whose present values are
// all texts: the distinct texts in ascending order and their counts.  None
// for any other array.
object count_cells(handle values) {
    object arr = object_values(values);
    size_t n = nb::len(arr);
    {
        size_t missing = 0;
        cs::Counts counts;
        if (count_few_texts(static_cast<PyObject* const*>(buffer_of(arr)), n, missing, counts))
            return nb::make_tuple(nb::int_(missing), arr.attr("take")(positions_array(counts.first)),
                                  int64_array(std::move(counts.count)));
    }
    Cells c = scan_cells(static_cast<PyObject* const*>(buffer_of(arr)), n);
    if (c.numbers > 0 || c.others > 0) return nb::none();
    cs::Counts counts;
    {
        kit::nogil release;
        counts = cs::count_texts(c.text.data(), n);
    }
    return nb::make_tuple(nb::int_(c.missing), arr.attr("take")(positions_array(counts.first)),
                          int64_array(std::move(counts.count)));
}

// count_cells of several arrays.  Arrays of a few distinct texts are counted
// as they are read; the others go to count_read_cells.
object count_cells_many(handle values_list) {
    nb::list inputs = nb::list(values_list);
    size_t m = nb::len(inputs);
    std::vector<object> done(m);
    nb::list rest;
    for (size_t k = 0; k < m; ++k) {
        object array = object_values(inputs[k]);
        size_t missing = 0;
        cs::Counts c;
        if (count_few_texts(static_cast<PyObject* const*>(buffer_of(array)), nb::len(array), missing, c))
            done[k] = nb::make_tuple(nb::int_(missing), array.attr("take")(positions_array(c.first)),
                                     int64_array(std::move(c.count)));
        else
            rest.append(array);
    }
    object counted = nb::len(rest) ? count_read_cells(rest) : object(nb::list());
    nb::list out;
    for (size_t k = 0, r = 0; k < m; ++k) out.append(done[k].is_valid() ? done[k] : object(counted[r++]));
    return out;
}

// (kept, codes) of an object array, for readers that give equal texts equal
// results: `kept` the positions of the values to read (each distinct text
// once, at its first occurrence, and every other present value), `codes[i]`
// the index in `kept` of the value of row i (-1 for a missing value).
object distinct_cells(handle values) {
    object arr = object_values(values);
    size_t n = nb::len(arr);
    Cells c = scan_cells(static_cast<PyObject* const*>(buffer_of(arr)), n);
    std::vector<int64_t> kept, codes(n, -1), text_code;
    {
        kit::nogil release;
        cs::TextIndex ids(n);
        for (size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(c.text[i + kAhead].data);
            if (c.tag[i] == kMissing) continue;
            if (c.tag[i] == kText) {
                size_t id = ids.id(c.text[i]);
                if (id == text_code.size()) {
                    text_code.push_back((int64_t) kept.size());
                    kept.push_back((int64_t) i);
                }
                codes[i] = text_code[id];
            } else {
                codes[i] = (int64_t) kept.size();
                kept.push_back((int64_t) i);
            }
        }
    }
    return nb::make_tuple(int64_array(std::move(kept)), int64_array(std::move(codes)));
}

}  // namespace velkor::data::checks
