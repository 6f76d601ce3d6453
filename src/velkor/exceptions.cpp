// The package's own exception classes.  Each is raised with one message text.
#include <velkor/kit.h>

namespace kit = velkor::kit;

// Adds six exception classes to the Python module, each made by the same helper from a name and an
// explanatory sentence. Python callers import and catch them by these names, so renaming one
// breaks their except clauses.
VELKOR_MODULE(exceptions, m) {
    kit::exception_class(m, "EmptyDataset", "Raised when a test needs a dataset and none is set.");
    kit::exception_class(m, "EmptyModel", "Raised when a test needs a model and none is set.");
    kit::exception_class(m, "ComparisonNotEnable", "Raised when a comparison is asked of a suite without a model list.");
    kit::exception_class(m, "ModelNotSupported", "Raised when a model does not answer the package's model interface.");
    kit::exception_class(m, "InvalidArgument", "Raised when an argument has an invalid form or value.");
    kit::exception_class(m, "CorruptedBuiltInDataset", "Raised when a built-in example data set does not have its expected shape.");
}
