// The trees of an XGBoost model read from the model's JSON or UBJSON document
// (the booster's `save_raw`), without building Python objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::core {

struct XgbTree {
    std::vector<int64_t> left, right, feature;
    std::vector<double> threshold;    // split conditions (single-precision values)
    std::vector<uint8_t> default_left;
    std::vector<double> value;        // leaf values: the split conditions of the leaves
};

struct XgbModel {
    std::vector<XgbTree> trees;  // the trees predictions use (up to the best iteration)
    size_t n_features = 0;
    double base_score = 0.0;  // the "base_score" parameter as written (NaN when absent)
    std::string objective;    // the objective's name ("" when absent)
};

// Reads a single-output gbtree model.  Returns false with `error` for text
// that is not such a model: several classes or targets, another booster than
// gbtree, categorical splits, malformed JSON.
bool read_xgb_json(const char* text, size_t size, XgbModel& out, std::string& error);

// The same from the model's Universal Binary JSON document
// (`save_raw(raw_format="ubj")`).
bool read_xgb_ubj(const unsigned char* data, size_t size, XgbModel& out, std::string& error);

}  // namespace velkor::core
