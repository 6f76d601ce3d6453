"""The file upload on real kernels of each supported ipykernel release line, driven over the Jupyter protocol as
JupyterLab drives them: the test plays the page, answering the widget's read requests with chunk messages on the
widget's comm, while a cell or a widget handler reads the file.

The 7.x kernel is the environment's own; the 6.x one takes ipykernel from the folder that `make test` fills
(`kernel-6` in the environment) and everything else from the environment."""

import hashlib
import json
import os
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
KERNEL6 = Path(sys.prefix) / "kernel-6"
CHUNK = 2 * 1024 * 1024

SMALL = b"hello"
BIG = bytes(range(256)) * 20_000 + b"tail"  # 5,120,004 bytes: three chunks
FILES = [("small.csv", SMALL), ("big.csv", BIG)]


def _kernel6_path():
    if not (KERNEL6 / "ipykernel").is_dir():
        if os.environ.get("CI"):
            pytest.fail(f"no 6.x ipykernel in {KERNEL6}: `make test` installs it")
        pytest.skip(f"no 6.x ipykernel in {KERNEL6}: run `make kernel6` (make test does)")
    # Everything that release requires must come from the environment.
    from importlib.metadata import PathDistribution, version
    from packaging.requirements import Requirement

    dist = PathDistribution(next(KERNEL6.glob("ipykernel-*.dist-info")))
    for text in dist.requires or []:
        req = Requirement(text)
        if req.marker is None or req.marker.evaluate({"extra": ""}):
            assert req.specifier.contains(version(req.name), prereleases=True), f"the environment lacks {req}"
    return str(KERNEL6)


class Page:
    """The page's side of one kernel: sends requests, collects replies and outputs by request, and answers the
    upload widget's read requests with its files' bytes (through `answer`, which a test may hold back)."""

    def __init__(self, line, tmp_path):
        from jupyter_client.kernelspec import KernelSpecManager
        from jupyter_client.manager import KernelManager

        path = [_kernel6_path()] if line == "6" else []
        spec = tmp_path / "kernels" / f"velkor-{line}"
        spec.mkdir(parents=True)
        (spec / "kernel.json").write_text(json.dumps({
            "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
            "display_name": f"ipykernel {line}.x", "language": "python",
            "env": {"PYTHONPATH": os.pathsep.join(path + [str(REPO / "src")]), "MLFLOW_HOME": str(tmp_path / "store"),
                    "IPYTHONDIR": str(tmp_path / "ipython")},
        }))
        self.km = KernelManager(kernel_name=f"velkor-{line}",
                                kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(spec.parent)]))
        self.km.start_kernel(cwd=str(tmp_path))
        self.kc = self.km.client()
        self.kc.start_channels()
        self.kc.wait_for_ready(timeout=120)
        self.replies, self.out, self.err, self.reads, self.files = {}, {}, {}, [], {}
        self.idle = set()  # requests whose output is complete (the kernel went idle after them)
        self.hold = False  # True: read requests wait in `reads` until the test answers them
        self.order = []  # replies' request ids, in arrival order

    def close(self):
        self.kc.stop_channels()
        self.km.shutdown_kernel(now=True)

    # -- requests
    def execute(self, code):
        return self.kc.execute(code, store_history=False)

    def comm_msg(self, comm_id, data, buffers=None):
        msg = self.kc.session.msg("comm_msg", {"comm_id": comm_id, "data": data})
        self.kc.session.send(self.kc.shell_channel.socket, msg, buffers=buffers)
        return msg["header"]["msg_id"]

    def done(self, *msg_ids):
        """Replied to, and all output given."""
        return all(m in self.replies and m in self.idle for m in msg_ids)

    def run(self, code, timeout=60):
        """Run a cell to its reply; its standard output."""
        msg_id = self.execute(code)
        self.wait(lambda: self.done(msg_id), timeout)
        assert self.replies[msg_id]["status"] == "ok", self.err.get(msg_id)
        return self.out.get(msg_id, "")

    def select(self, comm_id, files):
        """The user picks files: the synchronised file list, as the template's `setFiles` sends it."""
        self.files[comm_id] = files
        info = [{"name": n, "size": len(d), "lastModified": 0, "type": "text/csv"} for n, d in files]
        self.comm_msg(comm_id, {"method": "update", "state": {"file_info": info}, "buffer_paths": []})

    def answer(self, comm_id, request):
        """The template's `jupyter_read`: the requested range in chunks of at most 2 MiB, in order."""
        data = self.files[comm_id][request["file_index"]][1]
        end = request["offset"] + request["length"]
        for off in range(request["offset"], end, CHUNK):
            piece = data[off:min(off + CHUNK, end)]
            content = {"id": request["id"], "file_index": request["file_index"], "offset": off, "length": len(piece)}
            self.comm_msg(comm_id, {"method": "custom", "content": {"event": "upload", "data": content}}, [piece])

    # -- what comes back
    def wait(self, done, timeout=60):
        deadline = time.monotonic() + timeout
        while not done():
            assert time.monotonic() < deadline, f"no answer in {timeout} s; replies to {list(self.replies)}, errors {self.err}"
            self._take(0.02)

    def _take(self, timeout):
        kc = self.kc
        while kc.shell_channel.msg_ready():
            msg = kc.shell_channel.get_msg(timeout=0)
            parent = msg["parent_header"].get("msg_id")
            self.replies[parent] = msg["content"]
            self.order.append(parent)
        try:
            msg = kc.iopub_channel.get_msg(timeout=timeout)
        except Exception:  # queue.Empty
            return
        kind, content, parent = msg["msg_type"], msg["content"], msg["parent_header"].get("msg_id")
        if kind == "status" and content["execution_state"] == "idle":
            self.idle.add(parent)
        elif kind == "stream":
            store = self.out if content["name"] == "stdout" else self.err
            store[parent] = store.get(parent, "") + content["text"]
        elif kind == "error":
            self.err[parent] = self.err.get(parent, "") + "\n".join(content["traceback"])
        elif kind == "comm_msg":
            data = content["data"]
            if data.get("method") == "custom" and data["content"].get("method") == "read":
                request = data["content"]["args"][0]
                if self.hold:
                    self.reads.append((content["comm_id"], request))
                else:
                    self.answer(content["comm_id"], request)


@pytest.fixture(params=["6", "7"], ids=["ipykernel6", "ipykernel7"])
def page(request, tmp_path):
    page = Page(request.param, tmp_path)
    try:
        version = page.run("import ipykernel; print(ipykernel.__version__)").strip()
        assert version.split(".")[0] == request.param
        yield page
    finally:
        page.close()


SETUP = (
    "import hashlib\n"
    "from velkor.dashboard.custom_widgets import VelkorFileInput\n"
    "w = VelkorFileInput(placeholder='Select a csv file')\n"
    "print(w.model_id)"
)

DIGESTS = "\n".join(f"{len(d)} {hashlib.sha256(d).hexdigest()}" for _, d in FILES)


def _meanwhile(page):
    """While the read waits: the first read request is held, a cell and a kernel information request are sent and
    given time to reach the kernel, then the page answers."""
    page.wait(lambda: page.reads, 60)
    later = page.execute("print('meanwhile')")
    info = page.kc.kernel_info()
    time.sleep(0.5)
    page.hold = False
    for comm_id, req in page.reads:
        page.answer(comm_id, req)
    return later, info


def test_a_cell_reads_small_and_chunked_files_while_other_requests_wait_their_turn(page):
    comm = page.run(SETUP).strip()
    page.select(comm, FILES)
    page.hold = True
    reading = page.execute(
        "for entry in w.get_files():\n"
        "    data = entry['file_obj'].read()\n"
        "    print(len(data), hashlib.sha256(data).hexdigest())\n"
        "print('after', w.total_progress)"
    )
    later, info = _meanwhile(page)
    page.wait(lambda: page.done(reading, later, info))
    assert page.replies[reading]["status"] == "ok", page.err.get(reading)
    # Everything the reading cell printed, during and after its reads, is under that cell; nothing on stderr.
    assert page.out[reading] == DIGESTS + "\nafter 100\n" and reading not in page.err
    assert page.replies[later]["status"] == "ok" and page.out[later] == "meanwhile\n"
    assert page.replies[info]["status"] == "ok"
    assert page.order.index(reading) < page.order.index(later)


def test_a_widget_handler_reads_the_file_while_a_cell_sent_meanwhile_waits_its_turn(page):
    # The registry panel's path: a click handler reads the first chosen file whole.
    comm = page.run(SETUP).strip()
    button = page.run(
        "import ipywidgets\n"
        "got = []\n"
        "button = ipywidgets.Button(description='Register')\n"
        "button.on_click(lambda _: got.extend(e['file_obj'].read() for e in w.get_files()))\n"
        "print(button.model_id)"
    ).strip()
    page.select(comm, FILES)
    page.hold = True
    page.comm_msg(button, {"method": "custom", "content": {"event": "click"}})
    later, info = _meanwhile(page)
    page.wait(lambda: page.done(later, info))
    assert page.replies[later]["status"] == "ok" and page.out[later] == "meanwhile\n"
    assert page.replies[info]["status"] == "ok"
    assert page.run("for d in got:\n    print(len(d), hashlib.sha256(d).hexdigest())") == DIGESTS + "\n"
    # The reader ends the handler with the kernel as it was: the next selection reads in the next click.
    page.select(comm, [("next.csv", b"a,b\n1,2\n")])
    page.comm_msg(button, {"method": "custom", "content": {"event": "click"}})
    assert page.run("print(len(got), got[-1])") == "3 b'a,b\\n1,2\\n'\n"
    assert not page.err  # no warning or error from the handler's reads


SIXTEEN = b"0123456789abcdef"
READ_OR_FAIL = (
    "f = w.get_files(timeout=2)[0]['file_obj']\n"
    "try:\n"
    "    data = f.read()\n"
    "    print(len(data), data)\n"
    "except Exception as e:\n"
    "    print(type(e).__name__, e)"
)


def _read_request(page):
    """A cell reads the 16-byte file whole; the page holds its read request: (comm id, request, the cell's id)."""
    comm = page.run(SETUP).strip()
    page.select(comm, [("t.csv", SIXTEEN)])
    page.hold = True
    reading = page.execute(READ_OR_FAIL)
    page.wait(lambda: page.reads)
    comm_id, request = page.reads[0]
    return comm_id, request, reading


def _send_chunk(page, comm_id, request, offset, length, payload=None, buffers=None):
    content = {"id": request["id"], "file_index": request["file_index"], "offset": offset, "length": length}
    if buffers is None:
        buffers = [SIXTEEN[offset:offset + length] if payload is None else payload]
    page.comm_msg(comm_id, {"method": "custom", "content": {"event": "upload", "data": content}}, buffers)


@pytest.mark.parametrize("chunks", [[(0, 8), (8, 0), (8, 8)], [(0, 0), (0, 16)], [(0, 0), (0, 0), (0, 8), (8, 8)]],
                         ids=["mid-file", "first", "two first"])
@pytest.mark.parametrize("arrive", [True, False], ids=["then the bytes", "and no more"])
def test_a_zero_length_chunk_adds_nothing_and_the_read_waits_for_all_bytes(page, chunks, arrive):
    comm_id, request, reading = _read_request(page)
    # The chunks up to the last zero-length one come at once; the bytes after it come a while later, or never.
    last_empty = max(i for i, (_, length) in enumerate(chunks) if length == 0)
    for offset, length in chunks[:last_empty + 1]:
        _send_chunk(page, comm_id, request, offset, length)
    if arrive:
        time.sleep(0.5)
        for offset, length in chunks[last_empty + 1:]:
            _send_chunk(page, comm_id, request, offset, length)
    page.wait(lambda: page.done(reading))
    assert page.replies[reading]["status"] == "ok", page.err.get(reading)
    assert page.out[reading] == ("16 b'0123456789abcdef'\n" if arrive else "Exception Timeout\n")


@pytest.mark.parametrize("offset, length, buffers, message", [
    (2**63, 16, None, '"offset" is 9223372036854775808, where the read stands at 0'),
    (10**30, 16, None, '"offset" is 1000000000000000000000000000000, where the read stands at 0'),
    (0, 2**64, None, '"length" is 18446744073709551616, where 0 to 16 bytes were requested'),
    (0, -2**64, None, '"length" is -18446744073709551616, where 0 to 16 bytes were requested'),
    (0, 16, [], '"buffers" must be a list of one binary buffer'),
    (0, 16, [SIXTEEN[:8], SIXTEEN[8:]], '"buffers" must be a list of one binary buffer'),
], ids=["offset 2**63", "offset 10**30", "length 2**64", "length -2**64", "no buffer", "two buffers"])
def test_a_chunk_past_any_file_size_or_without_one_buffer_is_refused_by_name(page, offset, length, buffers, message):
    comm_id, request, reading = _read_request(page)
    _send_chunk(page, comm_id, request, offset, length, payload=SIXTEEN, buffers=buffers)
    page.wait(lambda: page.done(reading))
    assert page.out[reading] == "ValueError Chunk refused: %s\n" % message
    # The failed reader is done with; a new one reads the file whole.
    page.hold = False
    assert page.run("print(w.get_files()[0]['file_obj'].read())") == "b'0123456789abcdef'\n"
    assert not page.err
