// Functional-ANOVA extractor of CatBoost models.  CatBoost grows symmetric
// trees: each level applies one split to every node, and bit k of a leaf's
// number says on which side of level k's split the leaf lies.
#include "../../extract_common.h"

#include <map>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace fv = velkor::fanova;
namespace cf = velkor::core::fanova;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Functional-ANOVA extractor of CatBoost models (VkCatBoostRegressor,
VkCatBoostClassifier) of depth 2 at most.

The decomposition is of the raw output: the model's scale times the sum of its leaf
values plus its bias (the log-odds of a binary classifier).  A leaf lies at or below
a split's border (bit 0) or above it (bit 1); split thresholds are the model's exact
borders: the border that a split's text (six significant digits) shows, or, where
several borders of the feature lie within the text's last digit, the split's border
in the model's JSON form (a model whose JSON form cannot give it is refused, naming
the feature).  A missing value lies where the model sends it: above every border with
nan_mode "Max", at or below them otherwise.  CatBoost compares a value rounded to
single precision with its borders, and so does the decomposition.  Only symmetric trees (grow_policy
"SymmetricTree", CatBoost's default) and numerical splits can be read.
)doc";

// The grow policy the model was trained with, as the model reports it.
std::string grow_policy(handle model) {
    object params = nb::none();
    if (nb::hasattr(model, "get_all_params")) {
        params = model.attr("get_all_params")();
    } else if (nb::hasattr(model, "get_params")) {
        params = model.attr("get_params")();
    }
    if (PyDict_Check(params.ptr())) {
        PyObject* v = PyDict_GetItemString(params.ptr(), "grow_policy");
        if (v && v != Py_None) return kit::str_of(v);
    }
    return "not SymmetricTree";
}

// Whether a missing value of each feature lies above every border (CatBoost's
// "AsTrue", nan_mode "Max") rather than at or below them ("AsFalse", nan_mode
// "Min"; "AsIs", nan_mode "Forbidden", compares as no number is above a border).
std::map<long, bool> missing_above(handle model) {
    std::map<long, bool> above;
    object treatments = model.attr("_get_nan_treatments")();
    for (auto [key, value] : nb::borrow<nb::dict>(treatments))
        above[nb::cast<long>(kit::builtin("int")(key))] = kit::str_of(value) == "AsTrue";
    return above;
}

// One split of a tree as its text gives it: the feature, and the border
// printed to six significant digits.
struct Split {
    long feature;
    double printed;
    double unit;  // the place value of the text's last digit
    std::string text;
};

Split parse_split(handle split) {
    std::string s = kit::str_of(split);
    size_t at = s.find(", bin=");
    if (at == std::string::npos)
        kit::raise(PyExc_ValueError, "The split '" + s + "' is not a numerical split of one feature.");
    std::string f = s.substr(0, at), t = s.substr(at + 6);
    char* end = nullptr;
    long fi = std::strtol(f.c_str(), &end, 10);
    if (f.empty() || *end != '\0' || fi < 0)
        kit::raise(PyExc_ValueError, "The split '" + s + "' is not a numerical split of one feature.");
    double tv = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0') kit::raise(PyExc_ValueError, "The split '" + s + "' has no numeric border.");
    // "1.67779e+07" shows hundreds, "-0.0406841" ten-millionths; a text of
    // fewer digits lost its trailing zeros ("1e+07" is 1.00000e+07).
    size_t e = t.find_first_of("eE");
    std::string mantissa = t.substr(0, e);
    long exponent = e == std::string::npos ? 0 : std::strtol(t.c_str() + e + 1, nullptr, 10);
    size_t dot = mantissa.find('.');
    long decimals = dot == std::string::npos ? 0 : (long) (mantissa.size() - dot - 1);
    double unit = std::pow(10.0, (double) (exponent - decimals));
    if (tv == 0.0)  // a border printed as 0 is 0
        unit = 0.0;
    else if (std::isfinite(tv))
        unit = std::min(unit, std::pow(10.0, std::floor(std::log10(std::fabs(tv))) - 5.0));
    return Split{fi, tv, unit, s};
}

// The exact border of every split.  The split text shows a border to six
// digits only: it is taken as the model's border that it shows (the nearest),
// and where more than one border of the feature lies within the text's last
// digit, the split's own border is read from the model's JSON form (read once,
// when first needed).  A border that neither tells apart refuses the model.
class ExactBorders {
public:
    ExactBorders(handle self, handle model, handle borders) : self_(self), model_(model), borders_(borders) {}

    double border(long tree, size_t level, const Split& split) {
        std::vector<double> b = borders_of(split.feature);
        if (b.empty()) return clamp(split.printed);
        size_t nearest = 0, near = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            if (std::fabs(b[j] - split.printed) < std::fabs(b[nearest] - split.printed)) nearest = j;
            if (b[j] == split.printed || std::fabs(b[j] - split.printed) <= split.unit) ++near;
        }
        if (near <= 1 || !std::isfinite(split.printed)) return clamp(b[nearest]);
        return clamp(from_json(tree, level, split, b, near));
    }

private:
    // A border at -inf (a feature that holds -inf in training) puts -inf
    // alone at or below it (and, in single precision, every value below the
    // single-precision range): the largest double below that range says the
    // same and leaves the box a step of its own.
    static double clamp(double border) {
        return border == -fv::inf() ? std::nextafter(-(double) std::numeric_limits<float>::max(), -fv::inf())
                                    : border;
    }

    std::vector<double> borders_of(long feature) {
        auto it = cache_.find(feature);
        if (it != cache_.end()) return it->second;
        auto b = fv::floats(fv::np().attr("asarray")(borders_[nb::int_(feature)], nb::arg("dtype") = "float64")
                                .attr("reshape")(-1));
        return cache_[feature] = std::vector<double>(b.data, b.data + b.size);
    }

    [[noreturn]] void refuse(const Split& split, size_t near, const std::string& why) {
        refusing_ = true;
        kit::raise(PyExc_ValueError,
                   std::to_string(near) + " borders of feature '" +
                       kit::str_of(fv::feature_name(self_.attr("feature_names"), split.feature)) +
                       "' lie closer together than the split text '" + split.text +
                       "' shows, and the split's exact border cannot be read from the model's JSON form (" + why +
                       "): the model cannot be decomposed.");
    }

    double from_json(long tree, size_t level, const Split& split, const std::vector<double>& b, size_t near) {
        // What the document says of the split: its feature and its border.
        std::string type;
        long feature = -1;
        double got = 0.0;
        try {
            if (!doc_.is_valid()) doc_ = read_json();
            object trees = doc_["oblivious_trees"];
            if ((long) nb::len(trees) <= tree) refuse(split, near, "it has fewer trees than the model");
            object levels = trees[nb::int_(tree)]["splits"];
            if (nb::len(levels) <= level) refuse(split, near, "its tree has fewer splits than the split text");
            object s = levels[nb::int_(level)];
            type = kit::str_of(s["split_type"]);
            if (type == "FloatFeature") {
                long index = nb::cast<long>(kit::builtin("int")(s["float_feature_index"]));
                for (handle info : doc_["features_info"]["float_features"])
                    if (nb::cast<long>(kit::builtin("int")(info["feature_index"])) == index)
                        feature = nb::cast<long>(kit::builtin("int")(info["flat_feature_index"]));
                got = fv::to_double(s["border"]);
            }
        } catch (nb::python_error& e) {
            if (refusing_ || !e.matches(PyExc_Exception)) throw;
            refuse(split, near, kit::str_of(e.value()));
        }
        if (type != "FloatFeature" || feature != split.feature)
            refuse(split, near, "it gives the split as another one");
        // The document prints the single-precision border with more digits than
        // it needs: its nearest border of the model is the split's.
        size_t nearest = 0;
        for (size_t j = 1; j < b.size(); ++j)
            if (std::fabs(b[j] - got) < std::fabs(b[nearest] - got)) nearest = j;
        if (!(std::fabs(b[nearest] - got) <= 1e-12 * std::fabs(got)) || !(std::fabs(got - split.printed) <= split.unit))
            refuse(split, near, "its border " + kit::str_of(nb::float_(got)) + " is not one the split text shows");
        return b[nearest];
    }

    object read_json() {
        object folder = kit::import("tempfile").attr("TemporaryDirectory")();
        object doc;
        try {
            object path = kit::import("os").attr("path").attr("join")(folder.attr("name"), "model.json");
            model_.attr("save_model")(path, nb::arg("format") = "json");
            object text = kit::import_attr("pathlib", "Path")(path).attr("read_text")(nb::arg("encoding") = "utf-8");
            doc = kit::import("json").attr("loads")(text);
        } catch (...) {
            folder.attr("cleanup")();
            throw;
        }
        folder.attr("cleanup")();
        return doc;
    }

    handle self_, model_, borders_;
    object doc_;
    bool refusing_ = false;
    std::map<long, std::vector<double>> cache_;
};

object leaf_flatting(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    handle np = fv::np();
    // Only symmetric trees (one split per level) decode leaf numbers bit by bit.
    if (!nb::cast<bool>(kit::builtin("bool")(model.attr("_object").attr("_is_oblivious")())))
        kit::raise(PyExc_ValueError, "The CatBoost model's trees are grown with grow_policy='" + grow_policy(model) +
                                         "': only symmetric trees (grow_policy='SymmetricTree') can be decomposed.");
    auto leaf_values = fv::floats(np.attr("asarray")(model.attr("get_leaf_values")(), nb::arg("dtype") = "float64").attr("reshape")(-1));
    object counts = model.attr("_object").attr("_get_tree_leaf_counts")();
    long n_trees = nb::cast<long>(kit::builtin("int")(model.attr("tree_count_")));
    object borders = model.attr("get_borders")();
    // The model's raw output is scale * (sum of leaves) + bias.
    object sb = model.attr("get_scale_and_bias")();
    double scale = fv::to_double(sb[0]);
    object bias_obj = sb[1];
    if (PySequence_Check(bias_obj.ptr())) {
        if (nb::len(bias_obj) != 1)
            kit::raise(PyExc_ValueError, "The model has several outputs: only single-output models can be decomposed.");
        bias_obj = bias_obj[0];
    }
    double bias = fv::to_double(bias_obj);
    size_t total = 0;
    for (long i = 0; i < n_trees; ++i) total += nb::cast<size_t>(kit::builtin("int")(counts[nb::int_(i)]));
    if (total != leaf_values.size)
        kit::raise(PyExc_ValueError, "The model has several values per leaf: only single-output models can be "
                                     "decomposed.");

    const std::map<long, bool> nan_above = missing_above(model);

    // Every tree's splits, read before any border is looked up: a split that
    // is not numerical stops the reading first.
    std::vector<std::vector<Split>> tree_splits((size_t) n_trees);
    for (long i = 0; i < n_trees; ++i)
        for (handle split : model.attr("_get_tree_splits")(i, nb::none()))
            tree_splits[(size_t) i].push_back(parse_split(split));
    ExactBorders exact(self, model, borders);

    nb::list records;
    double intercept = 0.0;
    size_t offset = 0;
    for (long i = 0; i < n_trees; ++i) {
        size_t n = nb::cast<size_t>(kit::builtin("int")(counts[nb::int_(i)]));
        const double* values = leaf_values.data + offset;
        offset += n;
        std::vector<long> features;
        std::vector<double> thresholds;
        for (size_t k = 0; k < tree_splits[(size_t) i].size(); ++k) {
            features.push_back(tree_splits[(size_t) i][k].feature);
            thresholds.push_back(exact.border(i, k, tree_splits[(size_t) i][k]));
        }
        size_t depth = n > 0 ? (size_t) std::floor(std::log2((double) n)) : 0;
        for (size_t j = 0; j < n; ++j) {
            std::vector<long> keys;
            std::vector<double> lo, hi;
            std::vector<char> nan_in;
            bool invalid = false;
            for (size_t k = 0; k < thresholds.size(); ++k) {
                bool above = k < depth && ((j >> k) & 1);
                auto it = std::find(keys.begin(), keys.end(), features[k]);
                size_t at = (size_t) (it - keys.begin());
                if (it == keys.end()) {
                    keys.push_back(features[k]);
                    lo.push_back(-fv::inf());
                    hi.push_back(fv::inf());
                    nan_in.push_back(1);
                }
                if (!above)
                    hi[at] = std::min(hi[at], thresholds[k]);
                else
                    lo[at] = std::max(lo[at], thresholds[k]);
                // A missing value takes the side the feature's treatment gives it.
                auto treat = nan_above.find(features[k]);
                bool nan_up = treat != nan_above.end() && treat->second;
                if (nan_up != above) nan_in[at] = 0;
                if (hi[at] < lo[at]) invalid = true;
            }
            if (invalid) continue;
            double v = values[j] * scale;
            if (keys.empty()) {
                intercept += v;
                continue;
            }
            nb::dict splits;
            for (size_t k = 0; k < keys.size(); ++k) {
                splits[fv::split_key(keys[k])] = fv::bounds_dict(lo[k], hi[k], nan_in[k] ? cf::kNanIn : cf::kNanOut);
            }
            nb::dict rec;
            rec["splits"] = splits;
            rec["values"] = nb::float_(v);
            records.append(rec);
        }
    }
    return nb::make_tuple(records, nb::float_(intercept + bias));
}

}  // namespace

VELKOR_MODULE(catboost, m) {
    m.attr("np") = kit::import("numpy");
    m.attr("InterpretConstantTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_constant.base", "InterpretConstantTreeBase");
    kit::ClassBuilder b(m, "InterpretCATBoost", {m.attr("InterpretConstantTreeBase")}, kDoc);
    b.attr("RIGHT_INCLUDE", nb::bool_(true));
    b.attr("FLOAT32", nb::bool_(false));
    // CatBoost compares a value rounded to single precision with its borders.
    b.attr("INPUT_FLOAT32", nb::bool_(true));
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("tolerance", 0.001), arg("sample_size", 1000)},
             [cls = b.cls()](Call& c) -> object {
                 kit::super(cls, c.self()).attr("__init__")(
                     nb::arg("model") = c["model"], nb::arg("feature_names") = c["feature_names"],
                     nb::arg("feature_types") = c["feature_types"], nb::arg("purification") = c["purification"],
                     nb::arg("tolerance") = c["tolerance"], nb::arg("sample_size") = c["sample_size"]);
                 return nb::none();
             });
    b.method("_leaf_flatting", {arg("self")}, leaf_flatting,
             "Leaf records of every tree (trees in order, then leaf numbers; leaves whose splits contradict each "
             "other are dropped), each value times the model's scale; the intercept is the model's bias plus the "
             "scaled values of trees without a split.");
    b.finish();
}
