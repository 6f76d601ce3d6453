# The two unity sources of plotvane.charts, each compiling its files in this
# order (halves of about equal compile time, built side by side).
velkor_unity_source(../charts.cpp bars.cpp chart.cpp columns.cpp distributions.cpp heatmap.cpp)
velkor_unity_source(layouts.cpp lines.cpp plain.cpp render.cpp scatter.cpp)
