# The module's file and the pipeline-file reader compile side by side.
velkor_unity_source(../base.cpp)
velkor_unity_source(steps_file.cpp)
