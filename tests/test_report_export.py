"""The HTML report: the page text of create_html_reprt and the export of a suite's registered results."""
import json

import numpy as np
import pandas as pd
import pytest

import plotvane_gallery as gallery
import velkor.dashboard.utils.report as report
from report_page import page_entries, strict
from velkor import DataSet
from velkor.dashboard.utils.report import create_html_reprt
from velkor.models.wrappers.api import velkor_arbitrary_classifier
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.diagnose.mitigate_unfair_thresholds import MitigateUnFairThresholds
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

CDN = "https://cdn.jsdelivr.net/npm/echarts@5.5.1/dist/echarts.min.js"
DIGEST = "sha384-Mx5lkUEQPM1pOJCwFtUICyX45KNojXbkWdYhkKUKsbv391mavbfoAmONbzkgYPzR"


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("report_store")))
        yield


@pytest.fixture(autouse=True)
def default_settings(monkeypatch):
    for name in ("VELKOR_ECHARTS_URL", "VELKOR_ECHARTS_INTEGRITY"):
        monkeypatch.delenv(name, raising=False)


def result(key="k", table=None, options=None, data="credit", model="XGB", inputs=None):
    return ValidationResult(key=key, data=data, model=model, inputs=inputs or {}, value=None, table=table, options=options)


def export(vz, tmp_path, name="report.html"):
    path = tmp_path / name
    assert vz.export_report(str(path)) is None
    return path.read_text(encoding="utf-8")


# ---------------------------------------------------------------- the page


ENTRY = {"name": "n", "data": '"d"', "model": '"m"', "inputs": "{}", "tables": "[]", "plots": "[]"}


def test_page_layout_and_settings(monkeypatch):
    page = create_html_reprt("suite", [])
    assert page.startswith("<!DOCTYPE html>\n<html>")
    assert '<meta charset="utf-8">' in page and "<title>VelKor Report</title>" in page
    assert '<script src="%s" integrity="%s" crossorigin="anonymous"></script>' % (CDN, DIGEST) in page
    assert "<h2>Report: suite</h2>\n<hr>\n<section id=\"tests\">" in page
    assert "\nvar results = [];\nfor (" in page
    for rule in ["body { padding: 20px; }", ".plot-section { display: flex; flex-wrap: wrap; }",
                 "td, th { border: 1px solid #dddddd; text-align: left; padding: 8px; }"]:
        assert rule in page
    assert "innerHTML" not in page  # every value goes in as text

    # Settings are read at each call: module attributes, overridden by the environment.
    monkeypatch.setattr(report, "ECHARTS_URL", "http://h/e.js?a=1&b=\"2\"")
    monkeypatch.setattr(report, "ECHARTS_INTEGRITY", "")
    # no digest, no cross-origin mode: a copy beside the report, opened from disk, still loads
    assert '<script src="http://h/e.js?a=1&amp;b=&quot;2&quot;"></script>' in create_html_reprt("s", [])
    monkeypatch.setenv("VELKOR_ECHARTS_URL", "/local/echarts.min.js")
    monkeypatch.setenv("VELKOR_ECHARTS_INTEGRITY", "sha384-abc")
    assert '<script src="/local/echarts.min.js" integrity="sha384-abc" crossorigin="anonymous">' in create_html_reprt("s", [])


@pytest.mark.parametrize("exp_name, heading", [
    ("a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"),
    (None, "None"),
    (42, "42"),
])
def test_heading_names_are_text(exp_name, heading):
    assert "<h2>Report: %s</h2>" % heading in create_html_reprt(exp_name, [])


def test_entries_are_embedded_as_texts_that_cannot_end_the_script():
    tricky = "it's \\ a \"test\"\n\t</script><script>alert(1)</script><!-- \u2028 é \x01"
    entries = [dict(ENTRY, name=tricky, inputs=json.dumps({"x": tricky})), dict(ENTRY, name="second", plots="[{}]")]
    page = create_html_reprt("s", entries)
    assert page.count("</script>") == 2 and "<!--" not in page and "\u2028" not in page
    assert page_entries(page) == entries
    literal = page[page.index("var results = "):]
    assert literal.startswith("var results = [{'name': 'it\\'s \\\\ a \"test\"\\n\\t\\x3c/script>")
    with pytest.raises(TypeError):
        create_html_reprt("s")


# ---------------------------------------------------------------- export


def chart(builder, **changes):
    options = builder().render()
    options.update(changes)
    return options


def test_export_order_members_and_duplicates(store, tmp_path):
    vz = WorkspaceVazuZovod(name="export-order")
    for name, key in [("a", "a-old"), ("b", "b"), ("c", "c"), ("a", "a-new")]:
        vz.register(name, result(key=key, inputs={"metric": "MSE", "bins": [1, 2], "name": key}))
    entries = page_entries(export(vz, tmp_path))
    assert [e["name"] for e in entries] == ["c", "b", "a"]
    assert all(list(e) == ["name", "data", "model", "inputs", "tables", "plots"] for e in entries)
    first_a = vz.load_registered_test("a")
    assert entries[2]["inputs"] == json.dumps(first_a["inputs"])
    assert entries[0]["data"] == '"credit"' and entries[0]["model"] == '"XGB"'
    assert entries[0]["inputs"] == '{"metric": "MSE", "bins": [1, 2], "name": "c"}'


def test_data_model_and_inputs_lines_write_their_text_as_itself(store, tmp_path):
    vz = WorkspaceVazuZovod(name="export-unicode")
    inputs = {"feature": "Cr\u00e9dit score (\u20ac pts)", "segments": ["\u6771\u4eac", "M\u00fcnchen \U0001f3e0"],
              "bins": 10, "label": "</script> & \"quoted\"", "odd": "bad \ud800 name"}
    vz.register("unicode", result(data="Pr\u00eats 2024", model=["Mod\u00e8le A", "B"], inputs=inputs))
    page = export(vz, tmp_path)
    (entry,) = page_entries(page)
    assert entry["data"] == '"Pr\u00eats 2024"' and entry["model"] == '["Mod\u00e8le A", "B"]'
    # still JSON, each text as itself; a lone surrogate (UTF-8 cannot hold it) stays escaped
    assert entry["inputs"] == ('{"feature": "Cr\u00e9dit score (\u20ac pts)", "segments": ["\u6771\u4eac", '
                               '"M\u00fcnchen \U0001f3e0"], "bins": 10, "label": "</script> & \\"quoted\\"", '
                               '"odd": "bad \\ud800 name"}')
    assert json.loads(entry["inputs"]) == inputs
    assert "Cr\u00e9dit score (\u20ac pts)" in page and page.count("</script>") == 2


def sweep_result():
    """A threshold sweep on 200 scored rows: its cut-offs, k/21, are the row labels of its tables."""
    frame = pd.DataFrame({"p": np.repeat([0.6, 0.4, 0.45, 0.3], 50), "g": np.repeat([0, 0, 1, 1], 50),
                          "y": np.repeat([1, 0, 0, 1], 50)})
    ds = DataSet(name="cutoffs")
    ds.load_dataframe(frame)
    model = velkor_arbitrary_classifier(lambda X: np.column_stack([1 - X[:, 0], X[:, 0]]), name="scores")
    groups = {"G": {"feature": "g", "protected": 1, "reference": 0}}
    return MitigateUnFairThresholds(ds, model).run(groups, dataset="main")


def test_every_number_of_the_exported_tables_is_rounded(store, tmp_path):
    vz = WorkspaceVazuZovod(name="export-rounding")
    vz.register("cut-offs", sweep_result())
    mixed = pd.DataFrame({"value": [1 / 3, "n/a", np.float32(2 / 3), 7, True, None],
                          0.1234567891: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]},
                         index=["0.14285714285714285", "1.50", "7", "nan", "1.2345678e-3", "r 0.1234567"])
    vz.register("mixed", result(table=mixed))
    entries = {e["name"]: strict(e["tables"]) for e in page_entries(export(vz, tmp_path))}

    fairness, performance = entries["cut-offs"]
    cutoffs = [repr(round(k / 21, 6)) for k in range(1, 21)]
    assert fairness["index"] == performance["index"] == cutoffs
    assert fairness["index"][0] == "0.047619"
    assert fairness["columns"] == ["G"] and performance["columns"] == ["ACC"]
    for table in (fairness, performance):
        assert all(v is None or round(v, 6) == v for row in table["data"] for v in row)

    (table,) = entries["mixed"]
    # labels that are the texts of fractions are rounded; whole numbers, names and "nan" stay
    assert table["index"] == ["0.142857", "1.50", "7", "nan", "0.001235", "r 0.1234567"]
    assert table["columns"] == ["value", "0.123457"]
    assert [row[0] for row in table["data"]] == [0.333333, "n/a", 0.666667, 7, True, None]


def test_tables_and_charts_are_strict_json(store, tmp_path):
    vz = WorkspaceVazuZovod(name="export-json")
    table = pd.DataFrame({"score": [0.12345678, np.nan, np.inf, -np.inf],
                          "label": ["nan", "banana", "</script><!--", "a&b>c"]}, index=["r0", "r1", "r2", "r3"])
    plot = chart(gallery.pfi)
    plot["xAxis"][0]["nameGap"] = "auto"
    plot["series"][0]["data"][0]["value"] = float("nan")
    plot["series"][0]["data"][1]["value"] = float("inf")
    plot["title"]["text"] = "finance nan </script>"
    vz.register("mixed", result(table=table, options=plot))
    page = export(vz, tmp_path)
    (entry,) = page_entries(page)
    assert page.count("</script>") == 2 and "<!--" not in page

    (tab,) = strict(entry["tables"])
    assert tab == {"index": ["r0", "r1", "r2", "r3"], "columns": ["score", "label"],
                   "data": [[0.123457, "nan"], [None, "banana"], [None, "</script><!--"], [None, "a&b>c"]]}
    assert "\\u003c/script\\u003e\\u003c!--" in entry["tables"] and "\\u0026" in entry["tables"]
    (drawn,) = strict(entry["plots"])
    assert drawn["xAxis"][0]["nameGap"] == 40
    assert [d["value"] for d in drawn["series"][0]["data"][:2]] == [None, None]
    assert drawn["title"]["text"] == "finance nan </script>"


@pytest.mark.parametrize("options, expected", [
    (None, []),
    ({}, []),
    ("one", ["pfi"]),
    ({"x": "pfi", "y": "ale"}, ["pfi", "ale"]),
    ({"x": {"p": "pfi", "q": "ale"}, "y": "rcit", "z": None}, ["pfi", "ale", "rcit"]),
])
def test_charts_of_every_options_shape(store, tmp_path, options, expected):
    built = {"pfi": chart(gallery.pfi, chart_id="pfi"), "ale": chart(gallery.ale_line, chart_id="ale"),
             "rcit": chart(gallery.rcit, chart_id="rcit")}

    def resolve(o):
        if o == "one":
            return built["pfi"]
        if isinstance(o, dict):
            return {k: resolve(v) for k, v in o.items()}
        return built.get(o, o)

    vz = WorkspaceVazuZovod(name="export-charts-%d" % len(expected))
    vz.register("r", result(options=resolve(options)))
    (entry,) = page_entries(export(vz, tmp_path))
    assert [c["chart_id"] for c in strict(entry["plots"])] == expected


def test_table_shapes(store, tmp_path):
    vz = WorkspaceVazuZovod(name="export-tables")
    two = {"train": pd.DataFrame({"x": [1]}), "test": pd.DataFrame({"y": [2.0]}, index=[5])}
    multi = pd.DataFrame([[1.0]], columns=pd.MultiIndex.from_tuples([("MSE", "train")]))
    vz.register("two", result(table=two))
    vz.register("multi", result(table=multi))
    vz.register("empty", result(table=pd.DataFrame(index=[0])))
    vz.register("none", result())
    entries = {e["name"]: strict(e["tables"]) for e in page_entries(export(vz, tmp_path))}
    assert entries["two"] == [{"index": ["0"], "columns": ["x"], "data": [[1]]},
                              {"index": ["5"], "columns": ["y"], "data": [[2.0]]}]
    assert entries["multi"] == [{"index": ["0"], "columns": [["MSE", "train"]], "data": [[1.0]]}]
    assert entries["empty"] == [] and entries["none"] == []


def test_export_of_an_empty_suite_and_its_paths(store, tmp_path, monkeypatch, capsys):
    vz = WorkspaceVazuZovod(name="export-empty")
    page = export(vz, tmp_path / "new" / "deeper", "out.html")
    assert page_entries(page) == [] and "<h2>Report: export-empty</h2>" in page
    assert capsys.readouterr().out == f"Report written to {tmp_path / 'new' / 'deeper' / 'out.html'}\n"
    monkeypatch.chdir(tmp_path)
    vz.export_report()
    assert capsys.readouterr().out == f"Report written to {tmp_path / 'report.html'}\n"  # the full path
    assert (tmp_path / "report.html").read_text(encoding="utf-8") == page
    (tmp_path / "report.html").write_text("old")
    vz.export_report()
    assert (tmp_path / "report.html").read_text(encoding="utf-8") == page

