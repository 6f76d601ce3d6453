"""The tracking store loses nothing: several processes on one new store, half-migrated databases,
interrupted and failed registrations, register names no file can carry, odd home folders,
files that lead out of the store, read-only stores and stores on a full disk."""
import errno
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from mlflow.entities import ViewType

import velkor
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
from velkor.utils.mlflow import get_mlflow_config
from velkor.utils.results import ValidationResult
from velkor.utils.store import open_store
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

SRC = os.path.dirname(os.path.dirname(velkor.__file__))

# Shared by the child processes: the objects the parent builds too.
CHILD_PRELUDE = textwrap.dedent("""
    import os, signal, sys, time
    import numpy as np, pandas as pd
    from velkor.data.workspace_dataset import WorkspaceDataset
    from velkor.models.workspace_model_zoo import WorkspaceModelZoo
    from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
    from velkor.utils.results import ValidationResult
    from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

    def frame(seed):
        rng = np.random.RandomState(seed)
        return pd.DataFrame({"x1": rng.normal(size=60), "x2": rng.uniform(size=60), "y": rng.normal(size=60)})

    def dataset(name, seed=0):
        ds = WorkspaceDataset(name=name)
        ds.load_dataframe(frame(seed))
        ds.set_random_split()
        return ds

    def zoo_of(ds):
        zoo = WorkspaceModelZoo(ds, experiment_name="zoo")
        zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=2))
        zoo.train_all(silent=True)
        return zoo

    def result(key):
        return ValidationResult(key=key, data="d", model="m", inputs={}, value=[1.5], table=None, options=None)

    def die(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGKILL)
""")

exec(CHILD_PRELUDE)  # the parent's own copies of frame, dataset, zoo_of and result


def children(home, scripts):
    """Runs one child process per script on the store `home`, all at once; returns their results."""
    env = dict(os.environ, MLFLOW_HOME=str(home), PYTHONPATH=SRC)
    procs = [subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(s)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for s in scripts]
    return [(p.wait(timeout=600), p.stdout.read(), p.stderr.read()) for p in procs]


def client():
    return MlflowClient(tracking_uri=get_mlflow_config()[1])


# ------------------------------------------------------------ several processes, one new store
FOUR_PROCESS_CHILD = """
    i = int({i})
    go = {go!r}
    open(go + ".ready%d" % i, "w").close()
    while not os.path.exists(go):  # every process imported: all open the new store at once
        time.sleep(0.005)
    ds = dataset("data%d" % i, seed=i)
    ds.register("data%d" % i)
    zoo_of(ds).register("tree", "model%d" % i)
    WorkspaceVazuZovod(name="suite").register("test%d" % i, result("k%d" % i))
    print("registered", i)
"""


def test_four_processes_register_into_one_new_store(tmp_path):
    home = tmp_path / "new store"
    go = str(tmp_path / "go")
    # The children start first and are released together once all have imported the package.
    env = dict(os.environ, MLFLOW_HOME=str(home), PYTHONPATH=SRC)
    procs = [subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(FOUR_PROCESS_CHILD.format(i=i, go=go))],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(4)]
    deadline = time.time() + 300
    while not all(os.path.exists(go + ".ready%d" % i) for i in range(4)) and time.time() < deadline:
        if any(p.poll() is not None for p in procs):
            break
        time.sleep(0.01)
    open(go, "w").close()
    outcomes = [(p.wait(timeout=600), p.stdout.read(), p.stderr.read()) for p in procs]
    for rc, out, err in outcomes:
        assert rc == 0, err[-2000:]

    os.environ["MLFLOW_HOME"] = str(home)
    try:
        names = ["data%d" % i for i in range(4)]
        ds = WorkspaceDataset(name="reader")
        assert sorted(ds.list_registered_data()["Name"]) == names
        for i, name in enumerate(names):
            ds.load_registered_data(name)
            pd.testing.assert_frame_equal(ds.to_df(raw_data=True), frame(i))
        zoo = WorkspaceModelZoo(ds, experiment_name="zoo")
        listed = zoo.list_registered_models()
        assert sorted(listed["Name"]) == ["model%d" % i for i in range(4)]
        assert all(zoo.load_registered_model("model%d" % i).name == "model%d-1" % i for i in range(4))
        suite = WorkspaceVazuZovod(name="suite")
        assert sorted(suite.list_registered_tests()["Name"]) == ["test%d" % i for i in range(4)]
        assert {suite.load_registered_test("test%d" % i)["key"] for i in range(4)} == {"k0", "k1", "k2", "k3"}
        tables = {r[0] for r in sqlite3.connect(str(home / "velkor.db")).execute("SELECT name FROM sqlite_master")}
        assert not [t for t in tables if t.startswith("_alembic_tmp_")]
    finally:
        os.environ["MLFLOW_HOME"] = str(home.parent)


# ------------------------------------------------------------ half-migrated databases
def half_migrated(db, leftover):
    """A database whose creation stopped part-way: tables of an early schema, the version
    stamped some migrations before the newest, and the migration tool's temporary copy of a
    table left behind (beside its table, or in place of it)."""
    import sqlalchemy
    from alembic import command
    from alembic.script import ScriptDirectory
    from mlflow.store.db.base_sql_model import Base  # noqa: F401  (loads the models)
    from mlflow.store.db.utils import _get_alembic_config
    from mlflow.store.db.db_types import SQLITE  # noqa: F401
    from mlflow.store.tracking.dbmodels.initial_models import Base as InitialBase

    engine = sqlalchemy.create_engine("sqlite:///" + str(db))
    InitialBase.metadata.create_all(engine)
    config = _get_alembic_config(str(engine.url))
    revisions = list(ScriptDirectory.from_config(config).walk_revisions())
    with engine.begin() as connection:
        config.attributes["connection"] = connection
        command.upgrade(config, revisions[5].revision)  # five migrations short of the newest
    engine.dispose()
    con = sqlite3.connect(str(db))
    con.execute("CREATE TABLE _alembic_tmp_experiments AS SELECT * FROM experiments")
    if leftover == "instead":
        con.execute("CREATE TABLE _alembic_tmp_tags AS SELECT * FROM tags")
        con.execute("DROP TABLE tags")
    con.commit()
    con.close()


@pytest.mark.parametrize("leftover", ["beside", "instead"])
def test_a_half_migrated_store_is_repaired(mlflow_home, leftover):
    mlflow_home.mkdir()
    half_migrated(mlflow_home / "velkor.db", leftover)
    suite = WorkspaceVazuZovod(name="after-repair")
    suite.register("acc", result("repaired"))
    assert suite.load_registered_test("acc")["key"] == "repaired"
    tables = {r[0] for r in sqlite3.connect(str(mlflow_home / "velkor.db")).execute("SELECT name FROM sqlite_master")}
    assert "tags" in tables and not [t for t in tables if t.startswith("_alembic_tmp_")]


def test_a_store_that_cannot_be_repaired_is_refused_and_left_alone(mlflow_home):
    mlflow_home.mkdir()
    db = mlflow_home / "velkor.db"
    half_migrated(db, "beside")
    con = sqlite3.connect(str(db))
    con.execute("UPDATE alembic_version SET version_num = 'not-a-revision'")
    con.commit()
    con.close()
    before = db.read_bytes()
    for _ in range(2):  # refused the same way every time, never a crash
        with pytest.raises(RuntimeError, match=r"half-migrated .* To recover, back the file up and run 'mlflow db "
                                               r"upgrade .*', or move the file aside to start a new, empty store"):
            WorkspaceVazuZovod(name="refused")
    assert db.read_bytes() == before
    assert sorted(os.listdir(mlflow_home)) == ["velkor.db", "velkor.db.lock"]
    db.rename(mlflow_home / "velkor.db.old")  # the recovery the message names
    WorkspaceVazuZovod(name="fresh").register("acc", result("fresh"))


def test_open_store_leaves_other_stores_to_the_tracking_library(tmp_path):
    open_store("file://" + str(tmp_path / "plain"))
    with pytest.raises(TypeError, match="Argument 'tracking_uri' has incorrect type"):
        open_store(None)
    assert not (tmp_path / "plain").exists()


# ------------------------------------------------------------ interrupted registrations
INTERRUPTED = {
    "test": """
        suite = WorkspaceVazuZovod(name="suite")
        suite.mlflow_client.log_artifact = die  # killed between the run and its file
        suite.register("acc", result("interrupted"))
    """,
    "dataset": """
        ds = dataset("data", seed=1)
        ds.mlflow_client.log_artifacts = die
        ds.register("data", override=True)
    """,
    "model": """
        zoo = zoo_of(dataset("data"))
        zoo.mlflow_client.log_artifact = die
        zoo.register("tree", "model")
    """,
}


def test_an_interrupted_registration_loses_nothing(mlflow_home, tmp_path):
    suite = WorkspaceVazuZovod(name="suite")
    suite.register("acc", result("complete"))
    ds = dataset("data")
    ds.register("data")
    zoo = zoo_of(ds)
    zoo.register("tree", "model")

    outcomes = children(mlflow_home, INTERRUPTED.values())
    assert [rc for rc, _, _ in outcomes] == [-9, -9, -9], [err[-1500:] for _, _, err in outcomes]
    c = client()
    assert len(c.search_runs([suite.experiment_id])) == 2  # the interrupted run is there ...

    assert suite.load_registered_test("acc")["key"] == "complete"  # ... and unseen
    assert suite.list_registered_tests()["Name"].tolist() == ["acc"]
    suite.export_report(str(tmp_path / "report.html"))
    back = WorkspaceDataset(name="back")
    assert back.list_registered_data()["Name"].tolist() == ["data"]
    back.load_registered_data("data")
    pd.testing.assert_frame_equal(back.to_df(raw_data=True), frame(0))
    ds.register("data", override=True)  # a leftover does not block or confuse the next registration
    assert back.list_registered_data()["Name"].tolist() == ["data"]
    assert zoo.list_registered_models(name="model")["Version"].tolist() == [1]
    assert zoo.load_registered_model("model").name == "model-1"


# ------------------------------------------------------------ failed registrations and names
def test_failed_model_registration_leaves_no_run(mlflow_home):
    zoo = zoo_of(dataset("data"))

    def broken_save(path):
        raise OSError("disk full")

    zoo.get_model("tree").save = broken_save
    with pytest.raises(OSError, match="disk full"):
        zoo.register("tree", "model")
    c = client()
    assert c.search_runs([zoo.experiment_id]) == []
    (deleted,) = c.search_runs([zoo.experiment_id], run_view_type=ViewType.DELETED_ONLY)
    assert not (mlflow_home / "mlruns" / zoo.experiment_id / deleted.info.run_id).exists()
    assert c.search_registered_models() == []


def test_failed_dataset_registration_leaves_no_run(mlflow_home):
    ds = dataset("data")
    ds.register("first")

    def broken_upload(*args, **kwargs):
        raise OSError("disk full")

    ds._mlflow_client.log_artifacts = broken_upload
    with pytest.raises(OSError, match="disk full"):
        ds.register("data")
    c = client()
    runs = c.search_runs([e.experiment_id for e in c.search_experiments()])
    assert [r.info.run_name for r in runs] == ["first"]
    assert ds.list_registered_data()["Name"].tolist() == ["first"]


def test_failed_model_version_removes_the_new_registered_model(mlflow_home):
    zoo = zoo_of(dataset("data"))
    zoo.mlflow_client.create_model_version = lambda *a, **k: (_ for _ in ()).throw(RuntimeError("store gone"))
    with pytest.raises(RuntimeError, match="store gone"):
        zoo.register("tree", "model")
    assert client().search_registered_models() == [] and client().search_runs([zoo.experiment_id]) == []


LONG = "n" * 251


@pytest.fixture(scope="module")
def named(tmp_path_factory):
    """A dataset, a zoo and a suite on one store for the name checks."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("names")))
        ds = dataset("data")
        yield ds, zoo_of(ds), WorkspaceVazuZovod(name="suite")


def stored():
    c = client()
    runs = c.search_runs([e.experiment_id for e in c.search_experiments()], run_view_type=ViewType.ALL)
    return len(runs), len(c.search_registered_models())


@pytest.mark.parametrize("register, message", [
    (lambda ds, zoo, suite: suite.register(LONG, result("k")), "Invalid register name 'n{60}...': it is 251 bytes"),
    (lambda ds, zoo, suite: suite.register("a/" * 84, result("k")), "it is 336 bytes long as a file name"),
    (lambda ds, zoo, suite: suite.register("bad\0name", result("k")), r"Invalid register name .*NUL character"),
    (lambda ds, zoo, suite: zoo.register("tree", LONG), "Invalid registered model name 'n{60}...': it is 251 bytes"),
    (lambda ds, zoo, suite: zoo.register("tree", "é" * 126), "it is 252 bytes long"),
    (lambda ds, zoo, suite: ds.register(LONG), "Invalid dataset name 'n{60}...': it is 251 bytes"),
])
def test_names_no_file_can_carry_are_refused_before_anything_is_written(named, register, message):
    before = stored()
    with pytest.raises(ValueError, match=message):
        register(*named)
    assert stored() == before


def test_the_longest_names_still_register(named):
    ds, zoo, suite = named
    name = "n" * 250
    suite.register(name, result("long"))
    assert suite.load_registered_test(name)["key"] == "long"
    zoo.register("tree", name)
    assert zoo.load_registered_model(name).name == name + "-1"
    ds.register(name)
    assert ds.list_registered_data(name)["Name"].tolist() == [name]


# ------------------------------------------------------------ odd home folders
@pytest.mark.parametrize("folder", ["a%41b", "what?", "hash#tag"])
def test_home_folders_with_url_characters_keep_the_store_together(tmp_path, monkeypatch, folder):
    home = tmp_path / folder
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    suite = WorkspaceVazuZovod(name="suite")
    suite.register("acc", result("here"))
    assert suite.load_registered_test("acc")["key"] == "here"
    assert sorted(os.listdir(tmp_path)) == [folder]  # nothing lands beside the home folder
    assert (home / "velkor.db").is_file() and (home / "mlruns" / suite.experiment_id).is_dir()


def test_ordinary_home_folders_give_the_same_addresses(tmp_path, monkeypatch):
    home = tmp_path / "a b+c,d=e@f~g"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    assert get_mlflow_config()[1] == "sqlite:///" + str(home) + "/velkor.db"


# ------------------------------------------------------------ files that lead out of the store
def test_dataset_loader_reads_nothing_outside_the_store(mlflow_home, tmp_path):
    ds = dataset("data")
    ds.register("data")
    (run,) = client().search_runs([e.experiment_id for e in client().search_experiments()])
    artifacts = mlflow_home / "mlruns" / run.info.experiment_id / run.info.run_id / "artifacts"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "raw_data.pkl").write_bytes(b"not read")
    (artifacts / "raw_data.pkl").unlink()
    os.symlink(outside / "raw_data.pkl", artifacts / "raw_data.pkl")
    with pytest.raises(ValueError, match="lies outside the tracking store's artifact folder"):
        WorkspaceDataset(name="back").load_registered_data("data")

    # The run's recorded address is not what decides where its files are read or removed.
    (artifacts / "raw_data.pkl").unlink()
    ds.register("data", override=True)
    (run,) = client().search_runs([e.experiment_id for e in client().search_experiments()])
    con = sqlite3.connect(str(mlflow_home / "velkor.db"))
    con.execute("UPDATE runs SET artifact_uri = ? WHERE run_uuid = ?", ("file://" + str(outside), run.info.run_id))
    con.commit()
    con.close()
    back = WorkspaceDataset(name="back")
    back.load_registered_data("data")
    pd.testing.assert_frame_equal(back.to_df(raw_data=True), frame(0))
    back.delete_registered_data("data")
    assert (outside / "raw_data.pkl").read_bytes() == b"not read"


def test_result_loader_reads_nothing_outside_the_store(mlflow_home, tmp_path):
    suite = WorkspaceVazuZovod(name="suite")
    suite.register("acc", result("inside"))
    run_dir = mlflow_home / "mlruns" / suite.experiment_id / suite.list_registered_tests()["Id"][0]
    outside = tmp_path / "outside.json"
    outside.write_text(json.dumps({"key": "outside", "table": None}))
    (run_dir / "artifacts" / "acc.json").unlink()
    os.symlink(outside, run_dir / "artifacts" / "acc.json")
    assert suite.load_registered_test("acc") is None
    assert suite.list_registered_tests().empty


# ------------------------------------------------------------ files written outside the store
# Each kind of file the package writes outside the tracking store, in two versions (the second much
# larger, so that writing it takes a while): `writer(kind, version)` gives the function that writes it.
WRITERS = textwrap.dedent("""
    def writer(kind, version):
        rng = np.random.RandomState(version)
        if kind == "pipeline":
            ds = WorkspaceDataset(name="files")
            columns = 120 if version else 2
            ds.load_dataframe(pd.DataFrame(rng.normal(size=(400, columns)), columns=["c%d" % j for j in range(columns)]))
            ds.scale_numerical(method="quantile", n_quantiles=400)
            return ds.get_preprocessor().save
        if kind == "model":
            model = VkDecTreeRegressor(name="m", max_depth=2).fit(rng.normal(size=(50, 2)), rng.normal(size=50))
            model.blob = np.full(2 * 10 ** 6 if version else 10, float(version))
            return model.save
        return WorkspaceVazuZovod(name="report-%d" % version).export_report
""")

exec(WRITERS)


def register_report_results():
    """The registered results of the two versions of the report (the second one large)."""
    WorkspaceVazuZovod(name="report-0").register("small", result("small"))
    big = ValidationResult(key="big", data="d", model="m", inputs={}, value=None, options=None,
                           table=pd.DataFrame({"x": np.arange(10 ** 5) / 7}))
    WorkspaceVazuZovod(name="report-1").register("big", big)


KILLED_WRITER = """
    exec({writers!r})
    path = {path!r}
    write = [writer({kind!r}, 0), writer({kind!r}, 1)]
    write[0](path + ".v0")
    write[1](path + ".v1")
    write[0](path)
    open(path + ".ready", "w").close()
    i = 0
    while True:  # killed at some moment of a write
        write[i % 2](path)
        i += 1
"""


@pytest.mark.parametrize("kind", ["pipeline", "model", "report"])
def test_a_write_killed_at_any_moment_leaves_the_old_or_the_new_file_whole(mlflow_home, tmp_path, kind):
    if kind == "report":
        register_report_results()
    env = dict(os.environ, PYTHONPATH=SRC)
    paths = [str(tmp_path / ("%s-%d.out" % (kind, i))) for i in range(8)]
    procs = [subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(KILLED_WRITER).format(
        writers=WRITERS, path=p, kind=kind)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for p in paths]
    try:
        deadline = time.time() + 300
        while not all(os.path.exists(p + ".ready") for p in paths):
            failed = [p for p in procs if p.poll() is not None]
            assert not failed and time.time() < deadline, failed and failed[0].stderr.read()[-2000:]
            time.sleep(0.02)
        rng = np.random.RandomState(0)
        for proc in procs:
            time.sleep(rng.uniform(0.01, 0.25))
            proc.kill()
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
    for p in paths:
        versions = [open(p + ".v0", "rb").read(), open(p + ".v1", "rb").read()]
        assert open(p, "rb").read() in versions


FAILED_REWRITE = """
    import errno, resource
    exec({writers!r})
    path = {path!r}
    write = [writer({kind!r}, 0), writer({kind!r}, 1)]
    write[0](path)
    write[0](path + ".old")
    os.rename(path + ".old", {reference!r})
    # A disk that takes little more than the old file: the new one cannot be written whole.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + 4096, resource.RLIM_INFINITY))
    try:
        write[1](path)
    except OSError as e:
        print("failed with", errno.errorcode[e.errno])
"""


@pytest.mark.parametrize("kind", ["pipeline", "model", "report"])
def test_a_rewrite_that_fails_for_want_of_space_leaves_the_old_file(mlflow_home, tmp_path, kind):
    if kind == "report":
        register_report_results()
    folder = tmp_path / "out"
    folder.mkdir()
    path, reference = str(folder / "file"), str(tmp_path / "old")
    (rc, out, err), = children(mlflow_home, [FAILED_REWRITE.format(writers=WRITERS, path=path, kind=kind,
                                                                   reference=reference)])
    assert rc == 0, err[-2000:]
    lines = out.strip().splitlines()
    written = [line for line in lines if line.startswith("Report written to ")]
    assert [line for line in lines if line not in written] == ["failed with EFBIG"]  # not an error of the clean-up
    assert len(written) == (2 if kind == "report" else 0)  # the two exports that went through, not the failed one
    assert open(path, "rb").read() == open(reference, "rb").read()
    assert os.listdir(folder) == ["file"]  # nothing left behind


def test_replaced_files_keep_their_permissions_and_links(tmp_path):
    target = tmp_path / "target.pkl"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    link = tmp_path / "link.pkl"
    os.symlink(target, link)
    model = VkDecTreeRegressor(name="m", max_depth=2).fit(np.zeros((4, 2)), np.arange(4.0))
    model.save(str(link))
    assert link.is_symlink() and os.stat(target).st_mode & 0o777 == 0o640
    assert pickle_load(target).name == "m"
    with pytest.raises(FileNotFoundError, match="no-such-folder"):
        model.save(str(tmp_path / "no-such-folder" / "m.pkl"))


def pickle_load(path):
    import pickle

    with open(path, "rb") as f:
        return pickle.load(f)


# ------------------------------------------------------------ one new name, several processes
SAME_NAME_CHILD = """
    i = int({i})
    go = {go!r}
    ds = dataset("data%d" % i, seed=i)
    ds.mlflow_client  # connected before the start
    open(go + ".ready%d" % i, "w").close()
    while not os.path.exists(go):
        time.sleep(0.005)
    try:
        ds.register("same")
        print("registered", i)
    except ValueError as e:
        print("refused:", e)
"""


def test_of_several_processes_registering_one_new_name_exactly_one_wins(mlflow_home, tmp_path):
    dataset("first").register("first")  # the store exists: the processes race for the name only
    go = str(tmp_path / "go")
    env = dict(os.environ, MLFLOW_HOME=str(mlflow_home), PYTHONPATH=SRC)
    procs = [subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(SAME_NAME_CHILD.format(i=i, go=go))],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(4)]
    deadline = time.time() + 300
    while not all(os.path.exists(go + ".ready%d" % i) for i in range(4)) and time.time() < deadline:
        if any(p.poll() is not None for p in procs):
            break
        time.sleep(0.01)
    open(go, "w").close()
    outcomes = [(p.wait(timeout=600), p.stdout.read(), p.stderr.read()) for p in procs]
    assert [rc for rc, _, _ in outcomes] == [0] * 4, [err[-2000:] for _, _, err in outcomes]
    winners = [int(out.split()[1]) for _, out, _ in outcomes if out.startswith("registered")]
    refused = [out for _, out, _ in outcomes if out.startswith("refused")]
    assert len(winners) == 1 and len(refused) == 3
    assert all("A dataset named 'same' is already registered; use override=True" in out for out in refused)
    back = WorkspaceDataset(name="back")
    assert back.list_registered_data()["Name"].tolist().count("same") == 1
    back.load_registered_data("same")
    pd.testing.assert_frame_equal(back.to_df(raw_data=True), frame(winners[0]))


# ------------------------------------------------------------ one suite, one store
def test_a_suite_and_a_zoo_keep_to_the_store_they_were_created_under(tmp_path, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "first"))
    suite = WorkspaceVazuZovod(name="suite")
    suite.register("acc", result("first store"))
    zoo = zoo_of(dataset("data"))
    zoo.register("tree", "model")
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "second"))
    WorkspaceVazuZovod(name="suite").register("acc", result("second store"))

    assert suite.list_registered_tests()["Name"].tolist() == ["acc"]
    assert suite.load_registered_test("acc")["key"] == "first store"
    assert zoo.load_registered_model("model").name == "model-1"
    run_dir = tmp_path / "first" / "mlruns" / suite.experiment_id / suite.list_registered_tests()["Id"][0]
    suite.delete_registed_test("acc")
    assert not run_dir.exists() and suite.list_registered_tests().empty
    assert WorkspaceVazuZovod(name="suite").load_registered_test("acc")["key"] == "second store"


# ------------------------------------------------------------ a full disk
FULL_DISK_CHILD = """
    import resource
    ds = dataset("data")
    upload = ds.mlflow_client.log_artifacts

    def upload_to_a_full_disk(*args, **kwargs):
        # From here on nothing can be written: neither the files nor the clean-up of the run.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
        return upload(*args, **kwargs)

    ds.mlflow_client.log_artifacts = upload_to_a_full_disk
    try:
        ds.register("data")
    except Exception as e:
        print(type(e).__name__, e)
"""


def test_a_registration_on_a_full_disk_shows_the_cause_not_an_error_of_the_clean_up(mlflow_home):
    dataset("first").register("first")
    (rc, out, err), = children(mlflow_home, [FULL_DISK_CHILD])
    assert rc == 0, err[-2000:]
    assert out.startswith("OSError [Errno 27] File too large"), out
    assert WorkspaceDataset(name="back").list_registered_data()["Name"].tolist() == ["first"]


# ------------------------------------------------------------ a read-only store
READ_ONLY_CHILD = """
    from velkor.dashboard.experiment import Experiment
    from velkor.dashboard.panels.registry_view import RegistryView

    # Everything opens and reads ...
    back = WorkspaceDataset(name="back", experiment_name="never created")
    assert "data" in back.list_registered_data()["Name"].tolist()
    back.load_registered_data("data")
    suite = WorkspaceVazuZovod(name="suite")
    assert suite.load_registered_test("acc")["key"] == "stored"
    assert WorkspaceVazuZovod(name="new suite").list_registered_tests().empty
    zoo = WorkspaceModelZoo(back, experiment_name="new zoo")
    assert zoo.load_registered_model("model").name == "model-1"
    assert Experiment("dashboard").get_mlflow_experiment().tags["raw_dataset"] == "data"
    assert Experiment("new dashboard").get_mlflow_experiment().tags == {{}}
    assert "Demo-CalHouse" in [row["Name"] for row in RegistryView().all_dataset_list]

    # ... and every write says why it cannot be done.
    model = zoo_of(back)
    for write in [lambda: back.register("other"), lambda: back.delete_registered_data("data"),
                  lambda: suite.register("other", result("k")), lambda: suite.delete_registed_test("acc"),
                  lambda: model.register("tree", "other"), lambda: Experiment("new dashboard").link_dataset("data")]:
        try:
            write()
            print("written")
        except PermissionError as e:
            print(e)
"""


def read_only_command(home, script):
    """The command that runs `script` in a child process which sees the store `home` read-only: a
    read-only bind mount of its own (as root, whom file permissions do not stop), or without write
    permission."""
    if os.geteuid() != 0:
        return [sys.executable, "-c", script], lambda: subprocess.run(["chmod", "-R", "a-w", str(home)], check=True)
    probe = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0"',
                            str(home)], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no read-only mount can be made here: " + probe.stderr.decode()[-200:])
    mount = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$1" -c "$2"'
    return ["unshare", "-m", "sh", "-c", mount, str(home), sys.executable, script], lambda: None


def test_a_read_only_store_opens_for_reading_and_refuses_writes_saying_why(mlflow_home):
    from velkor.dashboard.experiment import Experiment

    ds = dataset("data")
    ds.register("data")
    zoo_of(ds).register("tree", "model")
    WorkspaceVazuZovod(name="suite").register("acc", result("stored"))
    Experiment("dashboard").data_load("data")
    command, make_read_only = read_only_command(mlflow_home, CHILD_PRELUDE + textwrap.dedent(READ_ONLY_CHILD).format())
    make_read_only()
    try:
        out = subprocess.run(command, env=dict(os.environ, MLFLOW_HOME=str(mlflow_home), PYTHONPATH=SRC),
                             capture_output=True, text=True, timeout=600)
    finally:
        subprocess.run(["chmod", "-R", "u+w", str(mlflow_home)], check=True)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert len(lines) == 6 and all(line.startswith("The tracking store in '%s' is read-only: " % mlflow_home)
                                   for line in lines), lines
    assert "registering the dataset 'other' would write to it" in lines[0]
    assert "registering the model 'other'" in lines[4]



# ------------------------------------------------------------ a store on a full disk
def fill_to_the_last_byte(folder):
    """Writes into `folder` until its file system has no byte left."""
    with open(os.path.join(folder, "filler"), "ab", buffering=0) as f:
        for block in (1 << 20, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * block)
            except OSError as e:
                assert e.errno == errno.ENOSPC
    assert os.statvfs(folder).f_bavail == 0


@pytest.fixture(scope="module")
def full_disk(tmp_path_factory):
    """A populated store (datasets, a model, a test result, a dashboard experiment) on a small tmpfs of its
    own, filled to the last byte; its home folder."""
    from velkor.dashboard.experiment import Experiment

    folder = tmp_path_factory.mktemp("full disk")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("no tmpfs can be mounted here: " + mounted.stderr.decode()[-200:])
    home = folder / "store home"
    try:
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("MLFLOW_HOME", str(home))
            ds = dataset("credit data")
            ds.register("credit data")
            zoo_of(ds).register("tree", "model")
            WorkspaceVazuZovod(name="suite").register("acc", result("stored"))
            Experiment("dashboard").data_load("credit data")
            fill_to_the_last_byte(str(folder))
            yield home
    finally:
        if subprocess.run(["umount", str(folder)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(folder)], check=True)  # the tracking library keeps the database open


def everything_stored():
    """Every registered dataset, model version and test result of the store, each loaded."""
    back = WorkspaceDataset(name="back", experiment_name="never created")
    datasets = {}
    for name in back.list_registered_data()["Name"]:
        back.load_registered_data(name)
        datasets[name] = back.to_df(raw_data=True)
    zoo = WorkspaceModelZoo(back)  # a zoo of a new, generated name
    models = {(row["Name"], row["Version"]): zoo.load_registered_model(row["Name"], version=row["Version"]).name
              for row in zoo.list_registered_models(format="records", flat=True)}
    suite = WorkspaceVazuZovod(name="suite")
    tests = {row["Name"]: suite.load_registered_test(row["Name"], run_id=row["Id"])["key"]
             for row in suite.list_registered_tests().to_dict("records")}
    return datasets, models, tests


def test_a_populated_store_on_a_full_disk_opens_and_reads_everything(full_disk, monkeypatch, capfd):
    from velkor.dashboard.experiment import Experiment
    from velkor.dashboard.panels.registry_view import RegistryView

    monkeypatch.setenv("MLFLOW_HOME", str(full_disk))
    datasets, models, tests = everything_stored()
    assert {"credit data", "Demo-CalHouse", "Demo-TwCredit"} <= datasets.keys()
    pd.testing.assert_frame_equal(datasets["credit data"], frame(0))
    assert models == {("model", 1): "model-1"} and tests == {"acc": "stored"}

    zoo = WorkspaceModelZoo(dataset("credit data"), experiment_name="zoo")  # the existing zoo
    model = zoo.load_registered_model("model")
    assert zoo.list_model_names() == [] and model.predict(frame(1)[["x1", "x2"]].to_numpy()).shape == (60,)
    assert WorkspaceVazuZovod(name="new suite").list_registered_tests().empty
    exp = Experiment("dashboard")
    assert exp.get_mlflow_experiment().tags["raw_dataset"] == "credit data" and exp.ds.name == "credit data"
    assert exp.list_vazuzovod().empty and exp.mz.experiment_id is None  # its new zoo waits for a write
    assert Experiment("new dashboard").get_mlflow_experiment().tags == {}
    panel = RegistryView()
    assert "Demo-CalHouse" in [row["Name"] for row in panel.all_dataset_list]
    assert "dashboard" in [row["name"] for row in panel.exps]
    assert "disk is full" not in capfd.readouterr().err  # the failed writes of opening are not reported


FULL_DISK_WRITES = [  # what is written, and how
    ("registering the dataset 'other'", lambda: dataset("other").register("other")),
    ("deleting the registered dataset 'credit data'", lambda: WorkspaceDataset().delete_registered_data("credit data")),
    ("registering the test result 'other'", lambda: WorkspaceVazuZovod(name="suite").register("other", result("k"))),
    ("deleting the test result 'acc'", lambda: WorkspaceVazuZovod(name="suite").delete_registed_test("acc")),
    ("registering the model 'other'", lambda: zoo_of(dataset("credit data")).register("tree", "other")),
    ("registering the model 'tree'", lambda: new_zoo_of(dataset("credit data")).register("tree")),
    ("deleting the registered model 'model'",
     lambda: WorkspaceModelZoo(dataset("credit data")).delete_registered_model("model", "credit data")),
    ("changing the experiment's state", lambda: dashboard("dashboard").support_multiple_datasets()),
    ("changing the experiment's state", lambda: dashboard("new dashboard").link_dataset("credit data")),
    ("registering the test result 'new'", lambda: dashboard("new dashboard").register_vazuzovod("new", result("k"))),
]


def new_zoo_of(ds):
    zoo = WorkspaceModelZoo(ds)  # a zoo of a new name: its experiment cannot be created now
    zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=2))
    zoo.train_all(silent=True)
    return zoo


def dashboard(name):
    from velkor.dashboard.experiment import Experiment

    return Experiment(name)


def causes(error):
    while error is not None:
        yield error
        error = error.__cause__ or error.__context__


@pytest.mark.parametrize("action, write", FULL_DISK_WRITES,
                         ids=["dataset", "dataset deletion", "test result", "test result deletion", "model",
                              "model of a new zoo", "model deletion", "dashboard state", "new dashboard's state",
                              "new dashboard's test result"])
def test_a_write_on_a_full_disk_says_first_that_the_disk_is_full_and_what_it_would_write(full_disk, monkeypatch,
                                                                                        action, write):
    monkeypatch.setenv("MLFLOW_HOME", str(full_disk))
    before = everything_stored()
    with pytest.raises(OSError) as raised:
        write()
    assert raised.value.errno == errno.ENOSPC
    assert str(raised.value).startswith("The disk is full: %s would write to the tracking store in '%s', and there is "
                                        "no space left for it." % (action, full_disk))
    assert any("database or disk is full" in str(e) or getattr(e, "errno", None) == errno.ENOSPC
               for e in causes(raised.value.__cause__))  # the failure itself is chained
    datasets, models, tests = everything_stored()  # nothing stored is lost
    assert datasets.keys() == before[0].keys() and (models, tests) == before[1:]
    pd.testing.assert_frame_equal(datasets["credit data"], frame(0))


def test_a_zoo_opened_on_a_full_disk_registers_once_there_is_space(full_disk, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(full_disk))
    zoo = new_zoo_of(dataset("credit data"))
    assert zoo.experiment_id is None  # opened for reading
    filler = full_disk.parent / "filler"
    size = filler.stat().st_size
    os.truncate(filler, size - (8 << 20))
    try:
        zoo.register("tree", "later")
        assert zoo.experiment_id is not None and zoo.load_registered_model("later").name == "later-1"
        assert MlflowClient(tracking_uri=get_mlflow_config()[1]).get_experiment(zoo.experiment_id).tags == {
            "register_purpose": "True"}
    finally:
        zoo.delete_registered_model("later", "credit data")
        fill_to_the_last_byte(str(full_disk.parent))


# ------------------------------------------------------------ a registration that runs out of space
def leave_free(folder, nbytes):
    """Grows or shrinks the file "filler" in `folder` until its file system has `nbytes` free."""
    filler = os.path.join(folder, "filler")
    size = os.path.getsize(filler) if os.path.exists(filler) else 0
    st = os.statvfs(folder)
    new = max(size + st.f_bavail * st.f_frsize - nbytes, 0)
    if new < size:
        os.truncate(filler, new)
    with open(filler, "ab") as f:
        while f.tell() < new:
            f.write(b"\0" * min(1 << 20, new - f.tell()))


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def wide(rows, seed=0):
    rng = np.random.RandomState(seed)
    return pd.DataFrame({**{"x%d" % i: rng.normal(size=rows) for i in range(1, 6)}, "y": rng.normal(size=rows)})


def big_dataset(name):
    ds = WorkspaceDataset(name=name)
    ds.load_dataframe(wide(100_000))  # two tables of 4.8 MB each
    ds.set_random_split()
    return ds


def big_result():
    return ValidationResult(key="big", data="d", model="m", inputs={}, value=[1.5], table=wide(60_000), options=None)


def registered_datasets(name):
    return WorkspaceDataset(name="back").list_registered_data(name)["Name"].tolist()


def registered_tests(suite, name):
    return WorkspaceVazuZovod(name=suite).list_registered_tests(name)["Name"].tolist()


def big_model_write():
    ds = WorkspaceDataset(name="rows")
    ds.load_dataframe(wide(60_000, seed=1))
    ds.set_random_split()
    zoo = WorkspaceModelZoo(ds, experiment_name="zoo")
    zoo.add_model(VkDecTreeRegressor(name="tree"))  # unlimited depth: a pickle of about 8 MB
    zoo.train_all(silent=True)
    return lambda: zoo.register("tree", "big"), lambda: zoo.list_registered_models(name="big")["Version"].tolist()


def big_dataset_write():
    ds = big_dataset("big")
    dataset("first").register("first")  # the datasets' experiment is there before the disk fills
    return lambda: ds.register("big"), lambda: registered_datasets("big")


def big_test_result_write():
    suite = WorkspaceVazuZovod(name="suite")
    return lambda: suite.register("big", big_result()), lambda: registered_tests("suite", "big")


def preprocessing_file_write(folder):
    ds = WorkspaceDataset(name="pp")
    ds.load_dataframe(pd.DataFrame({"c": ["cat%06d" % i for i in range(400_000)], "y": np.arange(400_000.0)}))
    ds.encode_categorical(features="c", method="ordinal")  # the fitted step keeps 400,000 categories: about 5 MB
    ds.preprocess()
    client = ds.mlflow_client
    run_id = client.create_run(client.create_experiment("pp")).info.run_id
    path = str(folder.parent / "pipeline")  # the caller's own copy lies on another disk
    return (lambda: ds.save_preprocessing(path, run_id),
            lambda: [a.path for a in client.list_artifacts(run_id)])


def dashboard_dataset_write():
    exp = dashboard("dashboard")
    ds = big_dataset("big")
    return lambda: exp.data_load(ds), lambda: registered_datasets("big")


def dashboard_test_result_write():
    exp = dashboard("dashboard")
    return lambda: exp.register_vazuzovod("big", big_result()), lambda: registered_tests("dashboard", "big")


SPACE_RUNS_OUT = [  # what is written, how it is prepared (returning the write and what lists it), and that list
    ("registering the dataset 'big'", lambda folder: big_dataset_write(), ["big"]),
    ("registering the model 'big'", lambda folder: big_model_write(), [1]),
    ("registering the test result 'big'", lambda folder: big_test_result_write(), ["big"]),
    ("saving the preprocessing file '%s.pkl'", preprocessing_file_write, ["pipeline.pkl"]),
    ("registering the dataset 'big'", lambda folder: dashboard_dataset_write(), ["big"]),
    ("registering the test result 'big'", lambda folder: dashboard_test_result_write(), ["big"]),
]


@pytest.fixture
def small_disk(tmp_path, monkeypatch):
    """A tmpfs of 64 MB of its own holding the store's home folder (MLFLOW_HOME); the mount point."""
    folder = tmp_path / "small disk"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("no tmpfs can be mounted here: " + mounted.stderr.decode()[-200:])
    monkeypatch.setenv("MLFLOW_HOME", str(folder / "store home"))
    try:
        yield folder
    finally:
        if subprocess.run(["umount", str(folder)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(folder)], check=True)  # the tracking library keeps the database open


def files_under(folder):
    return {os.path.relpath(os.path.join(d, f), folder): os.path.getsize(os.path.join(d, f))
            for d, _, names in os.walk(folder) for f in names}


def running_runs():
    """The runs of the store that are still running (deleted ones too), by id: whether each is deleted."""
    c = client()
    runs = c.search_runs([e.experiment_id for e in c.search_experiments(view_type=ViewType.ALL)],
                         run_view_type=ViewType.ALL)
    return {r.info.run_id: r.info.lifecycle_stage == "deleted" for r in runs if r.info.status == "RUNNING"}


@pytest.mark.parametrize("action, prepare, listed", SPACE_RUNS_OUT,
                         ids=["dataset", "model", "test result", "preprocessing file", "dashboard's dataset",
                              "dashboard's test result"])
def test_a_registration_that_runs_out_of_space_takes_back_what_it_wrote(small_disk, action, prepare, listed):
    write, names = prepare(small_disk)
    if "%s" in action:
        action %= str(small_disk.parent / "pipeline")
    home = small_disk / "store home"
    stored, running = files_under(home), running_runs()
    leave_free(str(small_disk), 2 << 20)
    free = free_bytes(str(small_disk))
    with pytest.raises(OSError) as raised:
        write()
    assert raised.value.errno == errno.ENOSPC and str(raised.value).startswith("The disk is full: %s would write" % action)
    # No part-written file stays (nor a temporary one), and the space it took is free again.
    left = files_under(home)
    assert {f: n for f, n in left.items() if not f.startswith("velkor.db")} == {
        f: n for f, n in stored.items() if not f.startswith("velkor.db")}
    assert free_bytes(str(small_disk)) >= free - (256 << 10)
    # No run of the failed registration is left running: a model's run is deleted as it was.
    new_running = {r: deleted for r, deleted in running_runs().items() if r not in running}
    assert new_running == ({} if "model" not in action else {r: True for r in new_running})

    os.remove(small_disk / "filler")
    write()
    assert names() == listed


# ------------------------------------------------------------ a disk quota reached
# Stands in for a disk quota in a child process: every write that fails for want of space reports the errno
# VELKOR_STANDIN_ERRNO instead of ENOSPC, as a quota reports EDQUOT (and SQLite then "disk I/O error").
STANDIN_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int standin(void) {
    const char* e = getenv("VELKOR_STANDIN_ERRNO");
    return e ? atoi(e) : ENOSPC;
}

#define WRAP(ret, name, params, args)                                         \
    ret name params {                                                         \
        static ret(*real) params;                                             \
        if (!real) real = (ret(*) params) dlsym(RTLD_NEXT, #name);            \
        ret r = real args;                                                    \
        if (r < 0 && errno == ENOSPC) errno = standin();                      \
        return r;                                                             \
    }

WRAP(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
WRAP(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
WRAP(ssize_t, pwrite64, (int fd, const void* b, size_t n, off64_t o), (fd, b, n, o))
WRAP(ssize_t, writev, (int fd, const struct iovec* v, int c), (fd, v, c))
WRAP(ssize_t, pwritev, (int fd, const struct iovec* v, int c, off_t o), (fd, v, c, o))
WRAP(ssize_t, sendfile, (int o, int i, off_t* at, size_t n), (o, i, at, n))
WRAP(ssize_t, sendfile64, (int o, int i, off64_t* at, size_t n), (o, i, at, n))
WRAP(ssize_t, copy_file_range, (int a, off64_t* b, int c, off64_t* d, size_t n, unsigned f), (a, b, c, d, n, f))
WRAP(int, fallocate, (int fd, int m, off_t o, off_t n), (fd, m, o, n))
WRAP(int, fallocate64, (int fd, int m, off64_t o, off64_t n), (fd, m, o, n))

int posix_fallocate(int fd, off_t o, off_t n) {
    static int (*real)(int, off_t, off_t);
    if (!real) real = (int (*)(int, off_t, off_t)) dlsym(RTLD_NEXT, "posix_fallocate");
    int r = real(fd, o, n);
    return r == ENOSPC ? standin() : r;
}
"""


@pytest.fixture(scope="module")
def standin_shim(tmp_path_factory):
    """The shared library of STANDIN_SHIM, for LD_PRELOAD."""
    folder = tmp_path_factory.mktemp("shim")
    (folder / "standin.c").write_text(STANDIN_SHIM)
    try:
        built = subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(folder / "standin.so"),
                                str(folder / "standin.c"), "-ldl"], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("no C compiler to build the stand-in for a disk quota")
    assert built.returncode == 0, built.stderr
    return str(folder / "standin.so")


QUOTA_CHILD = """
    import errno, json, sys
    sys.path.insert(0, {tests!r})
    import test_store_integrity as t
    from velkor.dashboard.experiment import Experiment
    from velkor.dashboard.panels.registry_view import RegistryView

    report = {{}}
    # Everything opens and reads ...
    report["stored"] = repr(t.everything_stored())
    zoo = WorkspaceModelZoo(t.dataset("credit data"), experiment_name="zoo")
    report["model"] = zoo.load_registered_model("model").name
    report["new suite"] = WorkspaceVazuZovod(name="new suite").list_registered_tests().empty
    report["dashboard"] = Experiment("dashboard").get_mlflow_experiment().tags["raw_dataset"]
    report["new dashboard"] = Experiment("new dashboard").get_mlflow_experiment().tags
    report["panel"] = type(RegistryView().show_panel()).__name__
    # ... and every write fails saying why.
    report["writes"] = []
    for action, write in t.FULL_DISK_WRITES:
        try:
            write()
            report["writes"].append([action, None, "written"])
        except Exception as e:
            chain = [str(c) for c in t.causes(e.__cause__)]
            report["writes"].append([action, getattr(e, "errno", None), "%s: %s" % (type(e).__name__, e),
                                     any("disk I/O error" in c or "Disk quota" in c for c in chain)])
    report["stored after"] = repr(t.everything_stored())
    json.dump(report, open({out!r}, "w"))
"""


def standin_child(full_disk, shim, errno_value, script, tmp_path):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))  # after a sanitizer's runtime
    env = dict(os.environ, MLFLOW_HOME=str(full_disk), PYTHONPATH=SRC, LD_PRELOAD=preload,
               VELKOR_STANDIN_ERRNO=str(errno_value))
    out = tmp_path / "report.json"
    code = CHILD_PRELUDE + textwrap.dedent(script).format(tests=os.path.dirname(__file__), out=str(out))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=900)
    return done, out


def test_a_store_under_a_reached_quota_opens_reads_everything_and_says_so_on_each_write(full_disk, standin_shim,
                                                                                        tmp_path):
    done, out = standin_child(full_disk, standin_shim, errno.EDQUOT, QUOTA_CHILD, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(out.read_text())
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(full_disk))
        stored = repr(everything_stored())
    assert report["stored"] == report["stored after"] == stored
    assert (report["model"], report["new suite"], report["dashboard"], report["new dashboard"], report["panel"]) == (
        "model-1", True, "credit data", {}, "PanelCard")
    assert [w[0] for w in report["writes"]] == [action for action, _ in FULL_DISK_WRITES]
    for action, code, message, chained in report["writes"]:
        assert code == errno.EDQUOT, (action, message)
        assert message.startswith("OSError: The disk quota is reached: %s would write to the tracking store in '%s', and "
                                  "the disk quota leaves no space for it." % (action, full_disk)), message
        assert chained, action  # the failure itself is chained


IO_ERROR_CHILD = """
    import json
    from velkor.utils.mlflow import get_mlflow_config
    from velkor.utils.store import is_disk_full

    report = {{}}
    try:
        dataset("other").register("other")
        report["write"] = "written"
    except Exception as e:
        report["write"] = "%s: %s" % (type(e).__name__, e)
        report["judged"] = [is_disk_full(e), is_disk_full(e, get_mlflow_config()[1])]
    json.dump(report, open({out!r}, "w"))
"""


def test_a_disk_that_fails_otherwise_is_not_called_full(full_disk, standin_shim, tmp_path):
    # SQLite reports a failing disk as "disk I/O error" too: the probe write fails with EIO, which is no quota.
    done, out = standin_child(full_disk, standin_shim, errno.EIO, IO_ERROR_CHILD, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(out.read_text())
    assert report["write"].startswith("MlflowException: ") and "disk I/O error" in report["write"], report
    assert report["judged"] == [False, False]
