// Column metadata of a dataset.
//
//  * `Feature`: one column: id, name, feature type, active flag and the four
//    role flags (target, sample weight, prediction, predicted probability).
//  * `DataColumnMeta`: the dataset's record: name, description, tags,
//    version, task type, split and inactive-sample indices, and the ordered
//    table of its columns with the four exclusive roles held by column name.
//    It round-trips through its dictionary form and a JSON file.
//
// All state lives in the instances' __dict__ under class-private names
// (`_Feature__id`, `_DataColumnMeta__features`, ...), so copying and pickling
// work as for any Python object.
#include <velkor/kit.h>

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The text constants of the package, read once at load.
handle NUMERICAL, CATEGORICAL, MIXED, REGRESSION, CLASSIFICATION;
// Plain handles hold no reference of their own, so every one of these is assigned through
// `kit::keep`. They stay null until the module body and the two define functions fill them.
handle g_feature_cls, g_meta_cls, g_repr_default;

// Python truth of any object. `PyObject_IsTrue` answers -1 when the object's own `__bool__` or
// `__len__` raises, and that error is passed on instead of being read as true.
bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Python `==` reduced to a C++ bool. Identical objects count as equal without their `__eq__` being
// asked, and a comparison that raises is passed on as the Python error.
bool equal(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// `value in container`, for any container.
bool contains(handle container, handle value) {
    // Lists and tuples are searched item by item, while dicts and sets are asked by hash, so an
    // unhashable value raises for the latter. A result of -1 is an error, not a "no".
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The name of a field of the instances' __dict__, made once as an interned
// text: reading a field then makes no text of its own.
struct Key {
    // The struct has no destructor: the reference obtained below is kept for the life of the
    // process. This is what lets a `Key` be copied freely into the lambdas, since all copies share
    // one text object.
    PyObject* text = nullptr;
    Key() = default;
    Key(const std::string& name) {
        text = PyUnicode_InternFromString(name.c_str());
        if (!text) throw nb::python_error();
    }
};

// Reads through normal attribute lookup, so a field that was never stored raises AttributeError.
// `PyObject_GetAttr` returns a new reference, which `steal` takes over without counting it again.
object get(handle self, const Key& attr) {
    PyObject* v = PyObject_GetAttr(self.ptr(), attr.text);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}
// `PyObject_SetAttr` takes its own reference to the value, so the caller's handle needs no extra
// count. The value is stored as it is: callers do any type check beforehand.
void put(handle self, const Key& attr, handle value) {
    if (PyObject_SetAttr(self.ptr(), attr.text, value.ptr()) != 0) throw nb::python_error();
}

// Values handed out by the typed role properties are exactly of their type or None.
object typed_result(object value, PyTypeObject* type) {
    // The comparison is on the exact type, not `isinstance`. With `PyLong_Type` the int 3 passes,
    // but True is refused because its type is bool, a subclass of int; a subclass of str is
    // refused in the same way.
    if (!value.is_none() && Py_TYPE(value.ptr()) != type)
        kit::raise(PyExc_TypeError, std::string("Expected ") + type->tp_name + ", got " + kit::type_name_of(value));
    return value;
}

object py_bool(bool b) { return nb::bool_(b); }

// ---------------------------------------------------------------------------
// Feature
// ---------------------------------------------------------------------------

struct FeatureFields {
    Key id, name, type, active, target, sample_weight, prediction, prediction_proba;
};
// Global because the DataColumnMeta code also reads Feature fields directly. It is empty until
// `define_feature` runs, so nothing may use it before that.
FeatureFields g_fields;

// Feature.is_feature of a record of the class itself, read from its fields.
bool plain_is_feature(handle column) {
    // Must give the same answer as the `is_feature` method below, which asks the record's methods
    // instead of its fields. A new role has to be added to both lists, or the column lists would
    // differ between plain records and subclass records.
    if (!truthy(get(column, g_fields.active))) return false;
    for (const Key* role : {&g_fields.target, &g_fields.prediction_proba, &g_fields.prediction, &g_fields.sample_weight})
        if (truthy(get(column, *role))) return false;
    return true;
}

void define_feature(nb::module_& m) {
    kit::ClassBuilder b(m, "Feature");
    // The names are mangled by the builder, so it has to exist first. `f` is a reference, but the
    // lambdas below capture it by value and therefore carry their own copy of the keys.
    const FeatureFields& f = g_fields = FeatureFields{b.mangled("__id"),     b.mangled("__name"),          b.mangled("__type"),
                          b.mangled("__active"), b.mangled("__target"),        b.mangled("__sample_weight"),
                          b.mangled("__prediction"), b.mangled("__prediction_proba")};

    b.method("__init__",
             {arg("self"), arg("id").ann("int"), arg("name").ann("str"), arg("type").ann("str"),
              arg("active", true).ann("bool"), arg("target", false).ann("bool"), arg("sample_weight", false).ann("bool"),
              arg("prediction", false).ann("bool"), arg("prediction_proba", false).ann("bool")},
             [f](Call& c) -> object {
                 // Only id, name and type are checked. The flags are stored exactly as passed, so
                 // a caller's 1 stays a 1; this is why code that reads flags goes through
                 // `truthy`. The type is not compared with the known constants here, which
                 // `set_type` does.
                 kit::check_int(c["id"], "id");
                 kit::check_str(c["name"], "name");
                 kit::check_str(c["type"], "type");
                 handle s = c.self();
                 put(s, f.id, c["id"]);
                 put(s, f.name, c["name"]);
                 put(s, f.type, c["type"]);
                 put(s, f.active, c["active"]);
                 put(s, f.target, c["target"]);
                 put(s, f.sample_weight, c["sample_weight"]);
                 put(s, f.prediction, c["prediction"]);
                 put(s, f.prediction_proba, c["prediction_proba"]);
                 return nb::none();
             });

    // One factory serves both the properties and the `is_...` methods, because both only return
    // the stored object. The key is captured by value, since the reference parameter is gone once
    // the factory returns.
    auto getter = [](const Key& field) {
        return [field](Call& c) -> object { return get(c.self(), field); };
    };
    b.property("id", getter(f.id));
    b.property("type", getter(f.type));
    b.property("name", getter(f.name));

    b.method("is_active", {arg("self")}, getter(f.active));
    b.method("is_sample_weight", {arg("self")}, getter(f.sample_weight));
    b.method("is_prediction", {arg("self")}, getter(f.prediction));
    b.method("is_prediction_proba", {arg("self")}, getter(f.prediction_proba));
    b.method("is_target", {arg("self")}, getter(f.target));

    // Active and holding no role; asks the record's own queries, first answer decides.
    b.method("is_feature", {arg("self")}, [](Call& c) -> object {
        handle s = c.self();
        // The queries are looked up on the instance, so a subclass that overrides `is_active` or
        // one of the role queries changes this answer too. An inactive column is never an input
        // feature, whatever its roles.
        if (!truthy(s.attr("is_active")())) return py_bool(false);
        for (const char* role : {"is_target", "is_prediction_proba", "is_prediction", "is_sample_weight"})
            if (truthy(s.attr(role)())) return py_bool(false);
        return py_bool(true);
    });

    // `constant` is copied when the method is defined, not when it is called. The module body must
    // therefore have loaded the type constants before `define_feature` runs, or a null handle
    // would be captured here.
    auto type_is = [f](handle constant) {
        return [f, constant](Call& c) -> object { return py_bool(equal(get(c.self(), f.type), constant)); };
    };
    b.method("is_numerical", {arg("self")}, type_is(NUMERICAL));
    b.method("is_categorical", {arg("self")}, type_is(CATEGORICAL));
    b.method("is_mixed", {arg("self")}, type_is(MIXED));

    // `light` is kept for callers that pass it; the dictionary is the same either way.
    b.method("to_dict", {arg("self"), arg("light", true).ann("bool")}, [f](Call& c) -> object {
        handle s = c.self();
        // The keys are exactly the parameter names of `__init__`. `_init_from_dict` relies on this
        // when it rebuilds a column with `Feature(**dict)`, so a renamed or added key needs the
        // matching parameter.
        nb::dict d;
        d["id"] = get(s, f.id);
        d["name"] = get(s, f.name);
        d["type"] = get(s, f.type);
        d["active"] = get(s, f.active);
        d["target"] = get(s, f.target);
        d["sample_weight"] = get(s, f.sample_weight);
        d["prediction"] = get(s, f.prediction);
        d["prediction_proba"] = get(s, f.prediction_proba);
        return d;
    });

    // A role always leaves the column active; removing a role leaves activity alone.
    auto set_role = [f](const Key& role_field) {
        return [f, role_field](Call& c) -> object {
            put(c.self(), f.active, py_bool(true));
            put(c.self(), role_field, py_bool(true));
            return nb::none();
        };
    };
    // Writes one fixed value into one field. It backs both the role removals and
    // `activate`/`deactivate`, none of which touches a second field.
    auto set_flag = [](const Key& field, bool value) {
        return [field, value](Call& c) -> object {
            put(c.self(), field, py_bool(value));
            return nb::none();
        };
    };
    b.method("set_as_target", {arg("self")}, set_role(f.target));
    b.method("remove_as_target", {arg("self")}, set_flag(f.target, false));
    b.method("set_as_sample_weight", {arg("self")}, set_role(f.sample_weight));
    b.method("remove_as_sample_weight", {arg("self")}, set_flag(f.sample_weight, false));
    b.method("set_as_prediction", {arg("self")}, set_role(f.prediction));
    b.method("remove_as_prediction", {arg("self")}, set_flag(f.prediction, false));
    b.method("set_as_prediction_proba", {arg("self")}, set_role(f.prediction_proba));
    b.method("remove_as_prediction_proba", {arg("self")}, set_flag(f.prediction_proba, false));
    // The tags cleared here are the four role flags, not the `tags` dictionary of DataColumnMeta.
    // Activity is kept, so an active column that held a role becomes an input feature.
    b.method("remove_all_tags", {arg("self")}, [f](Call& c) -> object {
        for (const Key* field : {&f.target, &f.sample_weight, &f.prediction, &f.prediction_proba})
            put(c.self(), *field, py_bool(false));
        return nb::none();
    });
    b.method("activate", {arg("self")}, set_flag(f.active, true));
    b.method("deactivate", {arg("self")}, set_flag(f.active, false));

    b.method("set_type", {arg("self"), arg("type_value").ann("str")}, [f](Call& c) -> object {
        handle value = c["type_value"];
        kit::check_str(value, "type_value");
        // The value is compared by equality with the three constants before anything is stored, so
        // a refused type leaves the old one in place.
        if (!equal(value, NUMERICAL) && !equal(value, CATEGORICAL) && !equal(value, MIXED))
            kit::raise(PyExc_ValueError, "Invalid feature type, must be numerical or categorical");
        put(c.self(), f.type, value);
        return nb::none();
    });

    // The class is published here because `define_meta` needs it: for the annotation of its
    // constructor, for creating columns and for telling plain records from subclass records.
    g_feature_cls = kit::keep(b.finish());
}

// ---------------------------------------------------------------------------
// DataColumnMeta
// ---------------------------------------------------------------------------

struct MetaFields {
    Key name, description, tags, version, raw_train_idx, raw_test_idx, inactive_sample_idx,
        inactive_sample_idx_train, inactive_sample_idx_test, task_type, features, target_feature,
        sample_weight_feature, prediction_feature, prediction_proba_feature;
};

// One exclusive column role: its word in messages, its field on the record and
// the column operations that move it.
struct Role {
    // The three method names are looked up on the column object at call time, so they must match
    // the methods defined on Feature. `word` appears only in error messages.
    const char* word;
    Key field;
    const char* set_as;
    const char* remove_as;
    const char* query;
};

// `held` is the role the column already has and `wanted` the one being asked for. A column that is
// the target and is requested as prediction gives held "target" and wanted "prediction".
std::string conflict_message(const char* held, const char* wanted) {
    return std::string("This feature is already assigned to be ") + held + ".Please reset " + held +
           " to be None or another feature before setting it as " + wanted + " feature.";
}

const char* ROLE_SETTER_DOC_TEMPLATE =
    "%s\n\nParameters\n----------\nfeature : str or None\n    Name of the column that takes the role; the column "
    "becomes active.\n    None removes the role from the column that holds it.\n";

std::string role_setter_doc(const char* summary) {
    std::string t = ROLE_SETTER_DOC_TEMPLATE;
    // The template must contain "%s": `find` would otherwise return npos and `replace` would throw
    // std::out_of_range. Only the first occurrence is replaced.
    return t.replace(t.find("%s"), 2, summary);
}

void define_meta(nb::module_& m) {
    object typing = kit::import("typing");
    object builtins = kit::import("builtins");
    object py_str = builtins.attr("str"), py_int = builtins.attr("int");
    object List = typing.attr("List"), Dict = typing.attr("Dict"), Optional = typing.attr("Optional"),
           Union = typing.attr("Union"), Tuple = typing.attr("Tuple");
    object ndarray = kit::import_attr("numpy", "ndarray");
    // These typing objects serve only as annotations on the signatures. The actual checks are the
    // `kit::check_...` calls in the method bodies.
    object list_str = List[py_str];
    object dict_str_str = Dict[nb::make_tuple(py_str, py_str)];
    object index_ann = Union[nb::make_tuple(ndarray, List)];

    kit::ClassBuilder b(m, "DataColumnMeta", {},
                        "Metadata of a dataset: its columns with their types, roles and active flags, the task "
                        "type, and the split and inactive-sample indices.");
    // The lambdas below capture this struct by value, as they outlive this function. The same goes
    // for the `Role` values.
    const MetaFields f{b.mangled("__name"),
                       b.mangled("__description"),
                       b.mangled("__tags"),
                       b.mangled("__version"),
                       b.mangled("__raw_train_idx"),
                       b.mangled("__raw_test_idx"),
                       b.mangled("__inactive_sample_idx"),
                       b.mangled("__inactive_sample_idx_train"),
                       b.mangled("__inactive_sample_idx_test"),
                       b.mangled("__task_type"),
                       b.mangled("__features"),
                       b.mangled("__target_feature"),
                       b.mangled("__sample_weight_feature"),
                       b.mangled("__prediction_feature"),
                       b.mangled("__prediction_proba_feature")};
    // Each `Role` ties the record's field to the matching operations on the column. The record
    // holds the column's name and the column holds a flag, and `role_setter` changes the two
    // together.
    const Role target{"target", f.target_feature, "set_as_target", "remove_as_target", "is_target"};
    const Role sample_weight{"sample_weight", f.sample_weight_feature, "set_as_sample_weight", "remove_as_sample_weight",
                             "is_sample_weight"};
    const Role prediction{"prediction", f.prediction_feature, "set_as_prediction", "remove_as_prediction",
                          "is_prediction"};
    const Role prediction_proba{"prediction_proba", f.prediction_proba_feature, "set_as_prediction_proba",
                                "remove_as_prediction_proba", "is_prediction_proba"};
    // Stores None in the four role fields. This must happen before any role is read, because a
    // missing attribute would raise in `get`, whereas None means that nobody holds the role.
    auto clear_roles = [f](handle s) {
        for (const Key* field :
             {&f.target_feature, &f.sample_weight_feature, &f.prediction_feature, &f.prediction_proba_feature})
            put(s, *field, nb::none());
    };

    // --- construction -----------------------------------------------------

    b.method("__init__",
             {arg("self"), arg("name", nullptr).ann("str"), arg("description", nullptr).ann("str"),
              arg("features", nullptr).ann(Optional[Dict[nb::make_tuple(py_str, g_feature_cls)]]),
              arg("feature_names", nullptr).ann(list_str), arg("feature_types", nullptr).ann(list_str),
              arg("tags", nullptr).ann(dict_str_str), arg("train_idx", nullptr).ann(index_ann),
              arg("test_idx", nullptr).ann(index_ann), arg("inactive_sample_idx", nullptr).ann(index_ann),
              arg("inactive_sample_idx_train", nullptr).ann(index_ann),
              arg("inactive_sample_idx_test", nullptr).ann(index_ann), arg("task_type", nullptr).ann("str"),
              arg("version", 1).ann(Optional[py_int])},
             [f](Call& c) -> object {
                 // In these calls the third argument is true because the parameters default to
                 // None. The index arguments are stored unchecked, as they may be arrays or lists.
                 kit::check_str(c["name"], "name", true);
                 kit::check_str(c["description"], "description", true);
                 kit::check_dict(c["features"], "features", true);
                 kit::check_list(c["feature_names"], "feature_names", true);
                 kit::check_list(c["feature_types"], "feature_types", true);
                 kit::check_dict(c["tags"], "tags", true);
                 kit::check_str(c["task_type"], "task_type", true);
                 kit::check_int(c["version"], "version", true);
                 handle s = c.self();
                 put(s, f.name, c["name"]);
                 put(s, f.description, c["description"]);
                 put(s, f.tags, c["tags"]);
                 put(s, f.version, c["version"]);
                 put(s, f.raw_train_idx, c["train_idx"]);
                 put(s, f.raw_test_idx, c["test_idx"]);
                 put(s, f.inactive_sample_idx, c["inactive_sample_idx"]);
                 put(s, f.inactive_sample_idx_train, c["inactive_sample_idx_train"]);
                 put(s, f.inactive_sample_idx_test, c["inactive_sample_idx_test"]);
                 // The task type is stored before the columns are built, and the order matters.
                 // When the columns come from names and types, `set_target_feature` runs
                 // afterwards and replaces this value if the last column is numerical or
                 // categorical. When they come from `features`, the value given here stays.
                 put(s, f.task_type, c["task_type"]);
                 // `features` wins over `feature_names` and `feature_types`, which are then
                 // ignored. Dictionaries written by `to_dict` contain all three, so a reloaded
                 // record is rebuilt from the full columns with their roles and flags, not from
                 // the names alone.
                 if (!c["features"].is_none())
                     s.attr("_init_from_dict")(c["features"]);
                 else
                     s.attr("_init_from_scratch")(c["feature_names"], c["feature_types"]);
                 return nb::none();
             });

    // Stored column dictionaries: roles and flags are taken as stored.
    b.method("_init_from_dict", {arg("self"), arg("features")}, [f, clear_roles](Call& c) -> object {
        handle s = c.self();
        nb::dict table;
        // The table is attached while still empty. `table` and the attribute are the same dict
        // object, so the columns added below appear in the record at once.
        put(s, f.features, table);
        clear_roles(s);
        object items = c["features"].attr("items")();
        for (handle item : items) {
            object key = item[0], column = item[1];
            // Role names are taken straight from the stored flags without calling the role
            // setters. This way nothing is activated and the task type is not derived again. A
            // column dictionary that lacks one of these four keys raises KeyError.
            if (truthy(column["sample_weight"])) put(s, f.sample_weight_feature, key);
            if (truthy(column["target"])) put(s, f.target_feature, key);
            if (truthy(column["prediction"])) put(s, f.prediction_feature, key);
            if (truthy(column["prediction_proba"])) put(s, f.prediction_proba_feature, key);
            // The keys become keyword arguments of Feature, so the dictionary has to use its
            // parameter names; an unknown key makes the call raise TypeError.
            nb::dict kwargs = nb::borrow<nb::dict>(kit::builtin("dict")(column));  // a shallow copy
            table[key] = g_feature_cls(**kwargs);
        }
        return nb::none();
    });

    // Column names and types of a table: every column active without a role,
    // then the last name becomes the target.
    b.method("_init_from_scratch", {arg("self"), arg("feature_names"), arg("feature_types")},
             [f, clear_roles](Call& c) -> object {
                 handle names = c["feature_names"], types = c["feature_types"];
                 // The constructor lets both lists be None because `features` may replace them. On
                 // this path they are needed, so they are checked again without that allowance.
                 kit::check_list(names, "feature_names");
                 kit::check_list(types, "feature_types");

                 // Two columns under one name would silently become one: refuse.
                 nb::dict seen;
                 // `seen` maps a name to whether its repetition has been reported. For ["a", "b",
                 // "a", "a"], the first "a" stores False, the second finds False, is added to
                 // `repeated` and stores True, and the third finds True and is skipped. The
                 // message thus lists 'a' once.
                 nb::list repeated;
                 for (handle n : nb::borrow<nb::list>(names)) {
                     if (seen.contains(n)) {
                         if (!seen[n].is(Py_True)) repeated.append(nb::repr(n));
                         seen[n] = py_bool(true);
                     } else {
                         seen[n] = py_bool(false);
                     }
                 }
                 if (nb::len(repeated) > 0)
                     kit::raise(PyExc_ValueError, "Duplicate feature names are not allowed: " +
                                                      kit::str_of(nb::str(", ").attr("join")(repeated)));

                 handle s = c.self();
                 nb::dict table;
                 // The empty table and the cleared roles have to be in place before
                 // `set_target_feature` is called at the end, since it looks the column up in the
                 // table and reads the current role holder.
                 put(s, f.features, table);
                 clear_roles(s);
                 // Snapshots: converting a name to text runs code that could change the lists.
                 nb::tuple name_items = nb::borrow<nb::tuple>(kit::builtin("tuple")(names));
                 nb::tuple type_items = nb::borrow<nb::tuple>(kit::builtin("tuple")(types));
                 // Names and types are paired by position, up to the end of the shorter list.
                 size_t n = std::min(nb::len(name_items), nb::len(type_items));
                 for (size_t i = 0; i < n; ++i) {
                     handle name = name_items[i];
                     handle type = type_items[i];
                     // The id is the position in the list. Names ["age", "city", "price"] give ids
                     // 0, 1 and 2. The flags take Feature's defaults: active and without a role.
                     table[name] = g_feature_cls(nb::int_(i), nb::str(name), nb::str(type));
                 }
                 // With ["age", "city", "price"] this picks "price", which stops being an input
                 // feature and leaves ids 0 and 1 as inputs. An empty list raises IndexError here,
                 // as there is no last name.
                 object last = names[nb::int_(-1)];
                 s.attr("set_target_feature")(last);
                 return nb::none();
             });

    b.method("_validate_feature_name_", {arg("self"), arg("feature_name").ann("str")}, [f](Call& c) -> object {
        kit::check_str(c["feature_name"], "feature_name");
        // The lookup is by the table's keys and ignores activity and roles, so inactive columns
        // are valid names as well.
        if (!nb::borrow<nb::dict>(get(c.self(), f.features)).contains(c["feature_name"]))
            kit::raise(PyExc_ValueError, "Invalid feature name");
        return nb::none();
    });

    b.method("get_feature", {arg("self"), arg("name").ann("str")}, [f](Call& c) -> object {
        kit::check_str(c["name"], "name");
        // Validating first turns an unknown name into a ValueError with a clear message instead of
        // a bare KeyError from the lookup. The column itself is returned, not a copy, so changes
        // made to it show in this record.
        c.self().attr("_validate_feature_name_")(c["name"]);
        return get(c.self(), f.features)[c["name"]];
    });

    // Compares the stored task type with the package constant. Any other task type makes both this
    // query and `is_classification` answer false.
    b.method("is_regression", {arg("self")},
             [f](Call& c) -> object { return py_bool(equal(get(c.self(), f.task_type), REGRESSION)); });
    b.method("is_classification", {arg("self")},
             [f](Call& c) -> object { return py_bool(equal(get(c.self(), f.task_type), CLASSIFICATION)); });

    // --- read-only properties ----------------------------------------------

    auto field_getter = [](const Key& field) {
        return [field](Call& c) -> object { return get(c.self(), field); };
    };
    b.property("name", field_getter(f.name));
    b.property("version", field_getter(f.version));
    b.property("description", field_getter(f.description));
    b.property("tags", field_getter(f.tags));
    b.property("task_type", field_getter(f.task_type));
    // This hands out the live table, not a copy. Adding or removing entries through it changes the
    // record without updating the role fields.
    b.property("features", field_getter(f.features));
    b.property("raw_train_idx", field_getter(f.raw_train_idx));
    b.property("raw_test_idx", field_getter(f.raw_test_idx));
    b.property("inactive_sample_idx", field_getter(f.inactive_sample_idx));
    b.property("inactive_sample_idx_train", field_getter(f.inactive_sample_idx_train));
    b.property("inactive_sample_idx_test", field_getter(f.inactive_sample_idx_test));

    // One pass over the column table; `input_only` keeps the input features,
    // `type_query` (if any) those whose own type query answers true.
    enum class What { Name, Type, Id };
    // The result follows the table's insertion order. Take columns x, w, z, y with ids 0 to 3,
    // where w is the sample weight and y the target. The input names are ["x", "z"] and the input
    // ids [0, 2], while the unfiltered name list has all four. The ids can thus have gaps and are
    // positions in the full table, not in the filtered list.
    auto column_list = [f](What what, bool input_only, const char* type_query) {
        return [f, what, input_only, type_query](Call& c) -> object {
            nb::list out;
            for (auto [key, column] : nb::borrow<nb::dict>(get(c.self(), f.features))) {
                // A column record of the class itself answers from its fields,
                // as its own queries would; one of a subclass is asked.
                const bool plain = Py_TYPE(column.ptr()) == (PyTypeObject*) g_feature_cls.ptr();
                if (input_only && !(plain ? plain_is_feature(column) : truthy(column.attr("is_feature")()))) continue;
                // The type query is called only for columns that passed the first filter, and it
                // is called as a method for plain records too.
                if (type_query && !truthy(column.attr(type_query)())) continue;
                // The name is the table's key, not the column's own `name` field. These keys are
                // what `get_feature` and the role fields work with.
                if (what == What::Name)
                    out.append(key);
                else if (plain)
                    out.append(get(column, what == What::Type ? g_fields.type : g_fields.id));
                else
                    out.append(column.attr(what == What::Type ? "type" : "id"));
            }
            return out;
        };
    };
    b.property("all_feature_names", column_list(What::Name, false, nullptr));
    b.property("all_feature_types", column_list(What::Type, false, nullptr));
    b.property("feature_indices", column_list(What::Id, true, nullptr));
    b.property("feature_names", column_list(What::Name, true, nullptr));
    b.property("feature_types", column_list(What::Type, true, nullptr));
    b.property("feature_names_numerical", column_list(What::Name, true, "is_numerical"));
    b.property("feature_names_categorical", column_list(What::Name, true, "is_categorical"));
    b.property("feature_names_mixed", column_list(What::Name, true, "is_mixed"));

    b.property("target_feature_index", [f](Call& c) -> object {
        // The role field holds a name, so the id is reached through the column. `get_feature`
        // validates the name before the lookup.
        object column = c.self().attr("get_feature")(get(c.self(), f.target_feature));
        return typed_result(column.attr("id"), &PyLong_Type);
    });
    b.property("target_feature_name",
               [f](Call& c) -> object { return typed_result(get(c.self(), f.target_feature), &PyUnicode_Type); });
    b.property("target_feature_type", [f](Call& c) -> object {
        object column = c.self().attr("get_feature")(get(c.self(), f.target_feature));
        return typed_result(column.attr("type"), &PyUnicode_Type);
    });
    b.property("sample_weight_index", [f](Call& c) -> object {
        // The sample weight is optional, so its absence is answered with None before `get_feature`
        // is asked for a column.
        if (!truthy(c.self().attr("has_sample_weight")())) return nb::none();
        object column = c.self().attr("get_feature")(get(c.self(), f.sample_weight_feature));
        return typed_result(column.attr("id"), &PyLong_Type);
    });
    b.property("sample_weight_name",
               [f](Call& c) -> object { return typed_result(get(c.self(), f.sample_weight_feature), &PyUnicode_Type); });
    b.property("prediction_name",
               [f](Call& c) -> object { return typed_result(get(c.self(), f.prediction_feature), &PyUnicode_Type); });
    b.property("prediction_proba_name", [f](Call& c) -> object {
        return typed_result(get(c.self(), f.prediction_proba_feature), &PyUnicode_Type);
    });

    // --- plain setters -------------------------------------------------------

    auto typed_setter = [](const Key& field, const char* argname, void (*check)(handle, const char*, bool)) {
        return [field, argname, check](Call& c) -> object {
            check(c[argname], argname, false);
            put(c.self(), field, c[argname]);
            return nb::none();
        };
    };
    // Index arguments may be arrays or lists, so they are stored without a check. The record keeps
    // the caller's object itself, and later changes made to it in place are visible here.
    auto any_setter = [](const Key& field, const char* argname) {
        return [field, argname](Call& c) -> object {
            put(c.self(), field, c[argname]);
            return nb::none();
        };
    };
    b.method("set_name", {arg("self"), arg("name").ann("str")}, typed_setter(f.name, "name", kit::check_str));
    b.method("set_version", {arg("self"), arg("version").ann("int")},
             typed_setter(f.version, "version", kit::check_int));
    b.method("set_description", {arg("self"), arg("description").ann("str")},
             typed_setter(f.description, "description", kit::check_str));
    b.method("set_tags", {arg("self"), arg("tags").ann(dict_str_str)}, typed_setter(f.tags, "tags", kit::check_dict));
    // Stores the text as given, without comparing it with the task constants. A later
    // `set_target_feature` with a numerical or categorical column overwrites it.
    b.method("set_task_type", {arg("self"), arg("task").ann("str")}, typed_setter(f.task_type, "task", kit::check_str));
    b.method("set_train_idx", {arg("self"), arg("train_idx").ann(index_ann)}, any_setter(f.raw_train_idx, "train_idx"));
    b.method("set_test_idx", {arg("self"), arg("test_idx").ann(index_ann)}, any_setter(f.raw_test_idx, "test_idx"));
    b.method("set_inactive_sample_idx", {arg("self"), arg("inactive_sample_idx").ann(index_ann)},
             any_setter(f.inactive_sample_idx, "inactive_sample_idx"));
    b.method("set_inactive_sample_idx_train", {arg("self"), arg("inactive_sample_idx_train").ann(index_ann)},
             any_setter(f.inactive_sample_idx_train, "inactive_sample_idx_train"));
    b.method("set_inactive_sample_idx_test", {arg("self"), arg("inactive_sample_idx_test").ann(index_ann)},
             any_setter(f.inactive_sample_idx_test, "inactive_sample_idx_test"));

    // --- active flags ----------------------------------------------------------

    b.method(
        "set_active_features", {arg("self"), arg("features").ann(list_str)},
        [f](Call& c) -> object {
            handle features = c["features"];
            kit::check_list(features, "features");
            // Every column is set one way or the other, so the call replaces the earlier selection
            // and does not add to it. Only the flags of the columns change; the table keeps its
            // entries and order while it is being iterated.
            for (auto [key, column] : nb::borrow<nb::dict>(get(c.self(), f.features)))
                column.attr(contains(features, key) ? "activate" : "deactivate")();
            return nb::none();
        },
        "Set the active features: the listed columns become active, every other column inactive.\n\n"
        "Parameters\n----------\nfeatures : List[str]\n    Names of the columns to keep active; names that are no "
        "column are ignored.\n");

    b.method(
        "set_inactive_features", {arg("self"), arg("features").ann(Union[nb::make_tuple(Tuple, List)])},
        [f](Call& c) -> object {
            handle s = c.self(), features = c["features"];
            // Both role checks come before the loop, so a refused call has not changed any column.
            if (contains(features, get(s, f.target_feature)))
                kit::raise(PyExc_RuntimeError, "Cannot set target feature as inactive features");
            if (contains(features, get(s, f.sample_weight_feature)))
                kit::raise(PyExc_RuntimeError, "Cannot set sample_weight feature as inactive features");
            // With columns a, b, c, y and the list ["b"], b is deactivated and a, c and y are
            // activated, even if a was inactive before. Names that match no column have no effect.
            for (auto [key, column] : nb::borrow<nb::dict>(get(s, f.features)))
                column.attr(contains(features, key) ? "deactivate" : "activate")();
            return nb::none();
        },
        "Set the inactive features: the listed columns become inactive, every other column active.\n\n"
        "Parameters\n----------\nfeatures : Union[Tuple, List]\n    Names of the columns to deactivate; the target and "
        "the sample-weight column cannot be among them.\n");

    // --- column roles ------------------------------------------------------------

    // The named column is checked (it exists, holds none of the other roles)
    // before the role is released from its current holder, so a refused call
    // leaves the record as it was.
    auto role_setter = [task_field = f.task_type](Role role, std::vector<Role> conflicts, bool sets_task) {
        return [role, conflicts, sets_task, task_field](Call& c) -> object {
            handle s = c.self(), feature = c["feature"];
            kit::check_str(feature, "feature", true);
            if (!feature.is_none()) {
                for (const Role& other : conflicts) {
                    // The conflict test asks the column's own flags, not the record's role fields.
                    // `get_feature` also rejects an unknown name here, before anything has been
                    // changed.
                    object column = s.attr("get_feature")(feature);
                    if (truthy(column.attr(other.query)()))
                        kit::raise(PyExc_ValueError, conflict_message(other.word, role.word));
                }
            }
            // If y is the target and x is requested, y drops its flag, the field becomes None, x
            // takes the flag and is activated, and the field becomes "x". An active y is then an
            // ordinary input feature. Requesting the current holder again releases and retakes the
            // role, ending with the same holder, now active.
            object holder = get(s, role.field);
            if (!holder.is_none()) {
                s.attr("get_feature")(holder).attr(role.remove_as)();
                put(s, role.field, nb::none());
            }
            // With None the role has already been released above, so there is nothing left to
            // assign. The task type stays as it was.
            if (feature.is_none()) return nb::none();
            s.attr("get_feature")(feature).attr(role.set_as)();
            put(s, role.field, feature);
            if (sets_task) {
                // Only the target setter derives the task: a numerical column gives REGRESSION and
                // a categorical one CLASSIFICATION. A mixed column matches neither branch, so the
                // previous task type remains.
                object type = s.attr("features")[feature].attr("type");
                if (equal(type, NUMERICAL))
                    put(s, task_field, REGRESSION);
                else if (equal(type, CATEGORICAL))
                    put(s, task_field, CLASSIFICATION);
            }
            return nb::none();
        };
    };
    object opt_str = Optional[py_str];
    // The conflict lists name the three roles other than the one being set. A role must not list
    // itself, or setting it again on its current holder would be refused.
    b.method("set_target_feature", {arg("self"), arg("feature").ann(opt_str)},
             role_setter(target, {prediction, prediction_proba, sample_weight}, true),
             role_setter_doc("Set the target column; a numerical target makes the task a regression, a categorical "
                             "one a classification.")
                 .c_str());
    b.method("set_sample_weight", {arg("self"), arg("feature").ann(opt_str)},
             role_setter(sample_weight, {prediction, prediction_proba, target}, false),
             role_setter_doc("Set the column that holds the sample weights.").c_str());
    b.method("set_prediction", {arg("self"), arg("feature").ann(opt_str)},
             role_setter(prediction, {sample_weight, prediction_proba, target}, false),
             role_setter_doc("Set the column that holds a model's predictions.").c_str());
    b.method("set_prediction_proba", {arg("self"), arg("feature").ann(opt_str)},
             role_setter(prediction_proba, {prediction, sample_weight, target}, false),
             role_setter_doc("Set the column that holds a model's predicted probabilities.").c_str());

    b.method("set_feature_type", {arg("self"), arg("feature").ann("str"), arg("feature_type").ann("str")},
             [](Call& c) -> object {
                 kit::check_str(c["feature"], "feature");
                 kit::check_str(c["feature_type"], "feature_type");
                 // The column's `set_type` checks the value. Changing the target's type this way
                 // leaves the task type alone, as it is derived only when `set_target_feature`
                 // runs.
                 c.self().attr("get_feature")(c["feature"]).attr("set_type")(c["feature_type"]);
                 return nb::none();
             });

    // --- queries -------------------------------------------------------------------

    b.method("has_features", {arg("self")},
             [](Call& c) -> object { return py_bool(nb::len(object(c.self().attr("feature_indices"))) > 0); });
    // The answer comes from the record's role field alone; the columns and their flags are not
    // consulted.
    auto has = [](const Key& field) {
        return [field](Call& c) -> object { return py_bool(!get(c.self(), field).is_none()); };
    };
    b.method("has_target", {arg("self")}, has(f.target_feature));
    b.method("has_sample_weight", {arg("self")}, has(f.sample_weight_feature));
    b.method("has_prediction", {arg("self")}, has(f.prediction_feature));
    b.method("has_prediction_proba", {arg("self")}, has(f.prediction_proba_feature));

    // --- dictionary and JSON ---------------------------------------------------------

    b.method(
        "features_to_dict", {arg("self")},
        [f](Call& c) -> object {
            nb::dict out;
            // Each column is asked for its own dictionary, so a subclass's `to_dict` is respected.
            // The outer and inner dictionaries are new, but the values in them are the stored
            // objects.
            for (auto [key, column] : nb::borrow<nb::dict>(get(c.self(), f.features)))
                out[key] = column.attr("to_dict")();
            return out;
        },
        "Return the columns as plain dictionaries.\n\nReturns\n-------\nDict[str, Dict]\n    Column name to the "
        "column's dictionary (id, name, type, active and role flags), in column order.\n");

    b.method("to_dict", {arg("self")}, [f](Call& c) -> object {
        handle s = c.self();
        // The keys match the parameters of `__init__`, so the result can be passed back as
        // `DataColumnMeta(**d)`; `train_idx` and `test_idx` are therefore used instead of the
        // property names `raw_train_idx` and `raw_test_idx`. Tags and index values are the
        // record's own objects, not copies.
        nb::dict d;
        d["name"] = get(s, f.name);
        d["description"] = get(s, f.description);
        d["tags"] = get(s, f.tags);
        d["version"] = get(s, f.version);
        d["features"] = s.attr("features_to_dict")();
        d["feature_names"] = s.attr("all_feature_names");
        d["feature_types"] = s.attr("all_feature_types");
        d["train_idx"] = s.attr("raw_train_idx");
        d["test_idx"] = s.attr("raw_test_idx");
        d["inactive_sample_idx"] = s.attr("inactive_sample_idx");
        d["inactive_sample_idx_train"] = s.attr("inactive_sample_idx_train");
        d["inactive_sample_idx_test"] = s.attr("inactive_sample_idx_test");
        d["task_type"] = s.attr("task_type");
        return d;
    });

    b.classmethod(
        "from_json", {arg("cls"), arg("path").ann(Union[nb::make_tuple(py_str, kit::import_attr("pathlib", "Path"))])},
        [](Call& c) -> object {
            object file = kit::builtin("open")(c["path"]);
            object data;
            // The file is closed on both paths. On failure, an error raised by `close` is dropped
            // so that the original one reaches the caller: the bare `throw` belongs to the outer
            // handler and rethrows the loading error.
            try {
                data = kit::import_attr("json", "load")(file);
            } catch (...) {
                try {
                    file.attr("close")();
                } catch (nb::python_error&) {
                }
                throw;
            }
            file.attr("close")();
            nb::dict kwargs;
            // This reproduces what `**data` needs: string keys naming constructor parameters, with
            // an unknown key raising TypeError. JSON null is refused explicitly. Other values go
            // through `dict()`, which accepts a list of pairs such as [["name", "a"]] and raises
            // for a number.
            if (PyDict_Check(data.ptr()))
                kwargs = nb::borrow<nb::dict>(PyDict_Copy(data.ptr()));
            else if (data.is_none())
                kit::raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
            else
                kwargs = nb::borrow<nb::dict>(kit::builtin("dict")(data));
            // Always the base record, whichever class the call came through.
            return g_meta_cls(**kwargs);
        },
        "Build the metadata record from a JSON file written from `to_dict`.\n\nParameters\n----------\npath : "
        "Union[str, Path]\n    Path of the JSON file.\n\nReturns\n-------\nDataColumnMeta\n    The new record.\n");

    b.method("_repr_html_", {arg("self")}, [](Call& c) -> object {
        object d = c.self().attr("to_dict")();
        object text;
        // `default` is called only for values that the JSON encoder cannot write. Encoding can
        // still fail, for example on a dictionary key that is a tuple, and the pprint text is then
        // shown instead.
        try {
            text = kit::import_attr("json", "dumps")(d, nb::arg("indent") = 2, nb::arg("default") = g_repr_default);
        } catch (nb::python_error&) {
            text = kit::import_attr("pprint", "pformat")(d);
        }
        // Escaping keeps column names and descriptions from being read as markup: "a<b" becomes
        // "a&lt;b". Quotes can stay as they are because the text stands between tags, not inside
        // an attribute.
        object escaped = kit::import_attr("html", "escape")(text, nb::arg("quote") = false);
        return nb::str("<pre>") + escaped + nb::str("</pre>");
    });

    // `from_json` reads this global when it is called, by which time the finished class is in
    // place.
    g_meta_cls = kit::keep(b.finish());
}

}  // namespace

VELKOR_MODULE(column_meta, m) {
    // What the module's namespace holds besides its two classes.
    m.attr("json") = kit::import("json");
    m.attr("Path") = kit::import_attr("pathlib", "Path");
    object typing = kit::import("typing");
    for (const char* name : {"List", "Optional", "Dict", "Union", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("np") = kit::import("numpy");
    object constants = kit::import("velkor.utils.constants");
    for (const char* name : {"CLASSIFICATION", "NUMERICAL", "MIXED", "CATEGORICAL", "REGRESSION"})
        m.attr(name) = constants.attr(name);
    // The constants have to be loaded before the classes are defined, because Feature's type
    // queries copy these handles at definition time.
    NUMERICAL = kit::keep(constants.attr("NUMERICAL"));
    CATEGORICAL = kit::keep(constants.attr("CATEGORICAL"));
    MIXED = kit::keep(constants.attr("MIXED"));
    REGRESSION = kit::keep(constants.attr("REGRESSION"));
    CLASSIFICATION = kit::keep(constants.attr("CLASSIFICATION"));

    // Display of index arrays and other non-JSON values in the notebook view.
    g_repr_default = kit::keep(nb::cpp_function([](handle value) -> object {
        // Arrays and NumPy scalars offer `tolist`, which gives plain Python values: an array of 1
        // and 2 is shown as [1, 2]. Anything else is shown as its text, so this function adds no
        // type of its own that the encoder would refuse.
        if (nb::hasattr(value, "tolist")) return value.attr("tolist")();
        return nb::str(value);
    }));

    // Feature has to come first, because `define_meta` uses the class in its constructor's
    // annotation and its column code reads the field keys set up here.
    define_feature(m);
    define_meta(m);
}
