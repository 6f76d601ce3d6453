# The two unity sources of velkor.utils.store, each compiling its files in
# this order (halves of about equal compile time, built side by side): the
# module's table of functions with the small parts, and the schema's opening
# with the parts about failed writes and experiments.
velkor_unity_source(../store.cpp paths.cpp complete.cpp names.cpp locks.cpp read_only.cpp replace.cpp)
velkor_unity_source(schema.cpp disk_space.cpp experiments.cpp discard.cpp)
