// WorkspaceDataset: the dataset object of the package.  On top of its base it
// offers one entry point per data analysis, each forwarded to one of six
// delegates built on the dataset, and the preprocessing pipeline methods.
#include <velkor/kit.h>
#include "../utils/store_write.h"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using kit::Param;
using nb::handle;
using nb::object;

namespace {

// Builds a Python class whose analysis methods are generated from a table instead of written out
// one by one. Each instance creates its delegates in __init__ and stores them under name-mangled
// private attributes; a generated method finds its delegate on self at call time, passes the
// arguments on by keyword and returns the answer or None. The handwritten pipeline methods share
// the preprocessing delegate, which holds the steps, while the dataset holds the tables.
// Preprocessing therefore runs the delegate on the raw main table first and transforms the extra
// tables afterwards.
const char* const kCls = "WorkspaceDataset";

// One row of the table that add_entry turns into a method. The strings are literals, so the
// pointers stay valid after the table itself is gone.
struct EntryPoint {
    const char* name;
    kit::Params params;   // after self
    const char* delegate; // private attribute (without the class prefix)
    // Equal to name in most rows, but it need not be: drift_check_test calls run on its delegate.
    const char* method;   // delegate method called
    // Module attribute naming the class whose run docstring becomes this entry's documentation; it
    // must be among the imported names.
    const char* doc_class;
    // True drops the delegate's result, so the Python caller gets None; the four preprocessing
    // rows use it.
    bool returns_none;
};

// The name is mangled as Python does for private names in a class body, so __explorer is read as
// _WorkspaceDataset__explorer. A subclass with another name still reaches the same attribute,
// because kCls is fixed.
object delegate_of(handle self, const char* attr) { return nb::getattr(self, kit::mangle(kCls, attr).c_str()); }

}  // namespace

// Order matters here: the imports go onto the module first, because the base class, the docstring
// sources, add_docs and the delegate classes are read back from it by name.
VELKOR_MODULE(workspace_dataset, m) {
    // Names the annotation texts refer to.
    m.attr("Path") = kit::import_attr("pathlib", "Path");
    object typing = kit::import("typing");
    for (const char* n : {"Union", "List", "Tuple", "Dict", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("np") = kit::import("numpy");

    struct Import { const char* module; const char* name; };
    const Import imports[] = {
        {"velkor.data.base", "DataSetBase"},
        {"velkor.data.data_tests.drift_check", "DriftCheckTest"},
        {"velkor.data.exploration.base", "DataExplorer"},
        {"velkor.data.exploration.explore1d", "Explore1D"},
        {"velkor.data.exploration.explore2d", "Explore2D"},
        {"velkor.data.exploration.explore3d", "Explore3D"},
        {"velkor.data.exploration.explore_correlation", "ExploreCorrelation"},
        {"velkor.data.exploration.explore_pca", "ExplorePCA"},
        {"velkor.data.exploration.explore_umap", "ExploreUMAP"},
        {"velkor.data.exploration.summary", "DataSummary"},
        {"velkor.data.feature_selection.base", "FeatureSelection"},
        {"velkor.data.feature_selection.correlation", "FeatureSelectCORR"},
        {"velkor.data.feature_selection.rcit", "FeatureSelectRCIT"},
        {"velkor.data.feature_selection.xgbperm", "FeatureSelectXGBPERM"},
        {"velkor.data.outlier_detection.base", "OutlierDetection"},
        {"velkor.data.outlier_detection.cblof", "ODCBLOF"},
        {"velkor.data.outlier_detection.isolation_forest", "ODIsolationForest"},
        {"velkor.data.outlier_detection.pca", "ODPCA"},
        {"velkor.data.preprocessing.base", "Preprocessing"},
        {"velkor.data.preprocessing.binning", "NumericalBinning"},
        {"velkor.data.preprocessing.encoding", "CategoricalEncoding"},
        {"velkor.data.preprocessing.missing_fill", "DataImputation"},
        {"velkor.data.preprocessing.scaling", "NumericalScaling"},
        {"velkor.data.subsampling.base", "SubSampling"},
        {"velkor.data.subsampling.random", "SubsampleRandom"},
        {"velkor.utils.helper", "add_docs"},
    };
    // Dropping a row breaks a later lookup: at import for a documentation class, but only when an
    // instance is made for a delegate class that documents no entry, such as DataExplorer.
    for (const Import& i : imports) m.attr(i.name) = kit::import_attr(i.module, i.name);

    // NaN compares unequal even to itself, so a test for this default can succeed by identity
    // only, which a second NaN object would defeat.
    object nan = nb::float_(NAN);  // the one default object of missing_values
    // Parameter without a default: the caller must supply it.
    auto a = [](const char* name, const char* type) { return arg(name).type(type); };
    // Parameter with a default. The default object is built once, at module import, and shared by
    // later calls, so keep to immutable values, as the table does with a tuple for minmax_range.
    auto d = [](const char* name, object dflt, const char* type) {
        Param p = arg(name, dflt);
        p.type(type);
        return p;
    };
    object none = nb::none();
    // These wrap C++ literals as Python objects, since d takes its default as an object: I(10)
    // becomes the int 10 and F(0.2) the float 0.2.
    auto S = [](const char* s) { return object(nb::str(s)); };
    auto I = [](long v) { return object(nb::int_(v)); };
    auto F = [](double v) { return object(nb::float_(v)); };

    // Row order and parameter order both carry meaning. The two loops below split the table by
    // index: rows 0 to 10, summary to encode_categorical, are added before the pipeline methods
    // and the rest after them, so a row inserted among the first eleven shifts the split.
    // Parameter order is the positional order of the Python signature, and each parameter name
    // must also be accepted by the delegate method, because add_entry forwards by keyword.
    const std::vector<EntryPoint> entries = {
        {"summary", {d("dataset", S("main"), "str")}, "__explorer", "summary", "DataSummary", false},
        {"explore_1d",
         {a("feature", "str"), d("dataset", S("main"), "str"), d("plot_type", S("density"), "str"), d("bins", I(10), "int"),
          d("sample_size", none, "int"), d("random_state", I(0), "int")},
         "__explorer", "explore_1d", "Explore1D", false},
        {"explore_2d",
         {a("feature_x", "str"), a("feature_y", "str"), d("feature_color", none, "str"), d("dataset", S("main"), "str"),
          d("sample_size", none, "int"), d("smoother_order", none, "int"), d("random_state", I(0), "int")},
         "__explorer", "explore_2d", "Explore2D", false},
        {"explore_3d",
         {a("feature_x", "str"), a("feature_y", "str"), a("feature_z", "str"), d("feature_color", none, "str"),
          d("dataset", S("main"), "str"), d("sample_size", I(1000), "int"), d("random_state", I(0), "int")},
         "__explorer", "explore_3d", "Explore3D", false},
        {"explore_correlation",
         {d("features", none, "Union[Tuple, List]"), d("dataset", S("main"), "str"), d("method", S("pearson"), "str"),
          d("sample_size", none, "int"), d("random_state", I(0), "int")},
         "__explorer", "explore_correlation", "ExploreCorrelation", false},
        {"explore_pca",
         {d("features", none, "Union[Tuple, List]"), d("n_components", none, "int"), d("dataset", S("main"), "str"),
          d("sample_size", none, "int"), d("categorical_encoding", S("ordinal"), "str"), d("random_state", I(0), "int")},
         "__explorer", "explore_pca", "ExplorePCA", false},
        {"explore_umap",
         {d("features", none, "Union[Tuple, List]"), d("n_neighbors", I(15), "int"), d("n_components", I(2), "int"),
          d("metric", S("euclidean"), "str"), d("dataset", S("main"), "str"), d("sample_size", none, "int"),
          d("categorical_encoding", S("ordinal"), "str"), d("random_state", I(0), "int")},
         "__explorer", "explore_umap", "ExploreUMAP", false},
        {"impute_missing",
         {d("features", none, "Union[str, Tuple]"), d("dataset", S("main"), "str"), d("method", S("mean"), "str"),
          d("fill_value", none, "Union[int, float, str]"), d("missing_values", nan, "Union[int, float, str]"),
          d("special_values", none, "Union[int, float, str, list, tuple]"), d("add_indicators", nb::bool_(true), "bool")},
         "__preprocessing", "impute_missing", "DataImputation", true},
        {"scale_numerical",
         {d("features", none, "Union[str, Tuple]"), d("dataset", S("main"), "str"), d("method", S("minmax"), "str"),
          d("minmax_range", nb::make_tuple(0, 1), "Optional[tuple]"), d("n_quantiles", I(1000), "int")},
         "__preprocessing", "scale_numerical", "NumericalScaling", true},
        {"bin_numerical",
         {d("features", none, "Union[str, Tuple]"), d("dataset", S("main"), "str"), d("method", S("uniform"), "str"),
          d("bins", I(10), "Union[int, Dict]")},
         "__preprocessing", "bin_numerical", "NumericalBinning", true},
        {"encode_categorical",
         {d("features", none, "Union[str, Tuple]"), d("dataset", S("main"), "str"), d("method", S("ordinal"), "str"),
          d("target", none, "str")},
         "__preprocessing", "encode_categorical", "CategoricalEncoding", true},
        {"feature_select_corr",
         {d("dataset", S("train"), "str"), d("method", S("pearson"), "str"), d("threshold", F(0.2), "float"),
          d("random_state", I(0), "int")},
         "__feature_selection", "feature_select_corr", "FeatureSelectCORR", false},
        {"feature_select_xgbperm",
         {d("dataset", S("train"), "str"), d("n_repeats", I(10), "int"), d("threshold", F(0.1), "float"),
          d("random_state", I(0), "int")},
         "__feature_selection", "feature_select_xgbperm", "FeatureSelectXGBPERM", false},
        {"feature_select_rcit",
         {d("dataset", S("train"), "str"), d("threshold", F(1e-6), "float"), d("n_fourier", I(25), "int"),
          d("n_fourier2", I(5), "int"), d("n_forwards", I(2), "int"), d("random_state", I(0), "int")},
         "__feature_selection", "feature_select_rcit", "FeatureSelectRCIT", false},
        {"detect_outlier_pca",
         {d("dataset", S("main"), "str"), d("threshold", F(0.99), "float"), d("cumulative_variance_threshold", F(0.9), "float"),
          d("method", S("mahalanobis"), "str"), d("sparse_pca", nb::bool_(false), "bool"), d("alpha", F(1.0), "float"),
          d("random_state", I(0), "int")},
         "__outlier_detection", "detect_outlier_pca", "ODPCA", false},
        {"detect_outlier_isolation_forest",
         {d("dataset", S("main"), "str"), d("threshold", F(0.99), "float"), d("n_estimators", I(100), "int")},
         "__outlier_detection", "detect_outlier_isolation_forest", "ODIsolationForest", false},
        {"detect_outlier_cblof",
         {d("dataset", S("main"), "str"), d("threshold", F(0.99), "float"), d("method", S("kmeans"), "str"),
          d("n_clusters", I(10), "int"), d("cluster_threshold", F(0.1), "float"), d("use_weights", nb::bool_(false), "bool"),
          d("random_state", I(0), "int")},
         "__outlier_detection", "detect_outlier_cblof", "ODCBLOF", false},
        {"subsample_random",
         {d("dataset", S("main"), "str"), d("sample_size", F(0.2), "[int, float]"), d("shuffle", nb::bool_(true), "bool"),
          d("stratify", none, "str"), d("random_state", I(0), "int")},
         "__subsampling", "subsample_random", "SubsampleRandom", false},
        {"drift_check_test",
         {d("dataset1", S("train"), "str"), d("dataset2", S("test"), "str"),
          d("sample_idx1", none, "Union[Tuple[int], np.ndarray]"), d("sample_idx2", none, "Union[Tuple[int], np.ndarray]"),
          d("name1", none, "str"), d("name2", none, "str"), d("distance_metric", S("PSI"), "str"),
          d("psi_method", S("uniform"), "str"), d("psi_bins", I(10), "int")},
         "__data_testing", "run", "DriftCheckTest", false},
    };

    kit::ClassBuilder b(m, kCls, {m.attr("DataSetBase")});
    b.attr("__doc__", nb::none());
    // Taken now so that __init__ can start its super lookup from this exact class; using the type
    // of self would make a subclass call this __init__ again without end.
    auto base_init_ref = b.cls();

    // Set-up runs in a fixed order: base state, delegates, mlflow settings, then the plot alias.
    // Both names have defaults, so WorkspaceDataset() gives a dataset named dataset in the
    // experiment named default.
    b.method("__init__", {arg("self"), arg("name", "dataset").type("str"), arg("experiment_name", "default").type("str")},
             [base_init_ref, mod = nb::borrow<object>(m)](Call& c) -> object {
                 // Runs before the instance is touched, so arguments refused here leave nothing
                 // half set up.
                 kit::check_declared(c);
                 handle s = c.self();
                 // The base initialiser comes before the delegates because each of those receives
                 // this dataset in its constructor and may read the base state.
                 kit::super(base_init_ref, s).attr("__init__")(nb::arg("name") = c["name"],
                                                              nb::arg("experiment_name") = c["experiment_name"]);
                 // First member is the private attribute, second the module name of the class
                 // stored there. A delegate named in the entry table has to appear here, or its
                 // methods fail on the attribute lookup.
                 const std::pair<const char*, const char*> delegates[] = {
                     {"__explorer", "DataExplorer"},          {"__preprocessing", "Preprocessing"},
                     {"__feature_selection", "FeatureSelection"}, {"__outlier_detection", "OutlierDetection"},
                     {"__subsampling", "SubSampling"},        {"__data_testing", "DriftCheckTest"},
                 };
                 // The classes are looked up on the module for each new instance, so a class
                 // replaced there is used by datasets made later.
                 for (auto& [attr, cls] : delegates)
                     nb::setattr(s, kit::mangle(kCls, attr).c_str(), mod.attr(cls)(nb::arg("dataset") = s));
                 s.attr("_init_mlflow_settings")();
                 // Looked up through the instance, so a subclass's explore_1d is the one stored.
                 // The alias is fixed at construction: replacing explore_1d afterwards does not
                 // change plot.
                 nb::setattr(s, "plot", s.attr("explore_1d"));
                 return nb::none();
             });

    // Turns one table row into a method. It captures by reference because it runs only while the
    // module body does; the function it creates outlives the table and so copies what it needs
    // from the row.
    auto add_entry = [&](const EntryPoint& e) {
        kit::Params params = e.params;
        // The table leaves out self, so it is put in front of a copy of the parameters.
        params.insert(params.begin(), arg("self"));
        std::string delegate = e.delegate, method = e.method;
        bool returns_none = e.returns_none;
        // Only the docstring itself is optional: a missing class or run method still raises during
        // import.
        object doc = nb::getattr(m.attr(e.doc_class).attr("run"), "__doc__", nb::none());
        object fn = kit::function(b.fdef(e.name, std::move(params), nullptr), [delegate, method, returns_none](Call& c) -> object {
            kit::check_declared(c);
            nb::dict kwargs = c.as_kwargs();
            // Resolved on each call, so the method follows whatever delegate the instance holds at
            // that moment.
            object target = nb::getattr(delegate_of(c.self(), delegate.c_str()), method.c_str());
            // Arguments go by keyword, with an empty positional tuple. For explore_1d("x") the
            // delegate gets feature="x", whatever position feature has in its own signature.
            PyObject* r = PyObject_Call(target.ptr(), nb::tuple().ptr(), kwargs.ptr());
            // A null result means a Python error is pending; python_error takes it over, so the
            // delegate's own exception reaches the caller.
            if (!r) throw nb::python_error();
            // PyObject_Call returned a new reference; steal adopts it without a second increment,
            // which would leak the result.
            object result = nb::steal(r);
            return returns_none ? object(nb::none()) : result;
        });
        // add_docs is called in two steps, first with the text and then with the function, and
        // what comes back is the attribute stored on the class.
        b.attr(e.name, m.attr("add_docs")(doc)(fn));
    };
    for (size_t i = 0; i < 11; ++i) add_entry(entries[i]);

    // ---- preprocessing pipeline -------------------------------------------------
    auto pp = [](handle self) { return delegate_of(self, "__preprocessing"); };
    // Passes each extra table's raw form through the delegate's transform and stores the result
    // under the same name. Reading from raw_extra_data means a repeated call does not apply the
    // steps on top of earlier output. With no extra tables the loop does nothing.
    b.method("_preprocess_data", {arg("self")}, [pp](Call& c) -> object {
        handle s = c.self();
        for (handle name : s.attr("get_extra_data_list")()) {
            object raw = s.attr("raw_extra_data")[name];
            s.attr("_set_extra_data")(nb::arg("name") = name, nb::arg("data") = pp(s).attr("transform")(raw));
        }
        return nb::none();
    }, "Preprocess raw data and extra raw data (if exist).");
    // Hands out the delegate itself, not a copy, so changes made through it affect this dataset.
    b.method("get_preprocessor", {arg("self")}, [pp](Call& c) -> object { return pp(c.self()); }, "Get preprocessor.");
    b.method("reset_preprocess", {arg("self")}, [pp](Call& c) -> object {
        // The steps are cleared before the dataset sets its tables again, so neither setter runs
        // while the old steps are in place. Both are called without arguments here, unlike the
        // named form in _preprocess_data.
        pp(c.self()).attr("reset")();
        c.self().attr("_set_data")();
        c.self().attr("_set_extra_data")();
        return nb::none();
    }, "Remove all previous preprocess steps.");
    b.method("preprocess", {arg("self")}, [pp](Call& c) -> object {
        // The starting point is the raw table, so a second call does not build on the output of
        // the first.
        object raw = c.self().attr("to_df")(nb::arg("raw_data") = true);
        pp(c.self()).attr("preprocess")(raw);
        // Must follow the delegate's own preprocess: the extra tables are put through transform
        // with the state which that call leaves.
        c.self().attr("_preprocess_data")();
        return nb::none();
    }, "Preprocess the internal raw data and extra data based on existing settings.");
    // Stores nothing on the dataset: the caller's table goes to the delegate and its answer comes
    // straight back, as in inverse_transform.
    b.method("transform", {arg("self"), arg("data")}, [pp](Call& c) -> object {
        return pp(c.self()).attr("transform")(c["data"]);
    }, "Convert raw data to preprocessed data.\n\nParameters\n----------\ndata : pandas.DataFrame\n"
       "    A table in unprocessed form, such as the dataset's `raw_data`.\n\n"
       "Returns\n-------\npandas.DataFrame\n    The preprocessed table.\n");
    b.method("inverse_transform", {arg("self"), arg("data")}, [pp](Call& c) -> object {
        return pp(c.self()).attr("inverse_transform")(c["data"]);
    }, "Convert preprocessed data to raw data.\n\nParameters\n----------\ndata : pandas.DataFrame\n"
       "    A table in processed form, such as the dataset's `data`.\n\n"
       "Returns\n-------\npandas.DataFrame\n    The raw table.\n");

    // Continues at feature_select_corr. Both loops must share the same split index, or rows are
    // skipped or added twice.
    for (size_t i = 11; i < entries.size(); ++i) add_entry(entries[i]);

    // Writes a local file and then uploads it. The extension is appended in both cases, so pass
    // the path without it: out/prep gives out/prep.pkl, and None for a dataset named sales gives
    // ./sales.pkl.
    b.method("save_preprocessing", {arg("self"), arg("path_or_buf").type("Union[str, Path]"), arg("run_id").type("str")},
             [pp](Call& c) -> object {
                 // Checked before anything is written, so a refused run_id leaves no file behind.
                 kit::check_str(c["run_id"], "run_id");
                 handle s = c.self();
                 object file = nb::str("./") + nb::str(nb::getattr(s, "name")) + nb::str(".pkl");
                 if (!c["path_or_buf"].is_none()) {
                     // The caller's own path is used as given (a path object as its text).
                     object p = nb::borrow(c["path_or_buf"]);
                     // Path objects do not support + with a string, so they are turned into text
                     // first; a plain string skips this.
                     if (nb::isinstance(p, kit::import_attr("os", "PathLike"))) p = kit::import_attr("os", "fspath")(p);
                     file = p + nb::str(".pkl");
                 } else {
                     // The default name comes from the dataset's name: it may not leave the folder.
                     std::string n = kit::str_of(nb::getattr(s, "name"));
                     // The test looks at the bare name, not at the joined text: sales passes,
                     // while an empty name, two dots or a/b raise before anything is saved. The
                     // backslash is refused on every platform.
                     if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos)
                         kit::raise(PyExc_ValueError, "The dataset name '" + n +
                                                          "' cannot be used as a file name; pass path_or_buf.");
                 }
                 // The local file has to exist before the upload below, which is given only its
                 // path. If the upload raises, the saved file stays.
                 pp(s).attr("save")(file);
                 object client = nb::getattr(s, "mlflow_client");
                 // The upload is passed as a callback, beside the tracking address and a phrase
                 // describing the work. It captures by reference, so it has to run before this
                 // method returns.
                 velkor::store_write(client.attr("tracking_uri"), "saving the preprocessing file '" + kit::str_of(file) + "'",
                                     [&] { velkor::upload_artifact(client, c["run_id"], file); });
                 return nb::none();
             },
             "Save the preprocessing steps to file.\n\nParameters\n----------\n"
             "path_or_buf : str or Path\n    The path of the file.\n"
             "run_id : str\n    The run id of mlflow.\n");
    // The path is used exactly as given, unlike in save_preprocessing: what was saved to prep is
    // loaded with prep.pkl. This method itself does not recompute the dataset's tables.
    b.method("load_preprocessing", {arg("self"), arg("path_or_buf").type("Union[str, Path]")}, [pp](Call& c) -> object {
        pp(c.self()).attr("load")(c["path_or_buf"]);
        return nb::none();
    }, "Load preprocessing steps from a saved file.\n\nParameters\n----------\n"
       "path_or_buf : str or Path\n    The file written by save_preprocessing, e.g. \"dataset.pkl\".\n");

    // Comes last: methods and attributes have to be on the builder before the class is finished.
    b.finish();
}
