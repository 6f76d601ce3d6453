// Temporary stand-in for the dataset module, so that the modules importing it
// load in this branch.  The real module replaces this file.
#include <velkor/kit.h>

namespace kit = velkor::kit;

VELKOR_MODULE(workspace_dataset, m) {
    kit::ClassBuilder b(m, "WorkspaceDataset", {}, "Placeholder of the dataset class.");
    b.finish();
}
