// group_rows and score_groups in one pass: the terms move with the rows, or are
// summed as they arrive when the sums are streamed.
#include "grouping.h"
#include "stream_sum.h"
#include "terms.h"

namespace velkor::core::segments {

namespace {

// The scatter of the rows of an additive metric, its term inlined; the flags
// of all rows are gathered in one value, and per segment only when a row has
// one (then found again from the segment's rows).
template <Metric M, typename S, typename I>
uint8_t scatter_terms(const S* __restrict seg, size_t i0, size_t i1, int64_t* __restrict next,
                      I* __restrict order, const double* __restrict y, const double* __restrict p,
                      const double* __restrict w, Collected& c) {
    uint8_t any = 0;
    double* __restrict a = c.a.data();
    double* __restrict b = c.b.data();
    if (!w && (M == Metric::MSE || M == Metric::MAE)) {
        // A target or prediction that is not finite makes the term not finite.
        bool finite = true;
        auto place = [&](size_t i, size_t at) {
            order[at] = (I) i;
            double t = row_term(M, y[i], p[i]);
            finite &= t <= std::numeric_limits<double>::max();
            a[at] = t;
        };
        place_in_order(seg, i0, i1, next, place);
        return finite ? 0 : kNonFinite;
    }
    auto place = [&](size_t i, size_t at) {
        order[at] = (I) i;
        double t = row_term(M, y[i], p[i]);
        any |= row_flags(M, y[i], p[i], w, i);
        if (w) {
            a[at] = t * w[i];
            b[at] = w[i];
        } else {
            a[at] = t;
        }
    };
    place_in_order(seg, i0, i1, next, place);
    return any;
}

// The scatter of the rows of an additive metric whose terms were taken
// already (`t`: term times weight, `w`: the weights or null).
template <typename S, typename I>
void scatter_known(const S* __restrict seg, size_t i0, size_t i1, int64_t* __restrict next,
                   I* __restrict order, const double* __restrict t, const double* __restrict w, Collected& c) {
    double* __restrict a = c.a.data();
    if (!w) {
        place_in_order(seg, i0, i1, next, [&](size_t i, size_t at) {
            order[at] = (I) i;
            a[at] = t[i];
        });
        return;
    }
    double* __restrict b = c.b.data();
    place_in_order(seg, i0, i1, next, [&](size_t i, size_t at) {
        order[at] = (I) i;
        a[at] = t[i];
        b[at] = w[i];
    });
}

// The rows of every segment placed in order with their metric terms.
template <typename S, typename I>
void place_and_collect(Metric metric, const S* seg, const Blocks& blocks, size_t n_seg, std::vector<int64_t>& next,
                       I* order, const double* y, const double* p, const double* w, Collected& c,
                       const RowTerms* known) {
    if (known) {
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            scatter_known(seg, b0, b1, next.data() + b * n_seg, order, known->terms.data(), w, c);
        });
        c.any_flag = known->any_flag;
    } else if (additive_metric(metric)) {
        std::vector<uint8_t> block_any(std::max<size_t>(blocks.count(), 1), 0);
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            int64_t* at = next.data() + b * n_seg;
            uint8_t& any = block_any[b];
            switch (metric) {
                case Metric::MSE: any = scatter_terms<Metric::MSE>(seg, b0, b1, at, order, y, p, w, c); break;
                case Metric::MAE: any = scatter_terms<Metric::MAE>(seg, b0, b1, at, order, y, p, w, c); break;
                case Metric::ACC: any = scatter_terms<Metric::ACC>(seg, b0, b1, at, order, y, p, w, c); break;
                case Metric::LogLoss: any = scatter_terms<Metric::LogLoss>(seg, b0, b1, at, order, y, p, w, c); break;
                default: any = scatter_terms<Metric::Brier>(seg, b0, b1, at, order, y, p, w, c); break;
            }
        });
        for (uint8_t f : block_any) c.any_flag |= f != 0;
    } else {
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            place_in_order(seg, b0, b1, next.data() + b * n_seg, [&](size_t i, size_t pos) {
                order[pos] = (I) i;
                put(metric, c, pos, (size_t) seg[i], i, y, p, w);
            });
        });
    }
}

// One pass over the rows in row order: every row placed with its segment's
// rows, its term (times its weight) and its weight kept in its segment's
// rings, and the leaves they complete summed every kCheckEvery rows.  The
// flags of all rows are gathered in one value, as scatter_terms does.
template <Metric M, typename S, typename I>
uint8_t stream_terms(const S* __restrict seg, size_t n, size_t n_seg, int64_t* __restrict next,
                     I* __restrict order, const double* __restrict y, const double* __restrict p,
                     const double* __restrict w, double* __restrict rings, double* __restrict weight_rings,
                     StreamSum* terms, StreamSum* weights) {
    const bool plain = !w && (M == Metric::MSE || M == Metric::MAE);
    bool finite = true;
    uint8_t any = 0;
    // Where each segment's current leaf ends: its sums are due once the
    // segment's rows reach it.
    std::vector<int64_t> due(n_seg);
    std::vector<double*> ring(n_seg), weight_ring(n_seg);
    for (size_t k = 0; k < n_seg; ++k) {
        due[k] = terms[k].due();
        ring[k] = rings + k * kPitch;
        weight_ring[k] = w ? weight_rings + k * kPitch : nullptr;
    }
    double* const* __restrict rk = ring.data();
    double* const* __restrict wk = weight_ring.data();
    for (size_t b0 = 0; b0 < n; b0 += kCheckEvery) {
        const size_t b1 = std::min(n, b0 + kCheckEvery);
        if (plain) {
            auto place = [&](size_t r, size_t at) {
                const size_t k = (size_t) seg[r];
                order[at] = (I) r;
                const double t = row_term(M, y[r], p[r]);
                finite &= t <= std::numeric_limits<double>::max();
                rk[k][at & (kRing - 1)] = t;
            };
            place_in_order(seg, b0, b1, next, place);
        } else {
            auto place = [&](size_t r, size_t at) {
                const size_t k = (size_t) seg[r];
                order[at] = (I) r;
                const double t = row_term(M, y[r], p[r]);
                any |= row_flags(M, y[r], p[r], w, r);
                if (w) {
                    rk[k][at & (kRing - 1)] = t * w[r];
                    wk[k][at & (kRing - 1)] = w[r];
                } else {
                    rk[k][at & (kRing - 1)] = t;
                }
            };
            place_in_order(seg, b0, b1, next, place);
        }
        for (size_t k = 0; k < n_seg; ++k) {
            if (next[k] < due[k]) continue;
            terms[k].flush(ring[k], next[k]);
            if (w) weights[k].flush(weight_ring[k], next[k]);
            due[k] = terms[k].due();
        }
    }
    if (plain) return finite ? 0 : kNonFinite;
    return any;
}

template <typename S, typename I>
uint8_t stream_all(Metric metric, const S* seg, size_t n, size_t n_seg, int64_t* next, I* order,
                   const double* y, const double* p, const double* w, double* rings, double* weight_rings,
                   StreamSum* terms, StreamSum* weights) {
#define VELKOR_STREAM(M) stream_terms<M>(seg, n, n_seg, next, order, y, p, w, rings, weight_rings, terms, weights)
    switch (metric) {
        case Metric::MSE: return VELKOR_STREAM(Metric::MSE);
        case Metric::MAE: return VELKOR_STREAM(Metric::MAE);
        case Metric::ACC: return VELKOR_STREAM(Metric::ACC);
        case Metric::LogLoss: return VELKOR_STREAM(Metric::LogLoss);
        default: return VELKOR_STREAM(Metric::Brier);
    }
#undef VELKOR_STREAM
}

// The metric of every segment from the sums of its terms (and of its weights
// when w is given); with `any` (some row has a flag), a segment's flags are
// found again from its rows.
void finish_from_sums(Metric metric, const Groups& g, size_t n_seg, const double* y, const double* p,
                      const double* w, bool any, const StreamSum* terms, const StreamSum* weights, double* out,
                      uint8_t* status) {
    const bool weighted = w != nullptr;
    for (size_t k = 0; k < n_seg; ++k) {
        const size_t m = (size_t) (g.offsets[k + 1] - g.offsets[k]);
        if (m == 0) {
            out[k] = kNaN;
            status[k] = kScored;
            continue;
        }
        uint8_t f = 0;
        bool weight_not_finite = false;
        if (any)
            for (int64_t j = g.offsets[k]; j < g.offsets[k + 1]; ++j) {
                const size_t r = (size_t) g.row((size_t) j);
                f |= row_flags(metric, y[r], p[r], w, r);
                weight_not_finite |= weighted && !std::isfinite(w[r]);
            }
        finish_sums(metric, f, m, weighted, terms[k].total(), weighted ? weights[k].total() : 0.0, weight_not_finite,
                    &out[k], &status[k]);
    }
}

// group_and_score of an additive metric with `stream_sums`: the segments'
// sums are taken as the rows are placed, so that no term is stored.
template <typename S>
void group_and_stream(Metric metric, const S* seg, size_t n, size_t n_seg, const double* y, const double* p,
                      const double* w, double* out, uint8_t* status, Groups& g) {
    const bool weighted = w != nullptr;
    std::vector<StreamSum> terms = segment_sums(g.offsets, n_seg),
                           weights = weighted ? segment_sums(g.offsets, n_seg) : std::vector<StreamSum>();
    std::vector<double> rings(n_seg * kPitch), weight_rings(weighted ? n_seg * kPitch : 0);
    std::vector<int64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    uint8_t any;
    if (narrow_positions(n)) {
        g.order32 = Buffer<int32_t>(n);
        any = stream_all(metric, seg, n, n_seg, next.data(), g.order32.data(), y, p, w, rings.data(),
                         weight_rings.data(), terms.data(), weights.data());
    } else {
        g.order64 = Buffer<int64_t>(n);
        any = stream_all(metric, seg, n, n_seg, next.data(), g.order64.data(), y, p, w, rings.data(),
                         weight_rings.data(), terms.data(), weights.data());
    }
    finish_from_sums(metric, g, n_seg, y, p, w, any != 0, terms.data(), weights.data(), out, status);
}

// group_and_score of an unweighted additive metric whose row terms were taken
// already, on the calling thread: the rows move into segment order with their
// terms, and each segment's leaves are summed as soon as they are complete,
// while their values are still at hand.
template <typename S, typename I>
void place_known_sums(const S* seg, size_t n, size_t n_seg, const double* t, I* order, double* a,
                      int64_t* next, StreamSum* sums) {
    constexpr size_t kChunk = 1024;  // rows placed between looks at the segments' leaves
    std::vector<int64_t> due(n_seg);
    for (size_t k = 0; k < n_seg; ++k) due[k] = sums[k].due();
    for (size_t b0 = 0; b0 < n; b0 += kChunk) {
        const size_t b1 = std::min(n, b0 + kChunk);
        place_in_order(seg, b0, b1, next, [&](size_t i, size_t at) {
            order[at] = (I) i;
            a[at] = t[i];
        });
        for (size_t k = 0; k < n_seg; ++k) {
            if (next[k] < due[k]) continue;
            sums[k].flush_placed(a, next[k]);
            due[k] = sums[k].due();
        }
    }
}

template <typename S>
void place_known_and_sum(Metric metric, const S* seg, size_t n, size_t n_seg, const RowTerms& known,
                         const double* y, const double* p, double* out, uint8_t* status, Groups& g) {
    std::vector<StreamSum> sums = segment_sums(g.offsets, n_seg);
    Buffer<double> a(n);
    std::vector<int64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    if (narrow_positions(n)) {
        g.order32 = Buffer<int32_t>(n);
        place_known_sums(seg, n, n_seg, known.terms.data(), g.order32.data(), a.data(), next.data(), sums.data());
    } else {
        g.order64 = Buffer<int64_t>(n);
        place_known_sums(seg, n, n_seg, known.terms.data(), g.order64.data(), a.data(), next.data(), sums.data());
    }
    finish_from_sums(metric, g, n_seg, y, p, nullptr, known.any_flag, sums.data(), nullptr, out, status);
}

template <typename S>
Groups group_and_score_as(Metric metric, const S* seg, size_t n, size_t n_seg, const double* y, const double* p,
                          const double* w, double* out, uint8_t* status, const int64_t* counts,
                          const BlockCounts* per_block, bool stream_sums, const RowTerms* terms) {
    Groups g;
    g.offsets = offsets_of(seg, n, n_seg, counts);
    if (stream_sums && additive_metric(metric) && n_seg <= kMaxStreamedSegments) {
        group_and_stream(metric, seg, n, n_seg, y, p, w, out, status, g);
        return g;
    }
    const RowTerms* known = terms && additive_metric(metric) && terms->terms.size() == n ? terms : nullptr;
    const bool weighted = w != nullptr;
    if (known && !weighted && n_seg <= kMaxStreamedSegments && planned_workers(Blocks(n, kRowGrain).count()) <= 1) {
        place_known_and_sum(metric, seg, n, n_seg, *known, y, p, out, status, g);
        return g;
    }
    // The rows' values move into segment order together with their positions,
    // block by block on the call's workers.
    Collected c = make_collected(metric, n, n_seg, weighted);
    const Blocks blocks(n, kRowGrain);
    std::vector<int64_t> next = block_starts(seg, blocks, n_seg, g.offsets, per_block);
    if (narrow_positions(n)) {
        g.order32 = Buffer<int32_t>(n);
        place_and_collect(metric, seg, blocks, n_seg, next, g.order32.data(), y, p, w, c, known);
    } else {
        g.order64 = Buffer<int64_t>(n);
        place_and_collect(metric, seg, blocks, n_seg, next, g.order64.data(), y, p, w, c, known);
    }
    // A row whose term is not finite, or whose weight is not usable: the
    // segments holding such rows are found again from their rows.
    if (additive_metric(metric) && c.any_flag)
        for (size_t k = 0; k < n_seg; ++k)
            for (int64_t j = g.offsets[k]; j < g.offsets[k + 1]; ++j) {
                size_t r = (size_t) g.row((size_t) j);
                c.flags[k] |= row_flags(metric, y[r], p[r], w, r);
            }
    // Every segment is summed over its own rows, in row order: the same value
    // whichever worker takes it.
    parallel_for(n_seg, [&](size_t k) {
        Scratch scratch;
        finish(metric, c, k, (size_t) g.offsets[k], (size_t) (g.offsets[k + 1] - g.offsets[k]), weighted, scratch,
               &out[k], &status[k]);
    }, n >= kRowGrain ? 0 : 1);
    return g;
}

}  // namespace

Groups group_and_score(Metric metric, const int32_t* seg, size_t n, size_t n_seg, const double* y, const double* p,
                       const double* w, double* out, uint8_t* status, const int64_t* counts,
                       const BlockCounts* per_block, bool stream_sums, const RowTerms* terms) {
    return group_and_score_as(metric, seg, n, n_seg, y, p, w, out, status, counts, per_block, stream_sums, terms);
}

Groups group_and_score(Metric metric, const uint8_t* seg, size_t n, size_t n_seg, const double* y, const double* p,
                       const double* w, double* out, uint8_t* status, const int64_t* counts,
                       const BlockCounts* per_block, bool stream_sums, const RowTerms* terms) {
    if (n_seg > 256) throw std::invalid_argument("segment numbers of one byte make at most 256 segments");
    return group_and_score_as(metric, seg, n, n_seg, y, p, w, out, status, counts, per_block, stream_sums, terms);
}

}  // namespace velkor::core::segments
