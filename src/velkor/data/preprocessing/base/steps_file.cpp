// Reading a pipeline file.
//
// `save` writes the pipeline's steps with pickle.dump: a list of (step class,
// state dict) pairs.  A pickle is a program for a stack machine: it may call
// whatever it names, set attributes of whatever it reaches (BUILD on a class
// rewrites the class) and ask for any amount of memory.  So the file is not
// handed to pickle.  This machine of its own reads it, in two passes:
//
// 1. A pass over the instructions, building nothing: each must be one of
//    pickle's, whole within the file, of protocol 5 at most, none may refer
//    to objects outside the file (persistent ids, extension codes, out-of-band
//    buffers), and every memo slot must lie within what a file of its length
//    can fill.
// 2. The instructions run, and each makes only what a file of fitted steps
//    holds, from parts checked first:
//    - plain values (None, booleans, numbers, text, bytes, lists, tuples,
//      dicts, sets) and lazy ranges and slices;
//    - NumPy dtypes of numbers, booleans, text, bytes, times and objects, made
//      from their descriptor, whose state in the file must be the dtype's own
//      (no fields, offsets or flags of the file's choosing); NumPy arrays of
//      such dtypes made from exactly their bytes, object arrays from a list
//      of plain values; NumPy scalars;
//    - pandas indexes (an Index of such an array, a RangeIndex), time stamps,
//      time deltas, NaT, the dtypes of categories and of zoned time stamps;
//      Python dates, times and time deltas;
//    - time zones by their name in the time-zone database (pytz, zoneinfo,
//      and dateutil's zone files, which are looked up by the zone's name,
//      never by the path the file gives) and fixed offsets;
//    - the transformers the package's steps fit, made without running their
//      constructor and given their state (their __setstate__) only once the
//      whole file has been read and judged;
//    - references to the package's step classes, the NumPy functions of the
//      function transformers and NumPy's scalar types.
//    BUILD gives a state only to an object the file itself made and that is
//    waiting for one: a class, function or module the file names is never
//    changed.  Every object made is charged by its size against a budget of
//    a small multiple of the file's length.
// A name outside the admitted ones becomes a stand-in, which may only be the
// class of a step entry of the file's list: a step class of the user's own,
// looked up once the file has been read (nothing is imported for it, none of
// its code runs).  Nothing is imported for a file: what is admitted is taken
// from the modules this session has loaded.
#include "steps_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

namespace velkor::steps_file {
namespace {

// What a file may make: this many bytes of objects per byte of the file, and
// a little more for every file.  The objects of a saved pipeline take up to
// about twenty times the bytes that describe them (a dict of short keys).
constexpr size_t kBytesPerFileByte = 32;
// The slack is 1,048,576 bytes. A file of 1,000 bytes may therefore make 32,000 + 1,048,576 =
// 1,080,576 bytes of objects, so that short files are not refused over the fixed cost of a few
// containers.
constexpr size_t kBudgetSlack = 1 << 20;
// What objects take, as they are charged: an object a maker makes (a NumPy
// array's or a pandas object's header and fields), a number, the empty
// containers, a reference in a list or tuple, an entry of a dict or set.
constexpr size_t kObject = 112;
// Also serves as the header part of a bytes object, which `bytes_of` charges as this plus its
// length.
constexpr size_t kNumber = 32;
// `kList` doubles as the header of a bytearray, and `kTuple` as part of the header of a text.
constexpr size_t kList = 56, kDict = 64, kSet = 216, kTuple = 40;
constexpr size_t kItem = 8;
// Charged per key and value pair or per set item. A dict built at once from three pairs costs 64 +
// 3 * 40 = 184, besides what its keys and values were charged when they were made.
constexpr size_t kEntry = 40;
// Tuples in tuples: the interpreter hashes them (as a dict key, a set's item)
// by recursion in C, with no bound of its own.
constexpr uint32_t kMaxNesting = 1000;

// The reader's own C++ exception for a file it will not take. It is no Python error, so the
// handler in `Machine::run` lets it through unchanged; `read` catches it and raises
// `pickle.UnpicklingError` with `why` as the explanation. `why` ends in a full stop, because more
// text is joined after it.
struct Refused {
    std::string why;
};

// Being `[[noreturn]]`, it can end a function that has to return a value, as in `value` and
// `arguments`.
[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

// Takes over a new reference from a C API call and turns a null result into the pending Python
// exception. A borrowed reference must not be passed here, since the reference is stolen.
object checked(PyObject* made) {
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

// A value of the file as a message shows it: its repr, shortened when long.
std::string shown(handle v) {
    // A repr of up to 120 is shown whole; a longer one is cut to its first 100 with the full
    // length appended, so a huge value in the file cannot fill the message.
    std::string r = kit::repr_of(v);
    return r.size() <= 120 ? r : r.substr(0, 100) + "... (" + std::to_string(r.size()) + " characters)";
}

// Picks the article by the first letter: `int` gives "an int", `dict` gives "a dict".
std::string a_type(handle v) {
    std::string t = kit::type_name_of(v);
    return (std::string("aeiou").find(t[0]) != std::string::npos ? "an " : "a ") + t;
}

// Adds the file's name before the reason and the assurance about the pipeline after it. That
// assurance holds because `load` clears the steps only once `read` has returned.
[[noreturn]] void refuse_file(handle path, const std::string& why) {
    kit::raise(kit::import_attr("pickle", "UnpicklingError"),
               kit::repr_of(path) + " is not a preprocessing file written by save_preprocessing: " + why +
                   " It was not loaded, and the pipeline is as it was.");
}

// ---------------------------------------------------------------------------
// Instructions
// ---------------------------------------------------------------------------

enum Op : unsigned char {
    // The values are the instruction bytes as they stand in the file, so `decode` and `step` can
    // switch on them directly. `TUPLE1` to `TUPLE3` are consecutive, which `step` uses to compute
    // the number of items.
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I', BININT = 'J',
    BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P', BINPERSID = 'Q', REDUCE = 'R',
    STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U', UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a',
    BUILD = 'b', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h',
    INST = 'i', LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q',
    LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
    PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85, TUPLE2 = 0x86,
    TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b, BINBYTES = 'B',
    SHORT_BINBYTES = 'C', SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f,
    ADDITEMS = 0x90, FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95,
    BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98,
};

// Names just the instructions that `scan` refuses for pointing outside the file; the default is a
// fallback for other bytes.
const char* op_name(unsigned char op) {
    switch (op) {
        case PERSID: return "PERSID";
        case BINPERSID: return "BINPERSID";
        case EXT1: return "EXT1";
        case EXT2: return "EXT2";
        case EXT4: return "EXT4";
        case NEXT_BUFFER: return "NEXT_BUFFER";
        case READONLY_BUFFER: return "READONLY_BUFFER";
        default: return "an instruction";
    }
}

// One decoded instruction. Its pointers lead into the file's buffer and copy nothing, so the
// buffer has to outlive it; `read` keeps the bytes object alive for the whole run.
struct Ins {
    unsigned char op = 0;
    size_t pos = 0;                     // the byte of the instruction
    const char* a = nullptr;            // its data (or its first line)
    size_t n = 0;
    const char* a2 = nullptr;           // its second line (GLOBAL, INST)
    size_t n2 = 0;
    uint64_t num = 0;                   // its number (memo slot, integer, protocol)
};

// The instruction at byte i, which then moves past it.
Ins decode(const unsigned char* d, size_t len, size_t& i) {
    // The caller must pass an `i` below `len`. `scan` tests that itself, and `run` may rely on it
    // because `scan` has already walked the same instructions up to STOP.
    Ins in;
    in.pos = i;
    in.op = d[i++];
    // Reports the start of the instruction, not the place where the data ran out, so `in.pos` is
    // set before anything can fail.
    auto truncated = [&]() {
        refuse("it ends inside its instruction at byte " + std::to_string(in.pos) + ".");
    };
    // `i` never passes `len`, so `len - i` cannot wrap; writing the test as `i + k > len` could
    // overflow for a large `k`.
    auto need = [&](size_t k) {
        if (len - i < k) truncated();
    };
    // Reads `k` bytes as a little-endian number by going from the last byte to the first. The
    // bytes 01 02 give 2 << 8 | 1 = 513.
    auto le = [&](size_t k) {
        need(k);
        uint64_t v = 0;
        for (size_t j = k; j-- > 0;) v = v << 8 | d[i + j];
        i += k;
        return v;
    };
    // Takes the text up to the next newline, which is left out of the length but skipped by `i`.
    // The search is limited to what remains of the file, so a line without a newline at the end
    // counts as truncated.
    auto line = [&](const char*& a, size_t& n) {
        const void* nl = std::memchr(d + i, '\n', len - i);
        if (!nl) truncated();
        a = reinterpret_cast<const char*>(d + i);
        n = static_cast<const unsigned char*>(nl) - (d + i);
        i += n + 1;
    };
    // The length is compared while it still has 64 bits and before the cast to `size_t`. A claimed
    // length larger than the rest of the file is refused here, so later code never allocates for
    // it.
    auto counted = [&](uint64_t n) {
        if (n > len - i) truncated();
        in.a = reinterpret_cast<const char*>(d + i);
        in.n = static_cast<size_t>(n);
        i += in.n;
    };
    // At most 19 digits are taken: the largest such number, 10^19 - 1, still fits in 64 unsigned
    // bits, so the multiplication below cannot overflow.
    auto memo_line = [&]() {
        line(in.a, in.n);
        if (in.n == 0 || in.n > 19) refuse("its memo slot at byte " + std::to_string(in.pos) + " is not a number.");
        for (size_t j = 0; j < in.n; ++j) {
            if (in.a[j] < '0' || in.a[j] > '9')
                refuse("its memo slot at byte " + std::to_string(in.pos) + " is not a number.");
            in.num = in.num * 10 + (in.a[j] - '0');
        }
    };
    switch (in.op) {
        // These carry no data in the file; they work on the stack or push a fixed value, so `i`
        // already stands at the next instruction.
        case MARK: case STOP: case POP: case POP_MARK: case DUP: case NONE: case BINPERSID: case REDUCE:
        case APPEND: case BUILD: case DICT: case EMPTY_DICT: case APPENDS: case LIST: case EMPTY_LIST: case OBJ:
        case SETITEM: case TUPLE: case EMPTY_TUPLE: case SETITEMS: case NEWOBJ: case TUPLE1: case TUPLE2:
        case TUPLE3: case NEWTRUE: case NEWFALSE: case EMPTY_SET: case ADDITEMS: case FROZENSET: case NEWOBJ_EX:
        case STACK_GLOBAL: case MEMOIZE: case NEXT_BUFFER: case READONLY_BUFFER:
            break;
        case FLOAT: case INT: case LONG: case PERSID: case STRING: case UNICODE:
            line(in.a, in.n);
            break;
        case GET: case PUT:
            memo_line();
            break;
        // The first line is the module and the second the name within it.
        case GLOBAL: case INST:
            line(in.a, in.n);
            line(in.a2, in.n2);
            break;
        case BININT1: case BINGET: case BINPUT: case PROTO: case EXT1:
            in.num = le(1);
            break;
        case BININT2: case EXT2:
            in.num = le(2);
            break;
        case BININT: case LONG_BINGET: case LONG_BINPUT: case EXT4:
            in.num = le(4);
            break;
        case BINFLOAT:
            need(8);
            counted(8);
            break;
        // The frame's length is read to step over it and is not used further. Instructions inside
        // a frame are decoded one by one and bounded by the file's own length.
        case FRAME:
            in.num = le(8);
            break;
        case SHORT_BINSTRING: case SHORT_BINBYTES: case SHORT_BINUNICODE: case LONG1:
            counted(le(1));
            break;
        case BINSTRING: case LONG4: {
            uint64_t n = le(4);
            // The length of these two is a signed 32-bit number in pickle, so the high bit marks a
            // negative one: FF FF FF FF is -1, not 4,294,967,295.
            if (n & 0x80000000u) refuse("its instruction at byte " + std::to_string(in.pos) + " has a negative length.");
            counted(n);
            break;
        }
        // Here the four bytes are an unsigned length, so there is no sign to test.
        case BINUNICODE: case BINBYTES:
            counted(le(4));
            break;
        case BINUNICODE8: case BINBYTES8: case BYTEARRAY8:
            counted(le(8));
            break;
        // Shows the unknown byte in hexadecimal from its upper and lower four bits; 0xFF, for
        // instance, prints as `0xff`.
        default: {
            static const char hex[] = "0123456789abcdef";
            std::string b = "0x";
            b += hex[in.op >> 4];
            b += hex[in.op & 15];
            refuse("its byte " + std::to_string(in.pos) + " (" + b + ") is no instruction of a pickle file.");
        }
    }
    return in;
}

// The first pass: the file is judged as a whole before anything is built.
void scan(const unsigned char* d, size_t len) {
    // Decodes each instruction up to the first STOP without running it. What it guarantees is
    // relied on later: whole instructions, a STOP before the end, no outside references and
    // bounded memo slots.
    size_t i = 0;
    for (;;) {
        if (i >= len) refuse("it ends before its last instruction (STOP).");
        Ins in = decode(d, len, i);
        switch (in.op) {
            case PROTO:
                if (in.num > 5) refuse("it is written in pickle protocol " + std::to_string(in.num) +
                                       "; this Python writes and reads protocol 5 at most.");
                break;
            case PERSID: case BINPERSID: case EXT1: case EXT2: case EXT4: case NEXT_BUFFER: case READONLY_BUFFER:
                refuse(std::string("it refers to objects outside the file (the pickle instruction ") + op_name(in.op) +
                       " at byte " + std::to_string(in.pos) + "), which a file of fitted steps never does.");
            // Slots count from 0, so a file of 500 bytes may name slot 499 but not 500. This keeps
            // `put` from being asked to grow the memo to an arbitrary number. `MEMOIZE` is not
            // listed because it carries no slot number.
            case GET: case BINGET: case LONG_BINGET: case PUT: case BINPUT: case LONG_BINPUT:
                // Each value stored takes an instruction of a byte at least.
                if (in.num >= len)
                    refuse("it refers to memo slot " + std::to_string(in.num) + ", beyond the " + std::to_string(len) +
                           " slots a file of " + std::to_string(len) + " bytes can fill.");
                break;
            case STOP:
                return;
            default:
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// What a file may name
// ---------------------------------------------------------------------------

enum class Role : uint8_t {
    StepClass,          // held as a value (the class of a step entry)
    Holdable,           // held as a value: NumPy functions, scalar types, the names-out rule
    Estimator,          // held as a value, or made by NEWOBJ and given its state
    TtInfo,             // a part of a dateutil zone's state: made by NEWOBJ
    // Roles from here on cannot be held as values. Most are called by `REDUCE`; `NdArray` and the
    // index classes appear only as the first argument of another maker, and the two pandas dtypes
    // are made by `NEWOBJ`.
    Reconstruct, NdArray, Dtype, Scalar, FromBuffer,
    NewIndex, IndexClass, RangeIndexClass,
    Timestamp, Timedelta, NaT, TzDtype, CatDtype,
    PytzP, PytzUTC, Getattr, ZoneInfo, ZoneInfoUnpickle, TzFile, TzUtc,
    Set, Frozenset, Complex, Slice, Range, Bytearray, OrderedDict,
    Datetime, Date, Time, PyTimedelta, Timezone,
};

// Decides which admitted names `value` lets into a container, an argument or a state. A role added
// here may appear anywhere in the file's data.
bool holdable(Role r) { return r == Role::StepClass || r == Role::Holdable || r == Role::Estimator; }

// One name the file may use with the object it stands for. `key` has the same form as the keys of
// `by_name`, so that an attribute name can be appended to it for a lookup, while `name` is for
// messages.
struct Admitted {
    object obj;
    Role role;
    std::string name;   // module.qualified name
    std::string key;    // module\nqualified name
};

// The objects the reader works with, taken once from the loaded modules.
struct Env {
    // Both maps store positions in this vector. `make_env` only appends to it, so the positions
    // stay right, and each entry holds a reference that keeps the addresses used by `by_object`
    // valid.
    std::vector<Admitted> admitted;
    std::unordered_map<std::string, size_t> by_name;   // "module\nqualified name" -> admitted
    std::unordered_map<PyObject*, size_t> by_object;   // the first name of each admitted object
    object np_dtype, np_ndarray, np_generic, frombuffer, fromiter, asfortranarray, object_descr;
    object pd_index, new_index, nat, nat_type, tz_dtype, cat_dtype;
    object py_datetime, py_date, py_time, py_timedelta, py_timezone, ordered_dict, object_new;
    object pytz_timezone, pytz_utc, pytz_zones, zoneinfo, gettz, dateutil_utc;
    std::vector<object> tz_types;
    nb::list step_classes;
};

// Reads `sys.modules` and imports nothing for the name; a module that is not loaded comes back as
// None, which each caller tests for.
object loaded_module(const char* name) { return kit::import("sys").attr("modules").attr("get")(name); }

// Collects the admitted names and the Python objects the checks compare with. The order matters
// little except where one object has several names: `by_object` keeps the first.
Env* make_env() {
    auto* e = new Env();
    auto admit_as = [&](const std::string& module, const std::string& name, handle obj, Role role) {
        // The size before the append is the position the new entry will get, so both maps are
        // filled before `push_back`.
        e->by_name[module + "\n" + name] = e->admitted.size();
        // `emplace` leaves an existing entry alone. NumPy's `_reconstruct`, admitted under two
        // module names, is thus found by either name, while its object leads back to the first.
        e->by_object.emplace(obj.ptr(), e->admitted.size());
        e->admitted.push_back({nb::borrow(obj), role, module + "." + name, module + "\n" + name});
    };
    auto admit = [&](handle obj, Role role) {
        // Uses the object's own `__module__` and `__qualname__`, the names pickle writes for a
        // class, so a class that its library has moved is admitted under the place it now reports.
        admit_as(kit::str_of(nb::getattr(obj, "__module__")), kit::str_of(nb::getattr(obj, "__qualname__")), obj, role);
    };
    for (auto [mod, cls] : {std::pair{"velkor.data.preprocessing.missing_fill", "DataImputation"},
                            std::pair{"velkor.data.preprocessing.scaling", "NumericalScaling"},
                            std::pair{"velkor.data.preprocessing.binning", "NumericalBinning"},
                            std::pair{"velkor.data.preprocessing.encoding", "CategoricalEncoding"}}) {
        object c = kit::import_attr(mod, cls);
        // Kept in a list of their own as well, because `checked_steps` recognises a package step
        // by identity with one of these objects.
        e->step_classes.append(c);
        admit(c, Role::StepClass);
    }
    // What the steps keep: the imputer of the imputation step, the transformers
    // of the scaling and encoding steps, the output-name rule of the scaling
    // step's function transformers.
    admit(kit::import_attr("velkor.data.preprocessing.missing_fill", "IndicatorImputer"), Role::Estimator);
    // These become `Estimator`: such a class can be held as a value or instantiated by `NEWOBJ`,
    // but `reduce` refuses to call it.
    object pre = kit::import("sklearn.preprocessing");
    for (const char* cls : {"StandardScaler", "MinMaxScaler", "QuantileTransformer", "FunctionTransformer",
                            "OrdinalEncoder", "OneHotEncoder", "TargetEncoder"})
        admit(pre.attr(cls), Role::Estimator);
    admit(kit::import_attr("velkor.data.preprocessing.scaling", "NumericalScaling").attr("_trans_feature_names_out"),
          Role::Holdable);

    // NumPy: the function transformers' functions, the scalar types (an
    // encoder's dtype), and what rebuilds dtypes, arrays and scalars; a file
    // written under NumPy 1 names them in numpy.core.
    object np = kit::import("numpy");
    for (const char* f : {"log1p", "expm1", "square", "sqrt"}) admit_as("numpy", f, np.attr(f), Role::Holdable);
    // Several names in `sctypeDict` lead to one scalar type; going through a set admits each type
    // once.
    for (handle t : kit::builtin("set")(np.attr("sctypeDict").attr("values")())) admit(t, Role::Holdable);
    e->np_dtype = np.attr("dtype");
    e->np_ndarray = np.attr("ndarray");
    e->np_generic = np.attr("generic");
    e->frombuffer = np.attr("frombuffer");
    e->fromiter = np.attr("fromiter");
    e->asfortranarray = np.attr("asfortranarray");
    // Asks NumPy for the descriptor it writes for the object dtype, the first argument of its own
    // `__reduce__`, and so does not depend on the pointer size of the platform.
    e->object_descr = e->np_dtype("O").attr("__reduce__")()[1][0];
    admit(e->np_dtype, Role::Dtype);
    admit(e->np_ndarray, Role::NdArray);
    object core = loaded_module("numpy._core.multiarray");
    // Under NumPy 1 the private module is `numpy.core`, so it is taken when `numpy._core` is not
    // loaded.
    if (core.is_none()) core = kit::import("numpy.core.multiarray");
    object numeric = loaded_module("numpy._core.numeric");
    if (numeric.is_none()) numeric = kit::import("numpy.core.numeric");
    // Both spellings lead to the functions of the NumPy in use, so a file written under either
    // layout finds them.
    for (const char* prefix : {"numpy._core", "numpy.core"}) {
        std::string p = prefix;
        admit_as(p + ".multiarray", "_reconstruct", core.attr("_reconstruct"), Role::Reconstruct);
        admit_as(p + ".multiarray", "scalar", core.attr("scalar"), Role::Scalar);
        // The helper is admitted only where this NumPy has it; otherwise its name is treated like
        // any unknown one.
        if (nb::hasattr(numeric, "_frombuffer"))
            admit_as(p + ".numeric", "_frombuffer", numeric.attr("_frombuffer"), Role::FromBuffer);
    }

    // pandas: indexes, time stamps, time deltas, NaT and two dtypes.
    object pd = kit::import("pandas");
    e->pd_index = pd.attr("Index");
    e->new_index = kit::import_attr("pandas.core.indexes.base", "_new_Index");
    e->nat = pd.attr("NaT");
    // The type is kept because `plain_scalar` recognises NaT by its exact type.
    e->nat_type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(e->nat.ptr())));
    e->tz_dtype = pd.attr("DatetimeTZDtype");
    e->cat_dtype = pd.attr("CategoricalDtype");
    admit(e->new_index, Role::NewIndex);
    admit(e->pd_index, Role::IndexClass);
    admit(pd.attr("RangeIndex"), Role::RangeIndexClass);
    // Reduces a sample time stamp and admits the function pandas itself names for rebuilding one.
    // The name thus follows the installed pandas, as it does for the two lines below.
    admit(object(pd.attr("Timestamp")(0).attr("__reduce__")()[0]), Role::Timestamp);
    admit(object(pd.attr("Timedelta")(0).attr("__reduce__")()[0]), Role::Timedelta);
    admit(object(e->nat.attr("__reduce__")()[0]), Role::NaT);
    admit(e->tz_dtype, Role::TzDtype);
    admit(e->cat_dtype, Role::CatDtype);

    // Python values a step can keep of its data.
    for (auto [n, role] : {std::pair{"set", Role::Set}, std::pair{"frozenset", Role::Frozenset},
                           std::pair{"complex", Role::Complex}, std::pair{"slice", Role::Slice},
                           std::pair{"range", Role::Range}, std::pair{"bytearray", Role::Bytearray},
                           std::pair{"getattr", Role::Getattr}})
        admit_as("builtins", n, kit::builtin(n), role);
    // Kept apart from the admitted entry too, since `dict_on_top` compares a container's type with
    // it.
    e->ordered_dict = kit::import_attr("collections", "OrderedDict");
    admit_as("collections", "OrderedDict", e->ordered_dict, Role::OrderedDict);
    object dt = kit::import("datetime");
    e->py_datetime = dt.attr("datetime");
    e->py_date = dt.attr("date");
    e->py_time = dt.attr("time");
    e->py_timedelta = dt.attr("timedelta");
    e->py_timezone = dt.attr("timezone");
    for (auto [n, role] : {std::pair{"datetime", Role::Datetime}, std::pair{"date", Role::Date},
                           std::pair{"time", Role::Time}, std::pair{"timedelta", Role::PyTimedelta},
                           std::pair{"timezone", Role::Timezone}})
        admit_as("datetime", n, dt.attr(n), role);
    // `build` calls this to create transformer instances, which leaves out the class's own
    // `__new__` and `__init__`.
    e->object_new = kit::builtin("object").attr("__new__");
    // `is_tz` accepts instances of the types gathered here; each time-zone library found below
    // adds its own.
    e->tz_types.push_back(e->py_timezone);

    // Time zones, of the libraries this session has loaded (pandas loads them).
    object pytz = loaded_module("pytz");
    // When pytz is not loaded its members stay empty and its names are not admitted. `known_zone`
    // therefore tests `pytz_zones` before using it.
    if (!pytz.is_none()) {
        e->pytz_timezone = pytz.attr("timezone");
        e->pytz_utc = pytz.attr("utc");
        e->pytz_zones = pytz.attr("all_timezones_set");
        admit_as("pytz", "_p", pytz.attr("_p"), Role::PytzP);
        admit_as("pytz", "_UTC", pytz.attr("_UTC"), Role::PytzUTC);
        e->tz_types.push_back(kit::import_attr("pytz.tzinfo", "BaseTzInfo"));
        e->tz_types.push_back(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(e->pytz_utc.ptr()))));
    }
    object zoneinfo = loaded_module("zoneinfo");
    if (!zoneinfo.is_none()) {
        e->zoneinfo = zoneinfo;
        object cls = zoneinfo.attr("ZoneInfo");
        admit_as("zoneinfo", "ZoneInfo", cls, Role::ZoneInfo);
        // Admitted under its dotted name because older protocols reach it through
        // `getattr(ZoneInfo, "_unpickle")`, which the `Getattr` case of `reduce` resolves by this
        // key.
        admit_as("zoneinfo", "ZoneInfo._unpickle", cls.attr("_unpickle"), Role::ZoneInfoUnpickle);
        e->tz_types.push_back(cls);
    }
    object dateutil_tz = loaded_module("dateutil.tz.tz");
    if (!dateutil_tz.is_none()) {
        e->gettz = dateutil_tz.attr("gettz");
        admit(dateutil_tz.attr("tzfile"), Role::TzFile);
        admit(dateutil_tz.attr("_ttinfo"), Role::TtInfo);
        admit(dateutil_tz.attr("tzutc"), Role::TzUtc);
        // One instance is made here and handed out for every dateutil UTC in a file, whether it
        // comes by `NEWOBJ` or by `REDUCE`.
        e->dateutil_utc = dateutil_tz.attr("tzutc")();
        e->tz_types.push_back(dateutil_tz.attr("tzfile"));
        e->tz_types.push_back(dateutil_tz.attr("tzutc"));
    }
    return e;
}

// Built on the first call and kept for the rest of the process. The pointer is never deleted, so
// no Python reference is released while the interpreter shuts down. If `make_env` throws, the next
// call tries again.
const Env& env() {
    static Env* e = make_env();
    return *e;
}

// Accepts subclasses and looks at the real type, so no `__instancecheck__` or `__class__` override
// takes part.
bool type_check(handle v, handle type) {
    return PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

bool is_tz(handle v) {
    for (const object& t : env().tz_types)
        if (type_check(v, t)) return true;
    return false;
}

// A value of a kind an object array or an index name may hold: None, a
// boolean, a number, text, bytes, a NumPy scalar, a date, time or time delta
// (pandas' included) or NaT.
bool plain_scalar(handle v) {
    // The built-in kinds are compared exactly, so a subclass of `str` or `int` does not pass by
    // them. A NumPy float, though a subclass of `float`, passes by `np_generic` below, and a
    // pandas Timestamp passes as a subclass of `date`.
    PyObject* o = v.ptr();
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyComplex_CheckExact(o) ||
        PyUnicode_CheckExact(o) || PyBytes_CheckExact(o))
        return true;
    const Env& e = env();
    return type_check(v, e.np_generic) || type_check(v, e.py_date) || type_check(v, e.py_time) ||
           type_check(v, e.py_timedelta) || v.type().is(e.nat_type);
}

// The exact check leaves out booleans, which are a subclass of `int` in Python; callers rely on
// that where True must not stand for 1.
bool is_int(handle v) { return PyLong_CheckExact(v.ptr()); }
bool is_str(handle v) { return PyUnicode_CheckExact(v.ptr()); }
bool is_bytes(handle v) { return PyBytes_CheckExact(v.ptr()); }

// An integer of the file that fits in 64 bits.
bool int64_of(handle v, long long& out) {
    if (!is_int(v)) return false;
    // A number that is too large sets `overflow` and raises nothing, while -1 is also a valid
    // result; hence both tests. The value -1 returns true, and 2**63 returns false.
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0;
}

// ---------------------------------------------------------------------------
// Time-zone names
// ---------------------------------------------------------------------------

// A name of the time-zone database: a relative name of plain parts (never a
// path: nothing absolute, no "." or ".." part), that pytz or zoneinfo knows.
bool known_zone(const std::string& z) {
    // An empty name, an absolute path or one of more than 255 bytes is refused before it is taken
    // apart.
    if (z.empty() || z.size() > 255 || z[0] == '/') return false;
    size_t start = 0;
    // The loop runs one past the last character so that the final part is judged as well.
    // "America/New_York" gives the parts "America" and "New_York"; "Europe//Paris" fails on its
    // empty middle part.
    for (size_t i = 0; i <= z.size(); ++i) {
        if (i == z.size() || z[i] == '/') {
            std::string part = z.substr(start, i - start);
            if (part.empty() || part == "." || part == "..") return false;
            start = i + 1;
            continue;
        }
        char ch = z[i];
        // The cast matters because `isalnum` is undefined for negative values, which a plain
        // `char` of non-ASCII text can have.
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '+')) return false;
    }
    const Env& e = env();
    nb::str name(z.c_str());
    // pytz's list is asked first; a name it does not hold can still be known to `zoneinfo`.
    if (e.pytz_zones.is_valid() && PySequence_Contains(e.pytz_zones.ptr(), name.ptr()) == 1) return true;
    if (!e.zoneinfo.is_valid()) return false;
    // The set of available zones is gathered on first need and then kept, because listing it
    // searches the time-zone data.
    static handle zones;
    if (!zones.is_valid()) zones = kit::keep(e.zoneinfo.attr("available_timezones")());
    return PySequence_Contains(zones.ptr(), name.ptr()) == 1;
}

// Turns a value of the file into a zone name or refuses. pytz and `zoneinfo` zones both pass
// through it, so no library is called with a name that has not been looked up.
std::string zone_of(handle v) {
    if (!is_str(v)) refuse("it names a time zone by " + a_type(v) + ", not by its name.");
    std::string z = nb::cast<std::string>(v);
    if (!known_zone(z)) refuse("its time zone " + shown(v) + " is not a name of the time-zone database.");
    return z;
}

// ---------------------------------------------------------------------------
// The machine
// ---------------------------------------------------------------------------

enum class K : uint8_t { Mark, Value, Named, Unknown, Args, Pending };

// An item of the stack, the memo or an argument tuple. `kind` says how to read it: a `Value` has
// its object in `obj`; a `Named` has the object and its place in `admitted`; `Unknown`, `Args` and
// `Pending` have just a position in the machine's vectors. `Mark` occurs only in the memo, for a
// slot not yet filled, since stack marks are kept in `marks_`.
struct Slot {
    object obj;
    K kind = K::Value;
    // A flagged slot is a `Value` that `value` still refuses. The sole way on for it is `append`,
    // which records the list it goes into.
    bool entry = false;   // a (stand-in, state) step entry
    size_t idx = 0;       // admitted, unknown, args or pending, by kind; the unknown of an entry
    // Carried along so that nesting is known without walking the tuple; `tuple_of` takes the
    // deepest item and adds 1.
    uint32_t depth = 0;   // how deep tuples nest in a tuple
};

// An object announced by `REDUCE` or `NEWOBJ` that waits for its `BUILD`. Slots refer to it by
// position, so copies on the stack and in the memo all see the result as soon as `done` is set.
struct Pending {
    Role role;
    size_t maker;         // the admitted name that made it
    std::string descr;    // a dtype's descriptor, a dateutil zone's name
    object cls;           // the class of an instance
    bool done = false;
    object result;
};

// A name that is not admitted. `standin` stays empty until the name first appears as the class of
// a step entry, and then represents the class in the Python list.
struct Unknown {
    std::string name;     // module.qualified name
    object module, qualname, standin;
};

// A tuple with at least one item that Python may not hold, such as an admitted function's name. It
// exists for a call to take apart; `why` is worked out when it is made, for the case that the file
// uses it as a value.
struct ArgTuple {
    std::vector<Slot> items;
    std::string why;      // the refusal if it were held as a value
};

class Machine {
  public:
    // The budget is fixed from the file's length here. The machine expects a buffer that `scan`
    // has accepted, because `run` decodes without testing for the end.
    Machine(const unsigned char* d, size_t len) : d_(d), len_(len), budget_(kBytesPerFileByte * len + kBudgetSlack) {}

    object run();
    // The name a stand-in stands for, or nullptr.
    const Unknown* standin(handle obj) const {
        // Looks up by address, so it works only on the very object put into the entry. The result
        // points into `unknowns_` and is good as long as the machine exists and reads no further
        // names.
        auto it = standins_.find(obj.ptr());
        return it == standins_.end() ? nullptr : &unknowns_[it->second];
    }
    // Every step entry of a stand-in must be an entry of the file's list.
    void check_entries(handle top) const {
        // Compared by identity: an entry appended to a list inside a step's state is refused, even
        // if that list equals the outer one.
        for (auto& [list, u] : entry_lists_)
            if (!list.is(top)) refuse(entry_misplaced(u));
    }
    // The transformers get their state, in the file's order.
    void give_states() {
        // Called after the whole file and its steps have been judged, because this is where code
        // of the transformers runs. `BUILD` order puts an inner transformer before the one whose
        // state contains it.
        for (auto& [obj, state] : deferred_) {
            object setstate = nb::getattr(obj, "__setstate__", nb::none());
            if (!setstate.is_none()) {
                setstate(state);
            } else {
                // Without a `__setstate__` the state goes straight into the instance's dict, so no
                // `__setattr__` runs.
                object dict = checked(PyObject_GenericGetDict(obj.ptr(), nullptr));
                if (PyDict_Update(dict.ptr(), state.ptr()) != 0) throw nb::python_error();
            }
        }
    }

  private:
    const unsigned char* d_;
    size_t len_;
    // `spent_` never exceeds `budget_`, which keeps the subtraction in `charge` from wrapping.
    // Nothing is given back when an object is dropped, so the total counts all that was made.
    size_t budget_, spent_ = 0;
    size_t pos_ = 0;
    // The largest sizes reached so far. A file that pushes and pops the same slot a thousand times
    // is charged for it once.
    size_t stack_peak_ = 0, marks_peak_ = 0;
    std::vector<Slot> stack_;
    // Each mark is the stack's size at the moment of its `MARK`, hence the position of the first
    // value above it.
    std::vector<size_t> marks_;
    std::vector<Slot> memo_;
    // Counts the filled slots and gives `MEMOIZE` its next number: after slots 0, 1 and 2 are
    // filled, the next goes to 3.
    size_t memo_count_ = 0;
    std::vector<Pending> pendings_;
    std::vector<Unknown> unknowns_;
    std::unordered_map<std::string, size_t> unknown_by_name_;
    std::unordered_map<PyObject*, size_t> standins_;
    std::vector<ArgTuple> args_;
    // Transformers made but not yet given their state, as pairs of object and dict, in the order
    // of their `BUILD`.
    std::vector<std::pair<object, object>> deferred_;
    // The list and the unknown class of each step entry appended so far. The reference keeps the
    // list alive, so its address cannot be reused by another before `check_entries` compares it.
    std::vector<std::pair<object, size_t>> entry_lists_;

    // Called before the memory is taken wherever the size is known beforehand, so that a file over
    // its budget stops before the allocation.
    void charge(size_t bytes) {
        // Compares with what is left instead of adding first; `spent_ + bytes` could overflow for
        // a huge request.
        if (bytes > budget_ - spent_)
            refuse("it would make more than " + std::to_string(budget_) + " bytes of objects, the most a file of " +
                   std::to_string(len_) + " bytes may make (" + std::to_string(kBytesPerFileByte) +
                   " per byte of the file and " + std::to_string(kBudgetSlack) + ").");
        spent_ += bytes;
    }

    // For instructions that do not fit together, as opposed to well-formed ones that ask for
    // something not admitted. The place comes from `pos_`, which `run` sets before each
    // instruction.
    [[noreturn]] void malformed(const std::string& what) {
        refuse("it is malformed: " + what + " at byte " + std::to_string(pos_) + ".");
    }

    // --- names for messages
    const std::string& admitted_name(size_t i) const { return env().admitted[i].name; }
    std::string entry_misplaced(size_t u) const {
        return "it holds a step entry of the class " + unknowns_[u].name +
               " inside another value; a step entry belongs in the file's list of steps.";
    }
    // A noun phrase for the middle of a message: the dotted name where the slot has one, else the
    // type of its object.
    std::string describe(const Slot& s) const {
        switch (s.kind) {
            case K::Named: return admitted_name(s.idx);
            case K::Unknown: return unknowns_[s.idx].name;
            case K::Pending: return "the object made with " + admitted_name(pendings_[s.idx].maker);
            case K::Args: return "a tuple";
            case K::Mark: return "a mark";
            case K::Value: break;
        }
        return a_type(s.obj);
    }
    // Why the slot cannot be held as a value.
    std::string not_a_value(const Slot& s) const {
        // Gives the sentence for the kind of slot that `value` has turned down. A `Value` gets to
        // the last line only when it is a step entry, the one sort of `Value` refused.
        switch (s.kind) {
            case K::Named:
                return "it holds " + admitted_name(s.idx) + " itself as a value, which a file of fitted steps never does.";
            case K::Unknown:
                return "it holds " + unknowns_[s.idx].name +
                       " as a value; a name outside what fitted steps hold may only be the class of a step.";
            case K::Pending:
                return "it uses the object it makes with " + admitted_name(pendings_[s.idx].maker) +
                       " before giving it its state.";
            case K::Args: return args_[s.idx].why;
            case K::Mark: return "it is malformed: it uses a mark as a value at byte " + std::to_string(pos_) + ".";
            case K::Value: break;
        }
        return entry_misplaced(s.idx);
    }

    // --- stack
    Slot resolved(const Slot& s) const {
        // Exchanges a finished pending object for its result and returns any other slot unchanged.
        // Reading through this is what makes a memo entry stored before `BUILD` yield the finished
        // object afterwards.
        if (s.kind == K::Pending && pendings_[s.idx].done) return Slot{pendings_[s.idx].result};
        return s;
    }
    // Values below the latest mark are out of reach until the mark is taken away. With marks at 2
    // and 5, `pop` and `top` refuse once the stack is down to 5 values.
    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    // The stack, the marks and the memo are charged as they grow past their
    // largest size so far.
    void push(Slot s) {
        if (stack_.size() == stack_peak_) {
            charge(sizeof(Slot));
            ++stack_peak_;
        }
        stack_.push_back(std::move(s));
    }
    void push(object o) { push(Slot{std::move(o)}); }
    // Refuses at the fence, so an instruction cannot take values that belong to an enclosing
    // group.
    Slot pop() {
        if (stack_.size() <= fence()) malformed("an instruction finds no value to work on");
        Slot s = resolved(stack_.back());
        stack_.pop_back();
        return s;
    }
    Slot& top() {
        if (stack_.size() <= fence()) malformed("an instruction finds no value to work on");
        // Resolves the slot in place, so the caller's reference shows the finished object. The
        // next `push` may move the stack and make that reference invalid.
        stack_.back() = resolved(stack_.back());
        return stack_.back();
    }
    // Takes the values above the latest mark in the order they were pushed, and removes the mark
    // too. A mark with nothing above it gives an empty vector.
    std::vector<Slot> pop_mark() {
        if (marks_.empty()) malformed("an instruction finds no mark");
        size_t k = marks_.back();
        marks_.pop_back();
        std::vector<Slot> items;
        items.reserve(stack_.size() - k);
        for (size_t j = k; j < stack_.size(); ++j) items.push_back(resolved(stack_[j]));
        stack_.resize(k);
        return items;
    }

    // The object of a slot that is held as a value (an item of a container,
    // an argument, a state).
    object value(const Slot& slot) const {
        // The gate to all Python containers, arguments and states: what passes is a real object
        // the file may hold. Names that only makers use, unfinished objects and step entries end
        // in a refusal here.
        Slot s = resolved(slot);
        if (s.kind == K::Value && !s.entry) return s.obj;
        if (s.kind == K::Named && holdable(env().admitted[s.idx].role)) return s.obj;
        refuse(not_a_value(s));
    }
    // The same test as in `value`, without the refusal. The two have to agree, because `tuple_of`
    // calls `value` on items this has approved and expects it to succeed.
    bool is_value(const Slot& slot) const {
        Slot s = resolved(slot);
        return (s.kind == K::Value && !s.entry) || (s.kind == K::Named && holdable(env().admitted[s.idx].role));
    }

    // --- making plain values
    // Text takes a header and one to four bytes a character.
    object charged_text(object t) {
        // Charged after the text is made, since only then is the width of its characters known;
        // its length is bounded by the bytes in the file. The ASCII text "abc" costs 40 + 8 + (3 +
        // 1) * 1 = 52.
        charge(kTuple + 8 + static_cast<size_t>(PyUnicode_GET_LENGTH(t.ptr()) + 1) * PyUnicode_KIND(t.ptr()));
        return t;
    }
    object text(const char* a, size_t n, const char* errors) {
        return charged_text(checked(PyUnicode_DecodeUTF8(a, static_cast<Py_ssize_t>(n), errors)));
    }
    object bytes_of(const char* a, size_t n) {
        charge(kNumber + n);
        return checked(PyBytes_FromStringAndSize(a, static_cast<Py_ssize_t>(n)));
    }
    // An integer: those from -5 to 256 are shared by the interpreter.
    void push_int(long long v) {
        // The shared integers cost nothing beyond the slot they are pushed into; 257 is the first
        // positive one to be charged.
        if (v < -5 || v > 256) charge(kNumber);
        push(nb::int_(v));
    }
    object int_text(const char* a, size_t n, bool long_form) {
        std::string s(a, n);
        // Protocol 0 writes a long as "12L"; the suffix is dropped because the parser does not
        // accept it.
        if (long_form && !s.empty() && s.back() == 'L') s.pop_back();
        charge(kNumber + s.size());
        char* end = nullptr;
        // Base 0 reads the prefix from the text, so "0x10" is 16 and "10" is 10.
        object v = checked(PyLong_FromString(s.c_str(), &end, 0));
        // The parser stops at the first character it cannot use and reports the place through
        // `end`; anything left over means that the line is not a single number.
        if (*end != '\0') malformed("an integer is not a number");
        return v;
    }

    void put(uint64_t slot, const Slot& s) {
        if (s.kind == K::Mark) malformed("an instruction stores a mark");
        if (slot >= memo_.size()) {
            // The whole gap is charged before the memo grows: filling slot 9 of an empty memo pays
            // for ten slots. The new ones are marked as unfilled, which `get` recognises.
            charge(sizeof(Slot) * (static_cast<size_t>(slot) + 1 - memo_.size()));
            memo_.resize(static_cast<size_t>(slot) + 1, Slot{object(), K::Mark});
        }
        // Counts a slot only the first time it is filled. Overwriting one leaves the number that
        // `MEMOIZE` uses next as it was.
        if (memo_[slot].kind == K::Mark) ++memo_count_;
        // Stores a copy of the slot, which for an object still waiting for its state is a
        // position, so it can be resolved later.
        memo_[slot] = s;
    }
    void get(uint64_t slot) {
        if (slot >= memo_.size() || memo_[slot].kind == K::Mark)
            refuse("it reads memo slot " + std::to_string(slot) + " at byte " + std::to_string(pos_) +
                   ", which it never filled.");
        push(resolved(memo_[slot]));
    }

    // Looks a name up and never imports it. An admitted name yields its object; any other yields a
    // position in `unknowns_`, which by itself is no error, as it may turn out to be the class of
    // a step.
    Slot global(object module, object qualname) {
        if (!is_str(module) || !is_str(qualname)) malformed("a name is not text");
        std::string m = nb::cast<std::string>(module), n = nb::cast<std::string>(qualname);
        const Env& e = env();
        auto it = e.by_name.find(m + "\n" + n);
        if (it != e.by_name.end()) return Slot{e.admitted[it->second].obj, K::Named, false, it->second};
        std::string key = m + "\n" + n;
        auto u = unknown_by_name_.find(key);
        size_t idx;
        if (u != unknown_by_name_.end()) {
            idx = u->second;
        } else {
            charge(kObject + 2 * key.size());
            idx = unknowns_.size();
            unknowns_.push_back({m + "." + n, module, qualname, object()});
            unknown_by_name_[key] = idx;
        }
        return Slot{object(), K::Unknown, false, idx};
    }

    // A tuple of the items: a Python tuple when each is a value; a step entry
    // when it is (stand-in, dict); else a tuple of names, which only a call
    // takes.
    Slot tuple_of(std::vector<Slot> items) {
        // The empty tuple is a single object shared by the interpreter and costs nothing.
        if (!items.empty()) charge(kTuple + kItem * items.size());
        bool values = true;
        uint32_t depth = 0;
        for (const Slot& s : items) {
            values = values && is_value(s);
            depth = std::max(depth, s.depth);
        }
        // An empty tuple has depth 1 and a tuple around it depth 2; going past 1000 is refused.
        // The limit is tested before the tuple exists, so no deeper one can reach a dict or set
        // and be hashed.
        if (++depth > kMaxNesting)
            refuse("it nests tuples in tuples more than " + std::to_string(kMaxNesting) + " deep (at byte " +
                   std::to_string(pos_) + ").");
        if (values) {
            // `PyTuple_SET_ITEM` takes over the reference that `release` gives up. Every item has
            // passed `is_value`, so `value` cannot refuse halfway through the filling.
            nb::tuple t = nb::borrow<nb::tuple>(checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
            for (size_t j = 0; j < items.size(); ++j)
                PyTuple_SET_ITEM(t.ptr(), j, value(items[j]).release().ptr());
            Slot made{t};
            made.depth = depth;
            return made;
        }
        // Reached only for a class that is not admitted: a package step class is holdable, so its
        // pair has already become an ordinary tuple above.
        if (items.size() == 2 && items[0].kind == K::Unknown && items[1].kind == K::Value && !items[1].entry &&
            PyDict_CheckExact(items[1].obj.ptr())) {
            Unknown& u = unknowns_[items[0].idx];
            // A plain `object()` made once per name. Its identity is what links the entry in the
            // finished list to the name it stands for.
            if (!u.standin.is_valid()) {
                u.standin = kit::builtin("object")();
                standins_[u.standin.ptr()] = items[0].idx;
            }
            return Slot{nb::make_tuple(u.standin, items[1].obj), K::Value, true, items[0].idx};
        }
        // These slots live in the machine and not in Python, so they are charged by their own size
        // in addition to the tuple's.
        charge(sizeof(Slot) * items.size());
        ArgTuple a;
        for (const Slot& s : items)
            if (!is_value(s)) {
                // The first item that cannot be held supplies the reason shown if the tuple is
                // later used as a value.
                a.why = not_a_value(s);
                break;
            }
        a.items = std::move(items);
        args_.push_back(std::move(a));
        return Slot{object(), K::Args, false, args_.size() - 1};
    }

    // The single place that accepts a step entry. Whether the list is really the file's outermost
    // one cannot be known yet, so the pair is noted here and tested by `check_entries` at the end.
    void append(handle list, const Slot& item) {
        if (item.kind == K::Value && item.entry) {
            entry_lists_.emplace_back(nb::borrow(list), item.idx);
            if (PyList_Append(list.ptr(), item.obj.ptr()) != 0) throw nb::python_error();
            return;
        }
        if (PyList_Append(list.ptr(), value(item).ptr()) != 0) throw nb::python_error();
    }
    handle list_on_top() {
        // The returned handle is borrowed from the slot on the stack; it holds while the list
        // stays there, as it does during an append.
        Slot& t = top();
        if (t.kind != K::Value || !PyList_CheckExact(t.obj.ptr()))
            refuse("it appends to " + describe(t) + ", where a file of fitted steps appends only to its lists.");
        return t.obj;
    }
    handle dict_on_top() {
        // Takes an exact dict or an `OrderedDict`, the one subclass a file can make here.
        Slot& t = top();
        if (t.kind != K::Value || !(PyDict_CheckExact(t.obj.ptr()) || t.obj.type().is(env().ordered_dict)))
            refuse("it sets items of " + describe(t) + ", where a file of fitted steps sets items only of its dicts.");
        return t.obj;
    }
    // Goes through keys and values in pairs starting at `from`. `PyObject_SetItem` is used because
    // an `OrderedDict` tracks its order in its own item setter. An unhashable key raises a
    // TypeError, which `run` turns into a refusal.
    void set_items(handle dict, const std::vector<Slot>& items, size_t from) {
        for (size_t j = from; j + 1 < items.size(); j += 2)
            if (PyObject_SetItem(dict.ptr(), value(items[j]).ptr(), value(items[j + 1]).ptr()) != 0)
                throw nb::python_error();
    }

    // The items of a call's arguments.
    std::vector<Slot> arguments(const Slot& args, const Slot& callee) {
        // A call may get its arguments as a machine tuple, when they include names, or as a Python
        // tuple. Both come out as slots, with pending objects in the first kind resolved as of
        // now.
        if (args.kind == K::Args) {
            std::vector<Slot> items;
            for (const Slot& s : args_[args.idx].items) items.push_back(resolved(s));
            return items;
        }
        if (args.kind == K::Value && !args.entry && PyTuple_CheckExact(args.obj.ptr())) {
            std::vector<Slot> items;
            // Items from a Python tuple come back as plain `Value` slots, even those that were
            // admitted classes when the tuple was made; the `Getattr` case allows for that.
            for (handle h : nb::borrow<nb::tuple>(args.obj)) items.push_back(Slot{nb::borrow(h)});
            return items;
        }
        refuse("it calls " + describe(callee) + " with " + describe(args) + " for its arguments.");
    }

    // For a callee that may not be called at all, while `bad_call` is for an admitted one with
    // unsuitable arguments.
    [[noreturn]] void calls(const Slot& callee) {
        refuse("it calls " + describe(callee) + " while it loads, which a file of fitted steps never does.");
    }
    [[noreturn]] void bad_call(size_t maker, const std::string& what) {
        refuse("it calls " + admitted_name(maker) + " with " + what + ", which a file of fitted steps never does.");
    }
    // Both bounds are inclusive. Makers call it first, because the checks after it index the
    // arguments without looking at their number.
    void arity(size_t maker, const std::vector<Slot>& a, size_t lo, size_t hi) {
        if (a.size() < lo || a.size() > hi) bad_call(maker, std::to_string(a.size()) + " arguments");
    }
    // Registers an object to be finished by `BUILD` and returns a slot pointing to it. Nothing is
    // made in Python yet; only what the maker has checked is remembered.
    Slot pending(Role role, size_t maker, std::string descr = std::string(), object cls = object()) {
        charge(kObject + descr.size());
        pendings_.push_back({role, maker, std::move(descr), std::move(cls)});
        return Slot{object(), K::Pending, false, pendings_.size() - 1};
    }

    Slot reduce(const Slot& callee, const Slot& args);
    Slot newobj(const Slot& cls, const Slot& args);
    Slot build(const Slot& target, const Slot& state);

    // The makers
    object make_dtype(const Pending& p, handle state);
    object make_array(handle state, size_t maker);
    object numbers_array(handle raw, handle dtype, handle shape, bool fortran, size_t maker);
    object make_index(size_t maker, const Slot& cls, handle d);
    object make_pytz(size_t maker, const std::vector<Slot>& a);
    void step(const Ins& in);
};

object Machine::run() {
    size_t i = 0;
    for (;;) {
        // No test for the end of the file is needed: `scan` has decoded the same bytes and found a
        // STOP.
        Ins in = decode(d_, len_, i);
        pos_ = in.pos;
        if (in.op == STOP) {
            Slot s = pop();
            // Exactly one value must remain, with no mark open; leftovers mean that the
            // instructions do not form one object.
            if (!stack_.empty() || !marks_.empty()) malformed("values are left on its stack at its end");
            if (s.kind == K::Value && s.entry) refuse(entry_misplaced(s.idx));
            return value(s);
        }
        try {
            step(in);
        } catch (nb::python_error& e) {
            // Running out of memory, an interrupt and an exit say nothing about the file and go on
            // as they are. Other Python errors come from building a value, such as text that is
            // not valid UTF-8, and become a refusal with the place added. A `Refused` is not
            // caught here at all.
            if (e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt) ||
                e.matches(PyExc_SystemExit))
                throw;
            std::string type = kit::str_of(nb::getattr(e.type(), "__name__"));
            std::string text = kit::str_of(e.value());
            if (text.size() > 300) text = text.substr(0, 300) + "...";
            refuse("it holds a value that cannot be made (at byte " + std::to_string(in.pos) + ", " + type +
                   (text.empty() ? "" : ": " + text) + ").");
        }
    }
}

// Runs one instruction on the stack. Most cases check and charge first and only then create or
// change an object.
void Machine::step(const Ins& in) {
    switch (in.op) {
        case PROTO: case FRAME: return;
        case MARK:
            // Like the stack, the marks are charged only when they go past their largest number so
            // far.
            if (marks_.size() == marks_peak_) {
                charge(sizeof(size_t));
                ++marks_peak_;
            }
            marks_.push_back(stack_.size());
            return;
        case POP:
            // When nothing lies above the latest mark, POP takes the mark itself away, as pickle's
            // own reader does.
            if (stack_.size() > fence()) stack_.pop_back();
            else if (!marks_.empty()) marks_.pop_back();
            else malformed("an instruction finds no value to work on");
            return;
        case POP_MARK: pop_mark(); return;
        case DUP: {
            // The slot is copied before the push, since growing the stack would invalidate the
            // reference `top` returns.
            Slot s = top();
            push(std::move(s));
            return;
        }
        case NONE: push(nb::none()); return;
        case NEWTRUE: push(nb::bool_(true)); return;
        case NEWFALSE: push(nb::bool_(false)); return;
        case INT:
            // Protocol 0 writes booleans as the integers "00" and "01"; the two-character form
            // tells them from 0 and 1.
            if (in.n == 2 && in.a[0] == '0' && (in.a[1] == '0' || in.a[1] == '1')) push(nb::bool_(in.a[1] == '1'));
            else push(int_text(in.a, in.n, false));
            return;
        case LONG: push(int_text(in.a, in.n, true)); return;
        // The four bytes are a signed number: FF FF FF FF becomes 4,294,967,295 when read and -1
        // after the cast.
        case BININT: push_int(static_cast<int32_t>(static_cast<uint32_t>(in.num))); return;
        case BININT1: case BININT2: push_int(static_cast<long long>(in.num)); return;
        case LONG1: case LONG4: {
            // The bytes are a little-endian number in two's complement: FF is -1, FF 00 is 255,
            // and no bytes at all give 0. The intermediate bytes object and the integer are each
            // charged.
            object raw = bytes_of(in.a, in.n);
            charge(kNumber + in.n);
            push(object(nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type))
                            .attr("from_bytes")(raw, "little", nb::arg("signed") = true)));
            return;
        }
        case FLOAT: {
            std::string s(in.a, in.n);
            charge(kNumber);
            char* end = nullptr;
            // With an overflow exception given, a literal such as 1e999 raises instead of becoming
            // infinity. The return value -1.0 is both the error sign and a valid number, so the
            // pending error decides.
            double v = PyOS_string_to_double(s.c_str(), &end, PyExc_OverflowError);
            if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
            // Text after the number, or a line that is no number, leaves `end` short of the
            // terminator.
            if (*end != '\0') malformed("a number is not a number");
            push(nb::float_(v));
            return;
        }
        case BINFLOAT: {
            uint64_t bits = 0;
            // Pickle stores this one big-endian, unlike its integers. The bytes 3F F0 followed by
            // six zeros give 1.0.
            for (size_t j = 0; j < 8; ++j) bits = bits << 8 | static_cast<unsigned char>(in.a[j]);
            double v;
            std::memcpy(&v, &bits, sizeof v);
            charge(kNumber);
            push(nb::float_(v));
            return;
        }
        case STRING: {
            // A quoted text of protocol 0, read as ASCII (what pickle reads it as).
            if (in.n < 2 || (in.a[0] != '\'' && in.a[0] != '"') || in.a[in.n - 1] != in.a[0])
                malformed("a text is not quoted");
            // Removes the two quotes and resolves backslash escapes. The length test above makes
            // `in.n - 2` at least 0, so a single quote character is not taken for both ends.
            object raw = checked(PyBytes_DecodeEscape(in.a + 1, static_cast<Py_ssize_t>(in.n - 2), nullptr, 0, nullptr));
            push(charged_text(
                checked(PyUnicode_DecodeASCII(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), "strict"))));
            return;
        }
        case BINSTRING: case SHORT_BINSTRING:
            push(charged_text(checked(PyUnicode_DecodeASCII(in.a, static_cast<Py_ssize_t>(in.n), "strict"))));
            return;
        case UNICODE:
            push(charged_text(checked(PyUnicode_DecodeRawUnicodeEscape(in.a, static_cast<Py_ssize_t>(in.n), nullptr))));
            return;
        case BINUNICODE: case SHORT_BINUNICODE: case BINUNICODE8:
            // Pickle writes lone surrogates with this error mode, so a strict decoder would turn
            // down text that Python itself can hold.
            push(text(in.a, in.n, "surrogatepass"));
            return;
        case BINBYTES: case SHORT_BINBYTES: case BINBYTES8: push(bytes_of(in.a, in.n)); return;
        case BYTEARRAY8:
            charge(kList + in.n);
            push(checked(PyByteArray_FromStringAndSize(in.a, static_cast<Py_ssize_t>(in.n))));
            return;
        case EMPTY_LIST: charge(kList); push(nb::list()); return;
        case EMPTY_DICT: charge(kDict); push(nb::dict()); return;
        case EMPTY_SET: charge(kSet); push(checked(PySet_New(nullptr))); return;
        // Goes through `tuple_of` so that the empty tuple carries its depth of 1.
        case EMPTY_TUPLE: push(tuple_of({})); return;
        case TUPLE1: case TUPLE2: case TUPLE3: {
            // The opcodes are consecutive, so the difference gives 1, 2 or 3 items. The topmost
            // value is the last item, which is why the vector is filled from its end.
            size_t k = in.op - TUPLE1 + 1;
            std::vector<Slot> items(k);
            for (size_t j = k; j-- > 0;) items[j] = pop();
            push(tuple_of(std::move(items)));
            return;
        }
        case TUPLE: push(tuple_of(pop_mark())); return;
        case LIST: {
            std::vector<Slot> items = pop_mark();
            charge(kList + kItem * items.size());
            nb::list l;
            // Uses `append` and not a direct insertion, so that step entries are accepted and
            // recorded in this form of list as well.
            for (const Slot& s : items) append(l, s);
            push(l);
            return;
        }
        case DICT: {
            std::vector<Slot> items = pop_mark();
            // An odd number of values leaves a key over; `set_items` would pass over it silently,
            // so it is refused beforehand.
            if (items.size() % 2) malformed("a dict has a key without a value");
            charge(kDict + kEntry * items.size() / 2);
            nb::dict dict;
            set_items(dict, items, 0);
            push(dict);
            return;
        }
        case FROZENSET: {
            std::vector<Slot> items = pop_mark();
            charge(kSet + kEntry * items.size());
            nb::list l;
            // Every item goes through `value`, so a step entry cannot disappear into a set, where
            // `check_entries` would not find it.
            for (const Slot& s : items) l.append(value(s));
            push(checked(PyFrozenSet_New(l.ptr())));
            return;
        }
        case APPEND: {
            // The item is popped first, because the list it belongs to lies directly beneath it.
            Slot v = pop();
            charge(kItem);
            append(list_on_top(), v);
            return;
        }
        case APPENDS: {
            std::vector<Slot> items = pop_mark();
            charge(kItem * items.size());
            // The list lies below the mark and comes into reach only after `pop_mark` has removed
            // it.
            handle l = list_on_top();
            for (const Slot& s : items) append(l, s);
            return;
        }
        case SETITEM: {
            // The value lies on top of its key, so it is popped first; the declarators run from
            // left to right.
            Slot v = pop(), k = pop();
            charge(kEntry);
            set_items(dict_on_top(), {k, v}, 0);
            return;
        }
        case SETITEMS: {
            std::vector<Slot> items = pop_mark();
            if (items.size() % 2) malformed("a dict has a key without a value");
            charge(kEntry * items.size() / 2);
            set_items(dict_on_top(), items, 0);
            return;
        }
        case ADDITEMS: {
            std::vector<Slot> items = pop_mark();
            charge(kEntry * items.size());
            Slot& t = top();
            if (t.kind != K::Value || !PySet_CheckExact(t.obj.ptr()))
                refuse("it adds items to " + describe(t) + ", where a file of fitted steps adds items only to its sets.");
            // Adding may hash a tuple recursively, which the nesting limit in `tuple_of` keeps
            // bounded.
            for (const Slot& s : items)
                if (PySet_Add(t.obj.ptr(), value(s).ptr()) != 0) throw nb::python_error();
            return;
        }
        case GET: case BINGET: case LONG_BINGET: get(in.num); return;
        // The value stays on the stack; storing only adds a copy of its slot to the memo.
        case PUT: case BINPUT: case LONG_BINPUT: put(in.num, top()); return;
        // Has no slot number of its own and takes the count of slots already filled, which is how
        // pickle numbers them.
        case MEMOIZE: put(memo_count_, top()); return;
        case GLOBAL:
            push(global(text(in.a, in.n, "strict"), text(in.a2, in.n2, "strict")));
            return;
        case STACK_GLOBAL: {
            // The name was pushed after its module and therefore comes off first.
            Slot name = pop(), module = pop();
            if (module.kind != K::Value || name.kind != K::Value) malformed("a name is not text");
            push(global(module.obj, name.obj));
            return;
        }
        // This old instruction looks up a class and calls it in one go. `calls` does not return,
        // so the case needs no `return`; `OBJ` below is refused the same way.
        case INST: calls(global(text(in.a, in.n, "strict"), text(in.a2, in.n2, "strict")));
        case OBJ: {
            std::vector<Slot> items = pop_mark();
            if (items.empty()) malformed("an instruction finds no class to call");
            calls(items[0]);
        }
        case REDUCE: {
            Slot args = pop(), callee = pop();
            push(reduce(callee, args));
            return;
        }
        case NEWOBJ: {
            Slot args = pop(), cls = pop();
            push(newobj(cls, args));
            return;
        }
        case NEWOBJ_EX: {
            // The keyword and positional arguments are dropped and the class beneath them is named
            // in the refusal; no object is made with keyword arguments.
            pop();
            pop();
            calls(pop());
        }
        case BUILD: {
            // The state lies on top of its object. The target is copied, not referenced, so
            // `build` can work while the stack slot still shows the unfinished object.
            Slot state = pop();
            Slot target = top();
            Slot made = build(target, state);
            // The finished object replaces the pending one on the stack; copies in the memo find
            // it through the entry in `pendings_`.
            stack_.back() = made;
            return;
        }
        // Catches the instructions that `scan` has already refused.
        default: malformed("an instruction this reader does not run");
    }
}

// Makes an instance of a class without arguments, and even that only as a promise: apart from
// dateutil's UTC, the object comes into being when `BUILD` supplies its state.
Slot Machine::newobj(const Slot& cls, const Slot& args) {
    if (cls.kind != K::Named) calls(cls);
    Role role = env().admitted[cls.idx].role;
    if (role == Role::TzUtc) {  // dateutil's UTC, one object
        if (!arguments(args, cls).empty()) bad_call(cls.idx, "arguments");
        return Slot{env().dateutil_utc};
    }
    if (role != Role::Estimator && role != Role::TtInfo && role != Role::TzDtype && role != Role::CatDtype) calls(cls);
    std::vector<Slot> a = arguments(args, cls);
    // Arguments would be passed to the class's `__new__`, which is not run here, so they are
    // refused and not silently dropped.
    if (!a.empty()) bad_call(cls.idx, std::to_string(a.size()) + " arguments");
    return pending(role, cls.idx, std::string(), cls.obj);
}

// Completes a pending object from its state. A finished object arrives as a `Value` and is
// refused, so each can be built just once.
Slot Machine::build(const Slot& target, const Slot& state_slot) {
    if (target.kind == K::Named || target.kind == K::Unknown)
        refuse("it changes " + describe(target) + " while it loads, which a file of fitted steps never does.");
    if (target.kind != K::Pending)
        refuse("it changes " + describe(target) + " after making it, which a file of fitted steps never does.");
    object state = value(state_slot);
    // The reference stays good throughout, as nothing in this method adds to `pendings_`.
    Pending& p = pendings_[target.idx];
    const Env& e = env();
    // Checks that the state is a dict whose keys are expected. An empty list of keys allows any
    // text key, as for a transformer; otherwise a key not listed is refused by name.
    auto dict_state = [&](std::initializer_list<const char*> keys) {
        if (!PyDict_CheckExact(state.ptr()))
            refuse("it gives the object it makes with " + admitted_name(p.maker) + " " + a_type(state) +
                   " for its state, where a file of fitted steps gives a dict.");
        nb::dict d = nb::borrow<nb::dict>(state);
        for (auto [k, v] : d) {
            bool known = keys.size() == 0 && is_str(k);
            for (const char* key : keys) known = known || (is_str(k) && nb::cast<std::string>(k) == key);
            if (!known)
                refuse("it gives the object it makes with " + admitted_name(p.maker) + " the state entry " +
                       shown(k) + ", which a file of fitted steps never gives it.");
        }
        return d;
    };
    object made;
    switch (p.role) {
        case Role::Dtype: made = make_dtype(p, state); break;
        case Role::Reconstruct: made = make_array(state, p.maker); break;
        case Role::Estimator: case Role::TtInfo: {
            nb::dict d = dict_state({});
            charge(kObject + kEntry * nb::len(d));  // its __dict__, filled once the file is judged
            // Only an empty instance is created here. Its state is put aside, so that a file
            // refused further on has not run any `__setstate__`.
            made = e.object_new(p.cls);
            deferred_.emplace_back(made, d);
            break;
        }
        case Role::TzFile: {
            // The zone is rebuilt from its name; the state (its transitions, as
            // the file gives them) is not taken.
            dict_state({});
            made = e.gettz(nb::str(p.descr.c_str()));
            if (made.is_none()) refuse("its time zone '" + p.descr + "' is not in this machine's time-zone database.");
            break;
        }
        case Role::TzDtype: {
            nb::dict d = dict_state({"unit", "tz"});
            // A unit left out means nanoseconds. A zone left out becomes None, which the check
            // below refuses, so in effect the zone has to be given.
            object unit = d.contains("unit") ? object(d["unit"]) : object(nb::str("ns"));
            object tz = d.contains("tz") ? object(d["tz"]) : object(nb::none());
            std::string u = is_str(unit) ? nb::cast<std::string>(unit) : std::string();
            if (u != "s" && u != "ms" && u != "us" && u != "ns")
                refuse("it makes a pandas DatetimeTZDtype of the unit " + shown(unit) +
                       "; pandas keeps times in s, ms, us or ns.");
            if (!is_tz(tz)) refuse("it makes a pandas DatetimeTZDtype of " + a_type(tz) + " for its time zone.");
            made = e.tz_dtype(nb::arg("unit") = unit, nb::arg("tz") = tz);
            break;
        }
        case Role::CatDtype: {
            nb::dict d = dict_state({"categories", "ordered"});
            object cats = d.contains("categories") ? object(d["categories"]) : object(nb::none());
            object ordered = d.contains("ordered") ? object(d["ordered"]) : object(nb::none());
            // Compared with None separately, because a categorical dtype may leave its order
            // undecided.
            if (!cats.is_none() && !type_check(cats, e.pd_index))
                refuse("it makes a pandas CategoricalDtype of " + a_type(cats) + " for its categories.");
            if (!ordered.is_none() && !PyBool_Check(ordered.ptr()))
                refuse("it makes a pandas CategoricalDtype ordered by " + a_type(ordered) + ".");
            made = e.cat_dtype(cats, ordered);
            break;
        }
        default: refuse("it changes the object it makes with " + admitted_name(p.maker) + ".");
    }
    // From here on `resolved` yields the result wherever the file refers to this object, including
    // references stored before the state arrived.
    p.done = true;
    p.result = made;
    return Slot{made};
}

// A dtype from its descriptor; the state the file gives must be the dtype's
// own.
object Machine::make_dtype(const Pending& p, handle state) {
    // Makes the dtype from the byte order and the descriptor and then asks NumPy for that dtype's
    // own state. The state in the file is only compared with it, never handed to NumPy.
    const Env& e = env();
    const std::string& descr = p.descr;
    auto differs = [&](const std::string& what) {
        refuse("it gives the NumPy dtype '" + descr + "' a state that is not its own (" + what + ").");
    };
    // NumPy gives 8 items for ordinary dtypes and a ninth for time dtypes, which holds their unit.
    if (!PyTuple_CheckExact(state.ptr()) || (PyTuple_GET_SIZE(state.ptr()) != 8 && PyTuple_GET_SIZE(state.ptr()) != 9))
        differs(a_type(state) + " of " + std::to_string(PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0) +
                " items for its state");
    nb::tuple st = nb::borrow<nb::tuple>(state);
    object order = nb::borrow(st[1]);
    // Anything that is not text becomes "?", which matches none of the three accepted orders.
    std::string bo = is_str(order) ? nb::cast<std::string>(order) : std::string("?");
    if (bo != "<" && bo != ">" && bo != "|") differs("the byte order " + shown(order));
    // The order "<" and the descriptor "f8" give "<f8". For "|", which means that byte order does
    // not apply, the descriptor stands alone, as in "b1".
    std::string spec = (bo == "|" ? std::string() : bo) + descr;
    bool timed = descr == "M8" || descr == "m8";
    object unit, count;
    if (timed) {
        if (nb::len(st) != 9) differs("no time unit");
        // The ninth item pairs a metadata dict with the unit: its name as bytes, its count and two
        // further parts. Metadata has to be None or empty.
        object meta = nb::borrow(st[8]);
        if (!PyTuple_CheckExact(meta.ptr()) || PyTuple_GET_SIZE(meta.ptr()) != 2) differs("its time unit is not a pair");
        object extra = meta[0], info = meta[1];
        if (!extra.is_none() && !(PyDict_CheckExact(extra.ptr()) && PyDict_GET_SIZE(extra.ptr()) == 0))
            differs("metadata of its own");
        if (!PyTuple_CheckExact(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) != 4) differs("its time unit is not of 4 parts");
        unit = info[0];
        count = info[1];
        static const char* units[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"};
        std::string u = is_bytes(unit) ? nb::cast<std::string>(nb::str(unit.attr("decode")("ascii"))) : std::string("?");
        bool known = false;
        for (const char* k : units) known = known || u == k;
        long long n = 0;
        // The unit must be on the list before it is put into the spec string, and its count must
        // be a positive 32-bit number.
        if (!known || !int64_of(count, n) || n < 1 || n > INT32_MAX)
            differs("the time unit " + shown(unit) + " of " + shown(count));
        // A count of 1 is left out: "M8" with the unit ns and 1 gives "<M8[ns]", with ms and 25
        // "<M8[25ms]". A generic unit adds nothing.
        if (u != "generic") spec += "[" + (n == 1 ? std::string() : std::to_string(n)) + u + "]";
    } else if (nb::len(st) != 8) {
        differs("a time unit, which only a time dtype has");
    }
    object dt = e.np_dtype(nb::str(spec.c_str()));
    object own_reduce = dt.attr("__reduce__")();
    // NumPy may read a spec as something other than the file's descriptor says, so the descriptor
    // of the new dtype has to match before the states are compared.
    if (kit::str_of(own_reduce[1][0]) != descr) differs("it describes " + shown(own_reduce[1][0]));
    nb::tuple own = nb::borrow<nb::tuple>(object(own_reduce[2]));
    if (nb::len(own) != nb::len(st)) differs(std::to_string(nb::len(st)) + " items");
    static const char* fields[] = {"version", "byte order", "subarray", "names", "fields", "item size", "alignment", "flags"};
    for (size_t j = 0; j < 8; ++j) {
        handle mine = own[j], theirs = st[j];
        // The types are compared along with the values, because Python treats True, 1 and 1.0 as
        // equal.
        bool same = mine.is_none() ? theirs.is_none()
                                   : (Py_TYPE(mine.ptr()) == Py_TYPE(theirs.ptr()) && mine.equal(theirs));
        if (!same) differs(std::string(fields[j]) + " " + shown(theirs) + " where the dtype has " + shown(mine));
    }
    if (timed) {
        // The ninth item's metadata has been dealt with above, so only the four parts of the unit
        // are compared.
        nb::tuple info = nb::borrow<nb::tuple>(object(own[8][1])), theirs = nb::borrow<nb::tuple>(object(st[8][1]));
        for (size_t j = 0; j < 4; ++j)
            if (Py_TYPE(info[j].ptr()) != Py_TYPE(theirs[j].ptr()) || !info[j].equal(theirs[j]))
                differs("the time unit " + shown(theirs) + " where the dtype has " + shown(info));
    }
    return dt;
}

// The number of items of a shape, or a refusal.
size_t items_of(handle shape, const std::string& what) {
    // The shape must be an exact tuple of integers from 0 to 2^62. A shape (3, 4) gives 12 and the
    // empty shape of a scalar array gives 1.
    if (!PyTuple_CheckExact(shape.ptr())) refuse("it gives " + what + " " + a_type(shape) + " for its shape.");
    size_t n = 1;
    bool zero = false;
    for (handle dim : nb::borrow<nb::tuple>(shape)) {
        long long k = 0;
        if (!int64_of(dim, k) || k < 0 || k > (1LL << 62))
            refuse("it gives " + what + " the shape " + shown(shape) + ".");
        // A dimension of 0 makes the whole array empty, and the later dimensions are still checked
        // but no longer multiplied. For the others the division tests the product before it is
        // formed, so it cannot overflow.
        if (k == 0) zero = true;
        else if (!zero && n > (size_t(1) << 62) / static_cast<size_t>(k))
            refuse("it gives " + what + " the shape " + shown(shape) + ", beyond any array's size.");
        else if (!zero) n *= static_cast<size_t>(k);
    }
    return zero ? 0 : n;
}

// An array of numbers (or text, bytes, times) from exactly its bytes.
object Machine::numbers_array(handle raw, handle dtype, handle shape, bool fortran, size_t maker) {
    const Env& e = env();
    std::string what = "the NumPy array it makes with " + admitted_name(maker);
    // Shape and item size together say how many bytes there must be, and the file has to give
    // exactly those: a (2, 3) array of 8-byte floats needs 48.
    size_t n = items_of(shape, what);
    size_t itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    if (!is_bytes(raw) && !PyByteArray_CheckExact(raw.ptr()))
        refuse("it gives " + what + " " + a_type(raw) + " for its bytes.");
    size_t have = static_cast<size_t>(PyObject_Length(raw.ptr()));
    // The tests run from left to right, so the multiplication is reached only after the division
    // has shown that it fits. An item size of 0 is refused, since no number of bytes would then
    // say how many items there are.
    if (itemsize == 0 || (n && itemsize > SIZE_MAX / n) || n * itemsize != have)
        refuse("it gives " + what + " of the shape " + shown(shape) + " and the dtype " +
               shown(dtype) + " " + std::to_string(have) + " bytes, where it takes " +
               (itemsize && n <= SIZE_MAX / itemsize ? std::to_string(n * itemsize) : std::string("more")) + ".");
    charge(kObject + have);
    if (nb::cast<std::string>(dtype.attr("kind")) == "b") {
        // A boolean is the byte 0 or 1, never another.
        const char* p = is_bytes(raw) ? PyBytes_AS_STRING(raw.ptr()) : PyByteArray_AS_STRING(raw.ptr());
        // Looks at every byte, as a boolean array takes one byte per item.
        for (size_t j = 0; j < have; ++j)
            if (static_cast<unsigned char>(p[j]) > 1)
                refuse("it gives " + what + " of booleans the byte " + std::to_string(static_cast<unsigned char>(p[j])) +
                       ", where a boolean is 0 or 1.");
    }
    // `frombuffer` gives a view of the file's bytes object, which is read-only and would keep it
    // alive. The copy at the end gives the array writable memory of its own, and order "K" retains
    // the layout chosen by `reshape`.
    object flat = e.frombuffer(raw, nb::arg("dtype") = dtype, nb::arg("count") = n);
    return flat.attr("reshape")(shape, nb::arg("order") = fortran ? "F" : "C").attr("copy")(nb::arg("order") = "K");
}

// An array from the state (version, shape, dtype, Fortran order, data) of
// _reconstruct.
object Machine::make_array(handle state, size_t maker) {
    // Checks the five items one by one before any is used, then takes one of two ways: arrays of
    // numbers come from raw bytes, arrays of objects from a list.
    const Env& e = env();
    std::string what = "the NumPy array it makes with " + admitted_name(maker);
    if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 5)
        refuse("it gives " + what + " " + a_type(state) + " for its state, where NumPy gives 5 items.");
    nb::tuple st = nb::borrow<nb::tuple>(state);
    long long version = 0;
    if (!int64_of(st[0], version) || version != 1) refuse("it gives " + what + " the state version " + shown(st[0]) + ".");
    object shape = nb::borrow(st[1]), dtype = nb::borrow(st[2]), fortran = nb::borrow(st[3]), raw = nb::borrow(st[4]);
    if (!type_check(dtype, e.np_dtype)) refuse("it gives " + what + " " + a_type(dtype) + " for its dtype.");
    if (!PyBool_Check(fortran.ptr())) refuse("it gives " + what + " " + a_type(fortran) + " for its order.");
    bool f = fortran.ptr() == Py_True;
    if (nb::cast<std::string>(dtype.attr("kind")) != "O") return numbers_array(raw, dtype, shape, f, maker);
    // An array of objects: a list of plain values, one per item.
    size_t n = items_of(shape, what);
    // The list must have exactly one object per item of the shape, since nothing could fill the
    // rest and nothing could take a surplus.
    if (!PyList_CheckExact(raw.ptr()) || static_cast<size_t>(PyList_GET_SIZE(raw.ptr())) != n)
        refuse("it gives " + what + " of the shape " + shown(shape) + " " + a_type(raw) +
               (PyList_CheckExact(raw.ptr()) ? " of " + std::to_string(PyList_GET_SIZE(raw.ptr())) + " items" : std::string()) +
               " for its objects.");
    // Containers are kept out item by item, so an object array cannot hold lists, other arrays or
    // itself.
    for (handle v : nb::borrow<nb::list>(raw))
        if (!plain_scalar(v))
            refuse("it puts " + a_type(v) + " into " + what +
                   "; an array of objects in a pipeline file holds only plain values (None, booleans, numbers, "
                   "text, bytes, times).");
    // A Fortran-ordered array is first made in C order and then copied, so both sets of references
    // are charged.
    charge(kObject + kItem * n * (f ? 2 : 1));
    // `fromiter` takes each list item as one object, and `count` lets it allocate the array at
    // once.
    object arr = e.fromiter(raw, nb::arg("dtype") = dtype, nb::arg("count") = n).attr("reshape")(shape);
    return f ? e.asfortranarray(arr) : arr;
}

object Machine::make_index(size_t maker, const Slot& cls, handle d) {
    const Env& e = env();
    // A class that is not admitted gets a role which is no index role, so the test below refuses
    // it.
    Role role = cls.kind == K::Named ? e.admitted[cls.idx].role : Role::Holdable;
    if (role != Role::IndexClass && role != Role::RangeIndexClass)
        refuse("it makes a pandas index of the class " + describe(cls) +
               "; a pipeline file holds only pandas.Index and pandas.RangeIndex.");
    if (!PyDict_CheckExact(d.ptr())) bad_call(maker, a_type(d) + " for the index's parts");
    // Checked parts are copied into a new dict and only that one reaches pandas, so the file's own
    // dict is left alone.
    nb::dict parts;
    bool range = role == Role::RangeIndexClass;
    for (auto [k, v] : nb::borrow<nb::dict>(d)) {
        std::string key = is_str(k) ? nb::cast<std::string>(k) : std::string();
        if (key == "name") {
            if (!plain_scalar(v)) refuse("it names a pandas index by " + a_type(v) + ".");
        } else if (!range && key == "data") {
            // Requires exactly `ndarray` and one dimension; subclasses and tables are refused.
            if (!v.type().is(e.np_ndarray) || nb::cast<int>(v.attr("ndim")) != 1)
                refuse("it makes a pandas index of " + a_type(v) + ", where a pipeline file gives one a NumPy array "
                       "of one dimension.");
            // Charges the size of the data once more, on top of what the array cost, to allow for
            // pandas copying it.
            charge(kObject + nb::cast<size_t>(v.attr("nbytes")));
        } else if (range && (key == "start" || key == "stop" || key == "step")) {
            // RangeIndex bounds have to fit in 64 bits; larger integers are refused before pandas
            // sees them.
            long long x = 0;
            if (!int64_of(v, x)) refuse("it makes a pandas RangeIndex of the " + key + " " + shown(v) + ".");
        } else {
            refuse("it makes a pandas index of the part " + shown(k) + ", which a file of fitted steps never "
                   "gives one.");
        }
        parts[k] = v;
    }
    // A RangeIndex may leave its parts out, but an ordinary index has nothing to be made from
    // without its data.
    if (!range && !parts.contains("data")) refuse("it makes a pandas index without its data.");
    charge(kObject);
    return e.new_index(cls.obj, parts);
}

// pytz's rebuilder, as pytz does it, except that an offset the zone does not
// have is not added to pytz's own table of the zone.
object Machine::make_pytz(size_t maker, const std::vector<Slot>& a) {
    const Env& e = env();
    if (a.size() != 1 && a.size() != 4) bad_call(maker, std::to_string(a.size()) + " arguments");
    // With one argument the file names just the zone. With four it adds the offset from UTC, the
    // daylight-saving offset and the abbreviation, which pick one of the zone's variants.
    std::string zone = zone_of(value(a[0]));
    object tz = e.pytz_timezone(nb::str(zone.c_str()));
    if (a.size() == 1) return tz;
    long long utc = 0, dst = 0;
    object tzname = value(a[3]);
    // Offsets beyond seven days either way, 604,800 seconds, are refused before they are made into
    // time deltas.
    if (!int64_of(value(a[1]), utc) || !int64_of(value(a[2]), dst) || !is_str(tzname) || utc < -7 * 86400 ||
        utc > 7 * 86400 || dst < -7 * 86400 || dst > 7 * 86400)
        bad_call(maker, "offsets that are not seconds of a day, or a zone abbreviation that is not text");
    object td1 = e.py_timedelta(nb::arg("seconds") = utc), td2 = e.py_timedelta(nb::arg("seconds") = dst);
    object infos = nb::getattr(tz, "_tzinfos", nb::none());
    // A fixed zone has no table of variants; `getattr` then gives None, and offsets for such a
    // zone are refused.
    if (!PyDict_Check(infos.ptr())) bad_call(maker, "offsets for the fixed zone '" + zone + "'");
    // An exact match on both offsets and the abbreviation comes first, then one on the offsets
    // alone. The second covers a zone whose abbreviation has changed in the database since the
    // file was saved.
    object found = infos.attr("get")(nb::make_tuple(td1, td2, tzname));
    if (!found.is_none()) return found;
    for (handle local : nb::borrow<nb::dict>(infos).values())
        if (nb::getattr(local, "_utcoffset").equal(td1) && nb::getattr(local, "_dst").equal(td2)) return nb::borrow(local);
    // A variant found nowhere becomes an instance of its own that shares the zone's table but is
    // not entered in it.
    return tz.type()(nb::make_tuple(td1, td2, tzname), infos);
}

// Carries out a call the file asks for, by the role of the callee and not by the callee itself.
// Each case checks the number and kinds of its arguments before anything is called; what is
// returned is a finished value, a pending object or, for `getattr`, another name.
Slot Machine::reduce(const Slot& callee, const Slot& args) {
    if (callee.kind != K::Named) calls(callee);
    const Env& e = env();
    size_t m = callee.idx;
    Role role = e.admitted[m].role;
    switch (role) {  // names a file holds, or makes by NEWOBJ, but never calls
        case Role::StepClass: case Role::Holdable: case Role::Estimator: case Role::TtInfo: case Role::NdArray:
        case Role::IndexClass: case Role::RangeIndexClass: case Role::TzDtype: case Role::CatDtype: case Role::ZoneInfo:
            calls(callee);
        default:
            break;
    }
    std::vector<Slot> a = arguments(args, callee);
    // Goes through `value`, so a bare maker's name or a step entry among the arguments is refused.
    // Cases that expect a class look at `a[0]` directly instead.
    auto arg = [&](size_t j) { return value(a[j]); };
    auto optional_tz = [&](size_t j) {
        object tz = arg(j);
        if (!tz.is_none() && !is_tz(tz)) bad_call(m, a_type(tz) + " for a time zone");
        return tz;
    };
    auto reso = [&](size_t j) {
        long long r = 0;
        // NumPy's units s, ms, us and ns: the resolutions of pandas' times.
        if (!int64_of(arg(j), r) || r < 7 || r > 10) bad_call(m, "the resolution " + shown(arg(j)));
        return arg(j);
    };
    // Returns the file's own integer after making sure that it fits in 64 bits, and names its
    // purpose in the refusal.
    auto int64_arg = [&](size_t j, const char* what) {
        long long x = 0;
        if (!int64_of(arg(j), x)) bad_call(m, shown(arg(j)) + " for " + what);
        return arg(j);
    };
    auto numbers_dtype = [&](size_t j) {
        object dtype = arg(j);
        if (!type_check(dtype, e.np_dtype)) bad_call(m, a_type(dtype) + " for a dtype");
        // The bytes of an object array would be memory addresses, which mean nothing in another
        // process, so objects are not made from raw bytes.
        if (nb::cast<std::string>(dtype.attr("kind")) == "O") bad_call(m, "the dtype of objects");
        return dtype;
    };
    // The date and time classes pack their fields into a fixed number of bytes. Text of the same
    // length is let through as well, a form their constructors also know.
    auto state_bytes = [&](size_t j, size_t size) {
        object b = arg(j);
        bool ok = (is_bytes(b) && static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())) == size) ||
                  (is_str(b) && static_cast<size_t>(PyUnicode_GET_LENGTH(b.ptr())) == size);
        if (!ok) bad_call(m, a_type(b) + " for its " + std::to_string(size) + " bytes");
        return b;
    };
    switch (role) {
        case Role::Reconstruct: {
            arity(m, a, 3, 3);
            // `ndarray` is not holdable, so the slot itself is examined; `arg(0)` would refuse it.
            if (a[0].kind != K::Named || e.admitted[a[0].idx].role != Role::NdArray)
                refuse("it makes an array of the class " + describe(a[0]) + "; a pipeline file holds only numpy.ndarray.");
            // The shape and type code are checked for their kind and then dropped: the real shape
            // and dtype arrive with the state in `BUILD`.
            object shape = arg(1), code = arg(2);
            if (!PyTuple_CheckExact(shape.ptr()) || !is_bytes(code)) bad_call(m, "arguments of other kinds than NumPy's");
            return pending(role, m);
        }
        case Role::Dtype: {
            arity(m, a, 3, 3);
            object descr = arg(0);
            if (!is_str(descr) || !PyBool_Check(arg(1).ptr()) || !PyBool_Check(arg(2).ptr()))
                bad_call(m, "arguments of other kinds than NumPy's");
            std::string s = nb::cast<std::string>(descr);
            static const char* fixed[] = {"b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4",
                                          "f8", "f16", "c8", "c16", "c32", "M8", "m8"};
            bool ok = s == nb::cast<std::string>(e.object_descr);
            for (const char* f : fixed) ok = ok || s == f;
            // Text and bytes dtypes carry a length: "U12" passes, while "U0" and "U012" do not. At
            // most nine digits follow the letter, so `stoll` cannot overflow, and the length is
            // capped at 2^28 = 268,435,456.
            if (!ok && s.size() >= 2 && s.size() <= 10 && (s[0] == 'U' || s[0] == 'S') && s[1] != '0') {
                ok = true;
                for (size_t j = 1; j < s.size(); ++j) ok = ok && s[j] >= '0' && s[j] <= '9';
                ok = ok && std::stoll(s.substr(1)) <= (1LL << 28);
            }
            if (!ok)
                refuse("it makes the NumPy dtype " + shown(descr) + "; a pipeline file holds only dtypes of "
                       "numbers, booleans, text, bytes, times and objects.");
            // The descriptor is kept until `BUILD`, where the byte order comes with the state and
            // the dtype is made.
            return pending(role, m, s);
        }
        case Role::Scalar: {
            arity(m, a, 2, 2);
            // Builds an array of one item under the same checks as any other and takes its
            // element, which is a NumPy scalar of that dtype.
            object arr = numbers_array(arg(1), numbers_dtype(0), nb::make_tuple(1), false, m);
            return Slot{object(arr[nb::int_(0)])};
        }
        case Role::FromBuffer: {
            arity(m, a, 4, 4);
            object dtype = numbers_dtype(1), order = arg(3);
            std::string o = is_str(order) ? nb::cast<std::string>(order) : std::string();
            if (o != "C" && o != "F") bad_call(m, "the order " + shown(order));
            // The call gives the buffer, the dtype, the shape and the order, so "F" becomes the
            // Fortran flag.
            return Slot{numbers_array(arg(0), dtype, arg(2), o == "F", m)};
        }
        case Role::NewIndex: {
            arity(m, a, 2, 2);
            // The class is passed as a slot because index classes are not holdable; `make_index`
            // judges it by its role.
            return Slot{make_index(m, a[0], arg(1))};
        }
        case Role::Timestamp: {
            arity(m, a, 3, 4);
            nb::list call;
            call.append(int64_arg(0, "a time"));
            // The second argument is a frequency, which must be None; None is then passed on to
            // keep the positions of the arguments after it.
            if (!arg(1).is_none()) bad_call(m, a_type(arg(1)) + " for a frequency");
            call.append(nb::none());
            call.append(optional_tz(2));
            if (a.size() == 4) call.append(reso(3));
            charge(kObject);
            return Slot{callee.obj(*nb::tuple(call))};
        }
        case Role::Timedelta: {
            arity(m, a, 2, 2);
            charge(kObject);
            return Slot{callee.obj(int64_arg(0, "a time delta"), reso(1))};
        }
        case Role::NaT: {
            arity(m, a, 0, 1);
            if (a.size() == 1 && !arg(0).is_none()) bad_call(m, a_type(arg(0)));
            // Every NaT in the file becomes the one pandas uses, so nothing is charged.
            return Slot{e.nat};
        }
        case Role::PytzP: {
            return Slot{make_pytz(m, a)};
        }
        case Role::PytzUTC: case Role::TzUtc: {
            arity(m, a, 0, 0);
            return Slot{role == Role::PytzUTC ? e.pytz_utc : e.dateutil_utc};
        }
        case Role::Getattr: {
            // getattr(X, "name") is how pickle writes the name X.name (a zoneinfo
            // zone's rebuilder, and any qualified name under protocol 3): it is
            // looked up among the admitted names, and nothing is read of X.
            if (a.size() == 2 && is_value(a[1]) && is_str(arg(1))) {
                // `SIZE_MAX` means that no owner was found; the lookup then goes straight to the
                // refusal.
                size_t owner = SIZE_MAX;
                if (a[0].kind == K::Named) {
                    // Still a name on the stack, so its position is known directly.
                    owner = a[0].idx;
                } else if (a[0].kind == K::Value) {  // a class the file may hold as a value
                    // After passing through a Python tuple, an admitted class is an ordinary
                    // value, and its address leads back to its entry.
                    auto o = e.by_object.find(a[0].obj.ptr());
                    if (o != e.by_object.end()) owner = o->second;
                }
                // The owner's key and the attribute form the new key: "zoneinfo\nZoneInfo" and
                // "_unpickle" give "zoneinfo\nZoneInfo._unpickle". Only if that is admitted does
                // the call yield anything.
                auto it = owner == SIZE_MAX ? e.by_name.end()
                                            : e.by_name.find(e.admitted[owner].key + "." + nb::cast<std::string>(arg(1)));
                if (it != e.by_name.end()) return Slot{e.admitted[it->second].obj, K::Named, false, it->second};
            }
            refuse("it calls builtins.getattr while it loads for another name than those a file of fitted steps "
                   "holds, which a file of fitted steps never does.");
        }
        case Role::ZoneInfoUnpickle: {
            arity(m, a, 2, 2);
            std::string zone = zone_of(arg(0));
            long long cached = 0;
            // The flag must be the integer 0 or 1; a boolean does not pass `int64_of`.
            if (!int64_of(arg(1), cached) || (cached != 0 && cached != 1)) bad_call(m, shown(arg(1)) + " for its cache flag");
            charge(kObject);
            return Slot{callee.obj(nb::str(zone.c_str()), arg(1))};
        }
        case Role::TzFile: {
            arity(m, a, 2, 2);
            object file = arg(1);
            if (!arg(0).is_none() || !is_str(file)) bad_call(m, "arguments other than dateutil's own");
            // dateutil keeps the path of the zone's file: the zone is its part
            // under the database's folder, and is looked up by that name.
            std::string f = nb::cast<std::string>(file), zone = f;
            if (!f.empty() && f[0] == '/') {
                // The last occurrence counts, and 10 is the length of "/zoneinfo/". The path
                // "/usr/share/zoneinfo/Europe/Paris" leaves "Europe/Paris". A relative name skips
                // this and is judged as it is.
                size_t at = f.rfind("/zoneinfo/");
                if (at == std::string::npos)
                    refuse("its time zone file " + shown(file) + " is not in a time-zone database; a pipeline "
                           "file names a zone, never a path.");
                zone = f.substr(at + 10);
            }
            if (!known_zone(zone))
                refuse("its time zone file " + shown(file) + " is not a zone of the time-zone database; a "
                       "pipeline file names a zone, never a path.");
            // Keeps the zone's name alone; the file's path goes no further, and `build` asks
            // dateutil for the zone by that name.
            return pending(role, m, zone);
        }
        case Role::Set: case Role::Frozenset: {
            arity(m, a, 0, 1);
            object items = a.empty() ? object(nb::list()) : arg(0);
            PyObject* p = items.ptr();
            // Exact built-in containers only, so that going through the items runs no iterator of
            // another class.
            if (!(PyList_CheckExact(p) || PyTuple_CheckExact(p) || PySet_CheckExact(p) || PyFrozenSet_CheckExact(p)))
                bad_call(m, a_type(items) + ", where a file of fitted steps gives a list");
            // Making a set of a list with step entries would carry them past the check of their
            // place, since only lists are recorded.
            for (auto& [list, u] : entry_lists_)
                if (list.is(items)) refuse(entry_misplaced(u));
            charge(kSet + kEntry * static_cast<size_t>(PyObject_Length(p)));
            return Slot{checked(role == Role::Set ? PySet_New(p) : PyFrozenSet_New(p))};
        }
        case Role::Complex: {
            arity(m, a, 0, 2);
            // Exact integers or floats; the text form that the `complex` constructor also takes is
            // refused.
            for (size_t j = 0; j < a.size(); ++j)
                if (!is_int(arg(j)) && !PyFloat_CheckExact(arg(j).ptr())) bad_call(m, a_type(arg(j)));
            charge(kObject);
            return Slot{a.size() == 0 ? callee.obj() : a.size() == 1 ? callee.obj(arg(0)) : callee.obj(arg(0), arg(1))};
        }
        case Role::Slice: case Role::Range: {
            arity(m, a, 1, 3);
            nb::list parts;
            for (size_t j = 0; j < a.size(); ++j) {
                // A slice may leave a bound as None, a range may not.
                if (!is_int(arg(j)) && !(role == Role::Slice && arg(j).is_none())) bad_call(m, a_type(arg(j)));
                parts.append(arg(j));
            }
            charge(kObject);
            return Slot{callee.obj(*nb::tuple(parts))};
        }
        case Role::Bytearray: {
            arity(m, a, 0, 2);
            if (a.empty()) return Slot{checked(PyByteArray_FromStringAndSize(nullptr, 0))};
            object v = arg(0);
            // Two forms are admitted: bytes alone, or text with the encoding Latin-1, which maps
            // each character to one byte and is how older protocols write a bytearray. A bare
            // integer, which would ask for that many zero bytes, is refused.
            bool ok = a.size() == 1 ? is_bytes(v) : (is_str(v) && is_str(arg(1)) &&
                                                     (nb::cast<std::string>(arg(1)) == "latin-1" ||
                                                      nb::cast<std::string>(arg(1)) == "latin1"));
            if (!ok) bad_call(m, a_type(v) + ", where a file of fitted steps gives bytes");
            charge(kList + static_cast<size_t>(PyObject_Length(v.ptr())));
            return Slot{a.size() == 1 ? callee.obj(v) : callee.obj(v, arg(1))};
        }
        case Role::OrderedDict: {
            arity(m, a, 0, 0);
            charge(kObject);
            return Slot{callee.obj()};
        }
        case Role::Datetime: case Role::Time: {
            arity(m, a, 1, 2);
            // A datetime packs its fields into 10 bytes and a time into 6; the date below takes 4.
            object b = state_bytes(0, role == Role::Datetime ? 10 : 6);
            charge(kObject);
            return Slot{a.size() == 1 ? callee.obj(b) : callee.obj(b, optional_tz(1))};
        }
        case Role::Date: {
            arity(m, a, 1, 1);
            charge(kObject);
            return Slot{callee.obj(state_bytes(0, 4))};
        }
        case Role::PyTimedelta: {
            arity(m, a, 0, 3);
            nb::list parts;
            // Each part is checked to fit in 64 bits; a combination outside the range of a time
            // delta raises in the constructor, and `run` reports it.
            for (size_t j = 0; j < a.size(); ++j) parts.append(int64_arg(j, "a part of a time delta"));
            charge(kObject);
            return Slot{callee.obj(*nb::tuple(parts))};
        }
        case Role::Timezone: {
            arity(m, a, 1, 2);
            // The offset has to be a time delta made earlier in the file. Whether it is small
            // enough for a time zone is decided by Python's constructor.
            if (!type_check(arg(0), e.py_timedelta)) bad_call(m, a_type(arg(0)) + " for its offset");
            if (a.size() == 2 && !is_str(arg(1))) bad_call(m, a_type(arg(1)) + " for its name");
            charge(kObject);
            return Slot{a.size() == 1 ? callee.obj(arg(0)) : callee.obj(arg(0), arg(1))};
        }
        default: calls(callee);
    }
}

// ---------------------------------------------------------------------------
// Step classes of the user's own
// ---------------------------------------------------------------------------

bool is_subclass(handle obj, handle base) {
    if (!PyType_Check(obj.ptr())) return false;
    int r = PyObject_IsSubclass(obj.ptr(), base.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// An entry of a namespace read without running code: a module's or a class's
// own dict (a module-level __getattr__, a metaclass, a descriptor never runs).
object own_entry(handle owner, handle key) {
    PyObject* dict = nullptr;
    // An owner that is neither a module nor a class has no dict to read here and yields an empty
    // object, the same as an absent name.
    if (PyModule_Check(owner.ptr())) dict = PyModule_GetDict(owner.ptr());
    else if (PyType_Check(owner.ptr())) dict = reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_dict;
    if (!dict) return object();
    // The reference is borrowed from the dict, hence the `borrow` at the end. A null result can
    // mean either an absent key or an error, and the pending exception tells them apart.
    PyObject* v = PyDict_GetItemWithError(dict, key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return object();
    }
    return nb::borrow(v);
}

// A class defined by the user: in the notebook (`__main__`) or in a module of
// the user's own, not of the interpreter's library or of an installed package.
bool users_own(handle cls) {
    // Read from the class's own dict, so neither a metaclass nor a property takes part; a value
    // that is not text counts as not the user's.
    object module_name = own_entry(cls, nb::str("__module__"));
    if (!module_name.is_valid() || !PyUnicode_Check(module_name.ptr())) return false;
    // Classes of the notebook or the running script are accepted at once, as `__main__` may have
    // no file to compare.
    if (kit::str_of(module_name) == "__main__") return true;
    object module = kit::import("sys").attr("modules").attr("get")(module_name);
    object file = module.is_none() ? object() : own_entry(module, nb::str("__file__"));
    // A module without a file, such as one built into the interpreter, is not the user's.
    if (!file.is_valid() || !PyUnicode_Check(file.ptr())) return false;
    object path = kit::import("os").attr("path");
    // Links are resolved on both sides, so an environment reached through a symbolic link still
    // compares equal to its real folder.
    object real = path.attr("realpath")(file);
    object sys = kit::import("sys");
    // The folders whose modules do not count as the user's: the interpreter's and the
    // environment's prefixes and the places packages are installed in.
    nb::list roots;
    for (const char* p : {"prefix", "base_prefix", "exec_prefix", "base_exec_prefix"}) roots.append(sys.attr(p));
    object site = kit::import("site");
    for (handle p : site.attr("getsitepackages")()) roots.append(p);
    roots.append(site.attr("getusersitepackages")());
    for (const char* pkg : {"velkor", "plotvane"}) {
        object m = sys.attr("modules").attr("get")(pkg);
        // Adds the folders of these packages themselves, which may lie outside the installation
        // when they are run from a source tree. An unset file gives an empty path, and the loop
        // below passes over it.
        if (!m.is_none()) roots.append(path.attr("dirname")(nb::getattr(m, "__file__", nb::str(""))));
    }
    for (handle root : roots) {
        if (!PyUnicode_Check(root.ptr()) || nb::len(root) == 0) continue;
        object r = path.attr("realpath")(root);
        object common;
        try {
            common = path.attr("commonpath")(nb::make_tuple(r, real));
        } catch (nb::python_error& e) {
            // `commonpath` raises ValueError for paths that share no base, such as two drives on
            // Windows. The file is then not under this root, and the next one is tried.
            if (!e.matches(PyExc_ValueError)) throw;
            continue;
        }
        // The common path equals the root exactly when the file lies inside it. For the root
        // "/usr", "/usr/lib/a.py" gives "/usr" and is refused; "/work/a.py" gives "/" and goes on.
        if (common.equal(r)) return false;
    }
    return true;
}

// The class a stand-in names, when it is a step class of the user's own that
// this session has defined (nothing is imported for it, and none of its code
// runs to find it).
object users_step_class(const Unknown& named, handle path) {
    std::string what = "its step class " + named.name;
    // Takes the module from those already loaded; one that is not there leads to a message asking
    // the user to define or import the class first.
    object obj = kit::import("sys").attr("modules").attr("get")(named.module);
    if (obj.is_none())
        refuse_file(path, what + " is not defined in this session (define or import it first; nothing is imported "
                                 "for a file).");
    // Follows a dotted name one part at a time, so "Outer.Step" finds the class `Step` inside
    // `Outer`. A part that does not exist ends the walk with an empty object.
    for (handle part : named.qualname.attr("split")(".")) {
        obj = own_entry(obj, part);
        if (!obj.is_valid()) break;
    }
    if (!obj.is_valid() || !PyType_Check(obj.ptr())) refuse_file(path, what + " is not a class defined in this session.");
    // Being a class is not enough: one from the standard library or an installed package is
    // refused even when its name resolves.
    if (!users_own(obj))
        refuse_file(path, what + " is not a step class of your own (one defined in the notebook or in a module of "
                                 "yours); a file of fitted steps holds no other.");
    return obj;
}

// The loaded content: a list of (step class, state dict) pairs; stand-ins of
// step classes of the user's own are replaced by their classes.
nb::list checked_steps(handle saved, const Machine& m, handle path) {
    if (!PyList_CheckExact(saved.ptr()))
        refuse_file(path, "it holds " + kit::type_name_of(saved) + ", not a list of fitted steps.");
    // Comes first, because it needs the outer list itself to tell entries in their place from
    // those elsewhere.
    m.check_entries(saved);
    nb::list steps;
    for (handle item : saved) {
        // The order of the tests matters: the unchecked access to the second item is made only
        // after type and size are known.
        bool ok = PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2 &&
                  PyDict_CheckExact(PyTuple_GET_ITEM(item.ptr(), 1));
        if (!ok) refuse_file(path, "one of its entries is not a fitted step (a step class and its state).");
        handle cls = PyTuple_GET_ITEM(item.ptr(), 0);
        object resolved;
        // Identity, not equality, so no `__eq__` of a class is called.
        for (handle known : env().step_classes)
            if (cls.is(known)) resolved = nb::borrow(known);
        if (!resolved.is_valid())
            if (const Unknown* u = m.standin(cls)) resolved = users_step_class(*u, path);
        if (!resolved.is_valid()) refuse_file(path, "one of its entries is not a fitted step (a step class and its state).");
        steps.append(nb::make_tuple(resolved, handle(PyTuple_GET_ITEM(item.ptr(), 1))));
    }
    return steps;
}

}  // namespace

// Reads the whole file, judges it, builds the steps and gives the transformers their state, in
// that order. It returns (class, state) pairs and touches no pipeline; `load` turns them into
// steps. A refusal at any stage leaves as `pickle.UnpicklingError`.
nb::list read(handle path) {
    object f = kit::builtin("open")(path, "rb");
    object raw;
    try {
        raw = f.attr("read")();
    } catch (...) {
        // A failure to close is swallowed here so that the caller sees the error that stopped the
        // reading.
        try {
            f.attr("close")();
        } catch (nb::python_error&) {
        }
        throw;
    }
    f.attr("close")();
    if (!PyBytes_Check(raw.ptr())) refuse_file(path, "it is not read as bytes.");
    // The pointer leads into `raw`, which has to stay alive until the machine is finished.
    const auto* d = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw.ptr()));
    size_t len = static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()));
    // Called ahead of the `try` so that a failing import or lookup shows as itself; the first use
    // inside `run` would report it as a fault of the file.
    env();
    try {
        // Has to come before the machine, which decodes without checking for the end of the data.
        scan(d, len);
        Machine m(d, len);
        object saved = m.run();
        nb::list steps = checked_steps(saved, m, path);
        try {
            // Left until the steps have been accepted, since it runs the transformers' own
            // `__setstate__`. The dicts in `steps` refer to the same transformer objects, so they
            // are complete afterwards.
            m.give_states();
        } catch (nb::python_error& e) {
            // These two say nothing about the file and are passed on; any other error means that a
            // state does not fit its transformer.
            if (e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt)) throw;
            refuse("a transformer it holds does not take its state (" + kit::str_of(nb::getattr(e.type(), "__name__")) +
                   ": " + kit::str_of(e.value()) + ").");
        }
        return steps;
    } catch (Refused& r) {
        refuse_file(path, r.why);
    }
}

}  // namespace velkor::steps_file
