// Column type detection and data checks: missing, infinite and repeated
// cells of a table, the number test of one value, the date test of one
// column, and the feature type of every column of a frame.
//
// Columns are read as NumPy buffers; object columns are walked once at C
// level, and only values of unusual types go to the interpreter's or the
// library's own operations.  The module is built from the files of the
// folder checks/ beside this one, one concern each; this file fetches the
// library objects and lists the functions, with their docs.
//   common.h        what the parts share (library objects, columns, cells)
//   cells.cpp       a column as a typed buffer, the cells of an object column
//   numbers.cpp     texts and objects read as numbers (is_numeric)
//   dates.cpp       the date test (is_date_column)
//   types.cpp       the feature type of every column (check_type)
//   missing.cpp     missing and infinite cells (check_nan, check_inf, _cell_counts)
//   duplicates.cpp  repeated rows (check_duplicate, _count_duplicate)
//   summaries.cpp   object cells read for the data summary (_float_cells, ...)
#include "checks/common.h"

namespace velkor::data::checks {

Lib lib;

namespace {

const char* kDataDoc =
    "Parameters\n"
    "----------\n"
    "data : np.ndarray or pd.DataFrame\n"
    "    The data to be analyzed.\n";

}  // namespace

}  // namespace velkor::data::checks

VELKOR_MODULE(checks, m) {
    using namespace velkor::data::checks;
    m.attr("__doc__") = "Column type detection and data checks.";
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    nb::module_ consts = nb::borrow<nb::module_>(kit::import("velkor.utils.constants"));
    m.attr("np") = np;
    m.attr("pd") = pd;
    for (const char* name : {"NUMERICAL", "CATEGORICAL", "MIXED", "DATE"}) m.attr(name) = consts.attr(name);

    object types = kit::import("pandas.api.types");
    lib.DataFrame = kit::keep(pd.attr("DataFrame"));
    lib.Series = kit::keep(pd.attr("Series"));
    lib.CategoricalDtype = kit::keep(pd.attr("CategoricalDtype"));
    lib.to_numeric = kit::keep(pd.attr("to_numeric"));
    // Reading a text column as dates is a test here: pandas' notice that it
    // could not guess a date format is expected and not shown.
    lib.to_datetime = kit::keep(kit::silence_warnings(pd.attr("to_datetime"), "Could not infer format"));
    lib.pd_unique = kit::keep(pd.attr("unique"));
    lib.factorize = kit::keep(pd.attr("factorize"));
    lib.is_datetime64_any_dtype = kit::keep(types.attr("is_datetime64_any_dtype"));
    lib.is_numeric_dtype = kit::keep(types.attr("is_numeric_dtype"));
    lib.checknull = kit::keep(kit::import_attr("pandas._libs.missing", "checknull"));
    lib.NaT = kit::keep(pd.attr("NaT"));
    lib.NA = kit::keep(pd.attr("NA"));
    lib.np_dtype = kit::keep(np.attr("dtype"));
    lib.ascontiguousarray = kit::keep(np.attr("ascontiguousarray"));
    lib.object_dtype = kit::keep(np.attr("dtype")("O"));
    nb::list inf_list;
    inf_list.append(nb::float_(HUGE_VAL));
    inf_list.append(nb::float_(-HUGE_VAL));
    lib.inf_list = kit::keep(inf_list);
    lib.hash_inf = PyObject_Hash(nb::float_(HUGE_VAL).ptr());
    lib.MIXED = kit::keep(consts.attr("MIXED"));
    try {
        for (handle s : kit::import_attr("pandas._libs.tslibs.nattype", "nat_strings"))
            lib.nat_texts.push_back(nb::cast<std::string>(s));
    } catch (nb::python_error&) {
        lib.nat_texts = {"NaT", "nat", "NAT", "nan", "NaN", "NAN"};
    }

    kit::def(m, "check_nan", {arg("data")},
             [](Call& c) -> object { return missing_mask(c["data"]); },
             (std::string("Check if the data value is nan or None.\n\n") + kDataDoc +
              "\nReturns\n-------\nnp.ndarray\n    Boolean mask, one row per row and one column per column of the data,\n"
              "    true where a cell is missing.\n")
                 .c_str());

    kit::def(m, "check_inf", {arg("data")},
             [](Call& c) -> object { return infinite_mask(c["data"]); },
             (std::string("Check if the data value is infinite.\n\n") + kDataDoc +
              "\nReturns\n-------\nnp.ndarray\n    Boolean mask, true where a cell equals positive or negative infinity.\n")
                 .c_str());

    kit::def(m, "check_duplicate", {arg("data")},
             [](Call& c) -> object { return duplicated_rows(c["data"]); },
             (std::string("Check duplicated samples.\n\n") + kDataDoc +
              "\nReturns\n-------\npd.DataFrame\n    Every row that has at least one identical row, in row order.\n")
                 .c_str());

    kit::def(m, "_count_duplicate", {arg("data")},
             [](Call& c) -> object { return nb::int_(duplicated_count(c["data"])); },
             "The number of rows check_duplicate gives (every row that has an identical row), without "
             "selecting them.");

    kit::def(m, "is_numeric", {arg("value")},
             [](Call& c) -> object { return nb::bool_(is_numeric_impl(c["value"])); });

    kit::def(m, "is_date_column", {arg("series")},
             [](Call& c) -> object { return nb::bool_(is_date_column_impl(c["series"])); });

    kit::def(m, "check_type", {arg("df"), arg("max_categories", 5).ann("int")},
             [consts](Call& c) mutable -> object {
                 kit::check_int(c["max_categories"], "max_categories");
                 int overflow = 0;
                 long long limit = PyLong_AsLongLongAndOverflow(c["max_categories"].ptr(), &overflow);
                 long max_categories = overflow > 0 ? LONG_MAX : overflow < 0 ? LONG_MIN : (long) limit;
                 return column_types(c["df"], max_categories, consts);
             },
             "Classify the columns in a DataFrame as numeric, categorical, mixed type, or non-informative.\n\n"
             "Parameters\n----------\n"
             "df : pd.DataFrame\n    The data to be classified.\n"
             "max_categories : int, default=5\n"
             "    A column whose values are all numbers is categorical when it has at most this\n"
             "    many distinct values, numerical otherwise.\n\n"
             "Returns\n-------\n"
             "ordered_column_types : list\n    One feature type per column, in column order.\n"
             "mixed_values_columns : dict\n"
             "    For each mixed column with non-numeric values, the list of its distinct\n"
             "    non-numeric values in order of first appearance.\n");

    // Used by the dataset's load, which has read every value of its float
    // columns while copying them: `nan_free` holds the positions of those
    // without a NaN.
    kit::def(m, "_check_type_known", {arg("df"), arg("nan_free")}, [consts](Call& c) mutable -> object {
        const size_t m = nb::len(object(c["df"].attr("columns")));
        std::vector<char> flags(m, 0);
        for (handle at : c["nan_free"]) {
            const long long j = nb::cast<long long>(at);
            if (j < 0 || (size_t) j >= m)
                kit::raise(PyExc_ValueError, "_check_type_known: column position " + std::to_string(j) +
                                                 " outside 0.." + std::to_string(m));
            flags[(size_t) j] = 1;
        }
        return column_types(c["df"], 5, consts, &flags);
    });

    // Used by velkor.data.utils.statistics.
    kit::def(m, "_float_cells", {arg("values")}, [](Call& c) -> object { return float_cells(c["values"]); });
    kit::def(m, "_split_cells", {arg("values")}, [](Call& c) -> object { return split_cells(c["values"]); });
    kit::def(m, "_count_cells", {arg("values")}, [](Call& c) -> object { return count_cells(c["values"]); });
    kit::def(m, "_split_few_cells", {arg("values")}, [](Call& c) -> object { return split_few_cells(c["values"]); });
    kit::def(m, "_count_cells_many", {arg("values_list")},
             [](Call& c) -> object { return count_cells_many(c["values_list"]); });
    kit::def(m, "_cell_counts", {arg("data"), arg("known", nullptr)},
             [](Call& c) -> object { return cell_counts(c["data"], c["known"]); });
    kit::def(m, "_distinct_cells", {arg("values")}, [](Call& c) -> object { return distinct_cells(c["values"]); });
}
