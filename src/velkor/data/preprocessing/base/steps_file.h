// Reading a pipeline file (steps_file.cpp): what the pipeline's `load` asks
// of it.
#pragma once

#include <velkor/kit.h>

namespace velkor::steps_file {

// The fitted steps of the pipeline file at `path`: a list of (step class,
// state dict) pairs, each class one of the package's step classes or a step
// class of the user's own that this session has defined.  A file that is not
// such a file raises pickle.UnpicklingError saying why, before anything of it
// reaches the pipeline.
nanobind::list read(nanobind::handle path);

}  // namespace velkor::steps_file
