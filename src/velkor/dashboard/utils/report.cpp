// The stand-alone HTML report of a test suite's registered results: one page
// with a block per result (name, data set, model, inputs, tables and charts),
// the charts drawn in the reader's browser by ECharts 5.5.1 after the chart
// package's drawing script (inlined) has prepared them as the notebook does:
// tooltips at the charts' precision, headed by the names of named points.
// Long or wide tables scroll inside their block.
//
// Settings, read at every call:
//   ECharts address  -- environment variable VELKOR_ECHARTS_URL, else the
//                       module attribute ECHARTS_URL;
//   integrity digest -- environment variable VELKOR_ECHARTS_INTEGRITY, else the
//                       module attribute ECHARTS_INTEGRITY (an empty text
//                       leaves the integrity check and the cross-origin mode
//                       out, for a copy of the library beside the report or
//                       one whose digest is not known).
#include <velkor/kit.h>

#include <cctype>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kDefaultUrl = "https://cdn.jsdelivr.net/npm/echarts@5.5.1/dist/echarts.min.js";
// sha384 of that file (ECharts 5.5.1, dist/echarts.min.js).
const char* const kDefaultIntegrity = "sha384-Mx5lkUEQPM1pOJCwFtUICyX45KNojXbkWdYhkKUKsbv391mavbfoAmONbzkgYPzR";

const char* const kMembers[] = {"name", "data", "model", "inputs", "tables", "plots"};

std::string html_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += ch;
        }
    }
    return out;
}

// A JavaScript string literal in single quotes whose text can neither end the
// literal nor the script element: backslash, quote and control characters
// are escaped, every "<" is written as \x3c, and the two characters that
// older engines take for line ends as \u2028 and \u2029.
std::string js_string(const std::string& s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "'";
    out.reserve(s.size() + 2);
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char ch = (unsigned char) s[i];
        switch (ch) {
            case '\\': out += "\\\\"; continue;
            case '\'': out += "\\'"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '<': out += "\\x3c"; continue;
            default: break;
        }
        if (ch < 0x20 || ch == 0x7f) {
            out += "\\x";
            out += hex[ch >> 4];
            out += hex[ch & 15];
        } else if (ch == 0xE2 && i + 2 < s.size() && (unsigned char) s[i + 1] == 0x80 &&
                   ((unsigned char) s[i + 2] == 0xA8 || (unsigned char) s[i + 2] == 0xA9)) {
            out += (unsigned char) s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += (char) ch;
        }
    }
    return out + "'";
}

// An environment variable when it is set, else the module attribute.
std::string setting(handle module, const char* env_name, const char* attr, const char* fallback) {
    object environ = kit::import_attr("os", "environ");
    if (nb::cast<bool>(environ.attr("__contains__")(env_name))) return kit::str_of(environ[env_name]);
    object value = nb::getattr(module, attr, nb::none());
    return value.is_none() ? std::string(fallback) : kit::str_of(value);
}

const char* const kStyle = R"css(<style>
body { padding: 20px; }
.container { display: flex; }
.item-left { flex: 1 1 10%; font-size: 13px; font-family: arial, sans-serif; }
.item-right { flex: 1 1 90%; font-size: 13px; font-family: arial, sans-serif; }
table { font-size: 13px; font-family: arial, sans-serif; border-collapse: collapse; width: 100%; margin-bottom: 20px; }
td, th { border: 1px solid #dddddd; text-align: left; padding: 8px; }
tr:hover { background-color: #dddddd; }
.plot-section { display: flex; flex-wrap: wrap; }
.table-block { max-height: 420px; overflow: auto; margin-bottom: 20px; }
.table-block table { margin-bottom: 0; }
.table-block th { position: sticky; top: 0; background-color: #ffffff; }
</style>
)css";

// Everything from the closing of the heading to "var results = ".  Every value
// goes into the page as text (textContent), never as markup.
const char* const kMiddle = R"js(</h2>
<hr>
<section id="tests">
<script type="text/javascript">
)js";

// After the chart package's drawing script, the page's own functions.
const char* const kFunctions = R"js(
function asText(value) {
    return value === null || value === undefined ? '' : String(value);
}

function setup(idx, data) {
    var block = document.createElement('div');
    block.className = 'result';
    var heading = document.createElement('h3');
    heading.textContent = asText(data.name);
    block.appendChild(heading);
    [['Data:', data.data], ['Model:', data.model], ['Inputs:', data.inputs]].forEach(function (pair) {
        var row = document.createElement('div');
        row.className = 'container';
        var label = document.createElement('div');
        label.className = 'item-left';
        label.textContent = pair[0];
        var value = document.createElement('div');
        value.className = 'item-right';
        value.textContent = asText(pair[1]);
        row.appendChild(label);
        row.appendChild(value);
        block.appendChild(row);
    });
    block.appendChild(document.createElement('br'));
    var tables = document.createElement('section');
    tables.id = 'tables-' + idx;
    block.appendChild(tables);
    block.appendChild(document.createElement('br'));
    var plots = document.createElement('section');
    plots.id = 'plots-' + idx;
    plots.className = 'plot-section';
    block.appendChild(plots);
    document.getElementById('tests').appendChild(block);
}

function createChart(id, option) {
    var element = document.getElementById(id);
    if (typeof echarts === 'undefined') {
        // The library did not load (offline, or a copy that fails its
        // integrity check): say so in place of the chart, keep the tables.
        element.textContent = 'This chart needs the ECharts library, which could not be loaded.';
        return;
    }
    var chart = echarts.init(element);
    // The chart package's own entries (tooltip precision, point names) are
    // read by its drawing script, as in the notebook.
    chart.setOption(window.plotvane && window.plotvane.prepare ? window.plotvane.prepare(option) : option);
}

// Height of a chart's block: 500 pixels, or more for a chart that asks for
// more room to show all its labels (a chart of its own default size, or one
// that gives each of its category rows a line: "min_height").
function chartHeight(option) {
    var own = option && option.auto_size !== false && option.figsize ? Number(option.figsize.height) : 0;
    var least = option ? Number(option.min_height) : 0;
    return Math.max(500, isFinite(own) ? own : 0, isFinite(least) ? least : 0);
}

function createTable(data, ele) {
    var table = document.createElement('table');
    var head = table.insertRow(-1);
    var corner = document.createElement('th');
    corner.textContent = '';
    head.appendChild(corner);
    for (var c = 0; c < data.columns.length; c++) {
        var th = document.createElement('th');
        th.textContent = asText(data.columns[c]);
        head.appendChild(th);
    }
    for (var i = 0; i < data.data.length; i++) {
        var tr = table.insertRow(-1);
        for (var j = 0; j < data.data[i].length; j++) {
            if (j === 0) {
                var label = tr.insertCell(-1);
                label.textContent = asText(data.index[i]);
            }
            var td = tr.insertCell(-1);
            td.textContent = asText(data.data[i][j]);
        }
    }
    // A wide or long table scrolls inside its block: its first rows show,
    // the rest (and further columns) a scroll away.
    var block = document.createElement('div');
    block.className = 'table-block';
    block.appendChild(table);
    document.getElementById(ele).appendChild(block);
}

var results = )js";

const char* const kTail = R"js(
for (var i = 0; i < results.length; i++) {
    setup(i, results[i]);
    var plots = JSON.parse(results[i].plots);
    if (plots.length > 0) {
        for (var j = 0; j < plots.length; j++) {
            var holder = document.createElement('div');
            holder.id = 'plot-' + i + '-' + j;
            holder.setAttribute('style', 'width: 600px; height:' + chartHeight(plots[j]) + 'px;');
            document.getElementById('plots-' + i).appendChild(holder);
            createChart(holder.id, plots[j]);
        }
    }
    var tables = JSON.parse(results[i].tables);
    for (var k = 0; k < tables.length; k++) {
        createTable(tables[k], 'tables-' + i);
    }
}
</script>
</section>
</body>
</html>
)js";

// The chart package's drawing script (it prepares options as the notebook
// draws them), inlined so that the page stays one file.  A text that could
// end or restart the script element is refused (the package's own file
// holds none).
std::string drawing_script() {
    object path = kit::import_attr("plotvane.render.utils", "static_path")("plotvane.js");
    object file = kit::builtin("open")(path, "r", nb::arg("encoding") = "utf-8");
    std::string text;
    try {
        text = nb::cast<std::string>(file.attr("read")());
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    std::string lower = text;
    for (char& ch : lower) ch = (char) std::tolower((unsigned char) ch);
    for (const char* bad : {"</script", "<script", "<!--"})
        if (lower.find(bad) != std::string::npos)
            kit::raise(PyExc_RuntimeError, "The chart drawing script cannot be inlined into the report page.");
    return text;
}

}  // namespace

VELKOR_MODULE(report, m) {
    m.doc() = "The stand-alone HTML report page of a test suite's registered results.";
    m.attr("ECHARTS_URL") = kDefaultUrl;
    m.attr("ECHARTS_INTEGRITY") = kDefaultIntegrity;
    handle module = m;

    kit::def(m, "create_html_reprt", {arg("exp_name"), arg("data")}, [module](Call& c) -> object {
        std::string url = setting(module, "VELKOR_ECHARTS_URL", "ECHARTS_URL", kDefaultUrl);
        std::string integrity = setting(module, "VELKOR_ECHARTS_INTEGRITY", "ECHARTS_INTEGRITY", kDefaultIntegrity);

        std::string literal = "[";
        bool first_entry = true;
        for (handle entry : c["data"]) {
            literal += first_entry ? "{" : ", {";
            first_entry = false;
            bool first_member = true;
            for (const char* member : kMembers) {
                object value = entry[member];
                std::string text = PyUnicode_Check(value.ptr()) ? nb::cast<std::string>(value) : kit::str_of(value);
                literal += (first_member ? "'" : ", '") + std::string(member) + "': " + js_string(text);
                first_member = false;
            }
            literal += "}";
        }
        literal += "]";

        std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>VelKor Report</title>\n";
        // The integrity check needs a CORS fetch: both attributes go together,
        // and neither is written without a digest, so that a copy opened from
        // disk or served without CORS headers still loads.
        page += "<script src=\"" + html_escape(url) + "\"";
        if (!integrity.empty())
            page += " integrity=\"" + html_escape(integrity) + "\" crossorigin=\"anonymous\"";
        page += "></script>\n";
        page += kStyle;
        page += "</head>\n<body>\n<h2>Report: ";
        page += html_escape(kit::str_of(c["exp_name"]));
        page += kMiddle;
        page += drawing_script();
        page += kFunctions;
        page += literal;
        page += ";";
        page += kTail;
        return nb::str(page.c_str(), page.size());
    },
             "Build the stand-alone HTML report page of a test suite's registered results.\n\n"
             "Parameters\n----------\n"
             "exp_name : str\n    The suite's name, shown in the heading \"Report: <name>\".\n"
             "data : list of dict\n    One entry per result, in display order, with the texts \"name\", \"data\",\n"
             "    \"model\", \"inputs\" (shown as text), \"tables\" (JSON array of tables in the column-split\n"
             "    layout) and \"plots\" (JSON array of ECharts options).\n\n"
             "Returns\n-------\n"
             "str\n    The page; nothing is written.  The ECharts address and its integrity digest come from\n"
             "    the environment variables VELKOR_ECHARTS_URL and VELKOR_ECHARTS_INTEGRITY when they are set,\n"
             "    else from the module attributes ECHARTS_URL and ECHARTS_INTEGRITY.  With an empty digest\n"
             "    the script element carries neither `integrity` nor `crossorigin`, so that a copy of\n"
             "    ECharts beside the report loads from the disk (see the README, \"Viewing a report offline\").\n");
}
