// What the fairness tests share: functions whose positional-count errors read
// "run() takes at least 2 positional arguments (1 given)", the fairness
// metric of a task type, the sign under which a fairness value reads, and the
// documentation of the group configuration.
#pragma once

#include <velkor/kit.h>

#include "../test_class.h"

#include <memory>
#include <string>
#include <vector>

namespace velkor::fairness_tests {

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::Call;
using nb::handle;
using nb::object;

// A function with the parameters of `fdef` (a method's include `self`) whose
// positional arguments are counted first: more than `at_most`, or fewer than
// `at_least` with a required argument missing, raise
// "<name>() takes at most|at least N positional argument(s) (M given)".
// Everything else binds as a def with those parameters would.
inline object counted_function(kit::FunctionDef fdef, size_t at_least, size_t at_most, kit::Body body) {
    auto real = std::make_shared<kit::FunctionDef>(fdef);
    if (real->qualname.empty()) real->qualname = real->name;
    kit::FunctionDef outer = fdef;
    outer.params = {kit::varargs("args"), kit::varkw("kwargs")};
    object params_signature = kit::detail::signature_of(real->params);
    object f = kit::function(std::move(outer), [real, at_least, at_most, body](Call& c) -> object {
        nb::tuple args = nb::borrow<nb::tuple>(c[0]);
        nb::dict kwargs = nb::borrow<nb::dict>(c[1]);
        const size_t given = nb::len(args);
        if (given > at_most)
            kit::raise(PyExc_TypeError, test_class::positional_count_message(real->name.c_str(), "at most", at_most, given));
        for (size_t i = given; i < real->params.size(); ++i) {
            const kit::Param& p = real->params[i];
            if (p.kind != kit::Kind::Normal || p.has_default) continue;
            if (!kwargs.contains(p.name.c_str()))
                kit::raise(PyExc_TypeError,
                           test_class::positional_count_message(real->name.c_str(), "at least", at_least, given));
        }
        std::vector<object> values = kit::detail::bind(*real, &PyTuple_GET_ITEM(args.ptr(), 0), given,
                                                        PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr);
        Call call(real->params, std::move(values));
        return body(call);
    });
    nb::setattr(f, "__signature__", params_signature);
    return f;
}

inline handle constants() {
    static handle m = kit::keep(kit::import("velkor.utils.constants"));
    return m;
}

inline bool is_regression(handle task) { return task.equal(constants().attr("REGRESSION")); }
inline bool is_classification(handle task) { return task.equal(constants().attr("CLASSIFICATION")); }

// The fairness metric a test computes when it is given none: "SMD" for
// regression, "AIR" for classification; None for any other task.
inline object default_fairness_metric(handle metric, handle task) {
    if (!metric.is_none()) return nb::borrow(metric);
    if (is_regression(task)) return nb::str("SMD");
    if (is_classification(task)) return nb::str("AIR");
    return nb::none();
}

// A fairness value reads "lower is less fair" (+1), except SMD with the
// favourable label 0, where larger predictions are the unfavourable side (-1).
inline int fairness_sign(handle metric, handle favorable_label) {
    bool smd = PyUnicode_Check(metric.ptr()) && nb::cast<std::string>(metric) == "SMD";
    bool zero = PyLong_Check(favorable_label.ptr()) && nb::cast<long>(favorable_label) == 0;
    return smd && zero ? -1 : 1;
}

#define VELKOR_GROUP_CONFIG_DOC                                                                                    \
    "group_config : dict\n"                                                                                        \
    "    Group name to its protected and reference groups, in one of three forms:\n"                               \
    "    {\"feature\": name, \"protected\": {\"lower\": ..., \"lower_inclusive\": ..., \"upper\": ...,\n"           \
    "    \"upper_inclusive\": ...}, \"reference\": {...}} for a numerical feature (an absent bound is\n"            \
    "    open-ended); {\"feature\": name, \"protected\": category, \"reference\": category} for a\n"                 \
    "    categorical feature; {\"by_weights\": True, \"protected\": column, \"reference\": column}\n"                \
    "    with columns holding the probability of belonging to each group.  For example\n"                          \
    "    {\"Gender\": {\"feature\": \"SEX\", \"protected\": 2, \"reference\": 1}}.\n"

}  // namespace velkor::fairness_tests
