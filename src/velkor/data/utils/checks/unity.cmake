# The two unity sources of velkor.data.utils.checks, each compiling its files
# in this order (halves of about equal compile time, built side by side): the
# module with the column readers and the date test; the checks on them.
velkor_unity_source(../checks.cpp cells.cpp dates.cpp)
velkor_unity_source(numbers.cpp types.cpp missing.cpp duplicates.cpp summaries.cpp)
