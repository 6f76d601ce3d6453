// velkor core: fairness metrics between a protected and a reference group.
//
// A group is given by one membership weight per row (0 or 1, or a probability
// of belonging to it).  The metrics compare a model's outcome between the two
// groups:
//   AIR  adverse impact ratio: favourable rate of the protected group over
//        that of the reference group;
//   PR   precision ratio: precision of the favourable prediction, protected
//        over reference;
//   RR   recall ratio: recall of the favourable outcome, protected over
//        reference;
//   SMD  standardised mean difference of the predictions, in percent:
//        100 (mean protected - mean reference) / standard deviation over both
//        groups.
// The favourable score of a row is 1 when its predicted label is the
// favourable one (or the predicted probability of the favourable label); the
// target's favourable indicator is 1 when its label is the favourable one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core::fairness {

enum class Metric : int { AIR = 0, SMD, PR, RR };

// Weighted sums of one group: n = sum w, s = sum w*s_i, sy = sum w*s_i*Y_i,
// y = sum w*Y_i (s the favourable score, Y the favourable target).
struct Sums {
    double n = 0, s = 0, sy = 0, y = 0;
};

// AIR, PR or RR from the two groups' sums; NaN where a rate is undefined
// (an empty group, no favourable prediction for PR, no favourable target for
// RR, a reference rate of 0).
double ratio(Metric metric, const Sums& protected_group, const Sums& reference_group);

// The metric over n rows.  `score`: the favourable score of every row (for
// SMD the prediction itself); `target`: the favourable indicator of the
// target (read by PR and RR only; may be null otherwise); `wp`, `wr`: the
// membership weights of the two groups.  SMD is NaN when a group is empty and
// 0 when the predictions of both groups do not vary.
double metric_value(Metric metric, const double* score, const double* target, const double* wp, const double* wr,
                    size_t n);

// What the values of a prediction column are: every value that is not NaN a
// whole number (labels), and every such value within [0, 1].
struct PredictionKind {
    bool integral = true, unit = true;
};
PredictionKind prediction_kind(const double* p, size_t n);

// in[i] = 1 when x[i] lies within the bounds (each present one inclusive or
// not), else 0; NaN is in no interval.
void interval_membership(const double* x, size_t n, bool has_lower, double lower, bool lower_inclusive, bool has_upper,
                         double upper, bool upper_inclusive, double* in);

// in[i] = 1 when x[i] equals one of the k values c, else 0.
void category_membership(const double* x, size_t n, const double* c, size_t k, double* in);

// ---------------------------------------------------------------------------
// Sweep of a probability cut-off
// ---------------------------------------------------------------------------

// The rows of a probability column sorted once, so that the rows labelled 1
// at any cut-off c (probability strictly above c) are a tail of the order.
// A NaN probability is labelled 0 at every cut-off.
class CutoffSweep {
public:
    CutoffSweep(const double* proba, size_t n);
    ~CutoffSweep();
    CutoffSweep(const CutoffSweep&) = delete;
    CutoffSweep& operator=(const CutoffSweep&) = delete;

    size_t size() const { return n_; }
    // The number of rows labelled 0 at cut-off c (NaN c: every row).
    size_t zeros_at(double c) const;

    // For every cut-off j: out[j] = the fairness metric of the 0/1 labels
    // between the two groups, the favourable label `favorable_one` (1) or 0.
    // `target` is the favourable indicator of the target (PR, RR).
    void fairness(Metric metric, const double* cutoffs, size_t m, bool favorable_one, const double* target,
                  const double* wp, const double* wr, double* out) const;

    // For every cut-off j: out[j] = the accuracy of the 0/1 labels against y
    // (weights w, or 1 per row when null): the weighted share of rows whose
    // label equals y.
    void accuracy(const double* cutoffs, size_t m, const double* y, const double* w, double* out) const;

    // The 0/1 labels at cut-off c, in row order.
    void labels(double c, double* out) const;

private:
    // Prefix sums of v over the sorted rows, read at the `zeros` position of
    // every cut-off: out[j] = sum of v over the rows labelled 0 at cut-off j.
    void sums_below(const double* v, const size_t* zeros, size_t m, double* out) const;

    size_t n_ = 0;
    const double* proba_ = nullptr;
    int64_t* order_ = nullptr;  // rows by ascending probability (NaN first)
    double* keys_ = nullptr;    // the probabilities in that order (NaN as -inf)
};

}  // namespace velkor::core::fairness
