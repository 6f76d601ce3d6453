// Type names, task names, metric lists and tracking-store tag values.
#include <velkor/kit.h>

namespace nb = nanobind;

VELKOR_MODULE(constants, m) {
    m.attr("NUMERICAL") = "numerical";
    m.attr("CATEGORICAL") = "categorical";
    m.attr("MIXED") = "mixed";
    m.attr("DATE") = "date";

    m.attr("REGRESSION") = "Regression";
    m.attr("CLASSIFICATION") = "Classification";

    // The first name of each list is the task's default metric.
    nb::list reg, cls;
    for (const char* s : {"MSE", "MAE", "R2"}) reg.append(s);
    for (const char* s : {"AUC", "ACC", "F1", "LogLoss", "Brier"}) cls.append(s);
    m.attr("REGRESSION_METRICS") = reg;
    m.attr("CLASSIFICATION_METRICS") = cls;
    m.attr("REGRESSION_METRIC_DEFAULT") = "MSE";
    m.attr("CLASSIFICATION_METRIC_DEFAULT") = "AUC";

    m.attr("VELKOR_TEST_TAG") = "velkor-test";
    m.attr("VELKOR_MODEL_TAG") = "velkor-model";
    m.attr("VELKOR_DATASET_TAG") = "velkor-datasets";
}
