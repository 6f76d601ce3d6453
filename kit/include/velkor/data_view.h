// The arrays of a data part that a method only reads.  A dataset of the
// package keeps them as cached read-only arrays (`_get_data_view`,
// `_get_X_y_view`: no copy per call); any other object answering the dataset
// interface is read through its public get_data / get_X_y_data.
#pragma once

#include <velkor/kit.h>

namespace velkor::kit {

// get_data(dataset=part, active_sample=True, active_feature=False), read-only.
inline object data_view(handle dataset, handle part) {
    if (nb::hasattr(dataset, "_get_data_view")) return dataset.attr("_get_data_view")(nb::arg("dataset") = part);
    return dataset.attr("get_data")(nb::arg("dataset") = part, nb::arg("active_sample") = true,
                                    nb::arg("active_feature") = false);
}

// get_X_y_data(dataset=part): (X, y, sample_weight), read-only.
inline object X_y_view(handle dataset, handle part) {
    if (nb::hasattr(dataset, "_get_X_y_view")) return dataset.attr("_get_X_y_view")(nb::arg("dataset") = part);
    return dataset.attr("get_X_y_data")(nb::arg("dataset") = part);
}

}  // namespace velkor::kit
