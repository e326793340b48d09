"""The module's contents and order, its type stub, its documentation, and logging set-up."""
import ast
import inspect
import os
import textwrap

import orvane_api

from conftest import run_python

EXPECTED_ORDER = [
    "OrvaneFrame", "OrvanePlayback", "OrvaneClient",
    "HalvexConfig", "HalvexClient", "SdlCommand", "DspFrameStartToggle", "SdlRampLength",
    "SdlState", "SdlStatus", "SensorState", "SdlDeviceState", "HealthState", "CounterState",
    "DeviceInfo", "CalibrationState", "DspHeaderState", "TimeSyncState", "SyncQuality",
    "StreamTransport",
    "OrvaneRecorder", "RecordStatus", "init_orvane_logging", "create_default_frame",
    "create_test_frame",
]


def test_registration_order():
    public = [name for name in vars(orvane_api) if not name.startswith("_")]
    assert public == EXPECTED_ORDER


def stub_tree():
    path = os.path.join(os.path.dirname(orvane_api.__file__), "orvane_api.pyi")
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read())


def test_stub_covers_every_name_and_member():
    tree = stub_tree()
    top = {node.name: node for node in tree.body
           if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert set(EXPECTED_ORDER) <= set(top)
    for name in EXPECTED_ORDER:
        obj = getattr(orvane_api, name)
        if not inspect.isclass(obj):
            continue
        stubbed = set()
        bases = [b.id for b in top[name].bases if isinstance(b, ast.Name) and b.id in top]
        for node in [n for c in [name] + bases for n in top[c].body]:
            if isinstance(node, ast.FunctionDef):
                stubbed.add(node.name)
            elif isinstance(node, ast.AnnAssign):
                stubbed.add(node.target.id)
        members = {m for m in vars(obj) if not m.startswith("_") or m in (
            "__enter__", "__exit__", "__iter__", "__next__")}
        missing = members - stubbed
        assert not missing, f"{name}: {sorted(missing)} missing from the stub"


def test_stub_argument_names_match_the_module():
    # The stub and the bindings must agree on keyword names, or keyword calls that type-check
    # fail at run time.
    tree = stub_tree()
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    checked = 0
    for cls_name, node in classes.items():
        cls = getattr(orvane_api, cls_name, None)
        if cls is None:  # stub-only helper classes
            continue
        for fn in node.body:
            if not isinstance(fn, ast.FunctionDef) or fn.name.startswith("__"):
                continue
            if any(isinstance(d, ast.Name) and d.id == "property" or
                   isinstance(d, ast.Attribute) for d in fn.decorator_list):
                continue
            stub_args = [a.arg for a in fn.args.args if a.arg not in ("self", "cls")]
            doc = getattr(cls, fn.name).__doc__ or ""
            signature = doc.splitlines()[0] if doc else ""
            for arg in stub_args:
                assert f"{arg}:" in signature, f"{cls_name}.{fn.name}: {arg} not in {signature}"
            checked += 1
    assert checked > 60


def test_help_documents_the_client():
    text = run_python("import orvane_api; help(orvane_api.HalvexClient)",
                      env={"PAGER": "cat", "TERM": "dumb"}).stdout
    for expected in ("class HalvexClient", "send_sdl_blocking(self: orvane_api.HalvexClient, "
                     "cmd: orvane_api.SdlCommand) -> orvane_api.SdlStatus",
                     "KeyboardInterrupt", "try_receive_frame", "Optional[orvane_api.OrvaneFrame]"):
        assert expected in text


LOGGING_SCRIPT = textwrap.dedent("""
    import sys, tempfile, os
    import orvane_api
    orvane_api.init_orvane_logging()
    try:
        orvane_api.init_orvane_logging()
    except RuntimeError as e:
        print("second:", e)
    d = tempfile.mkdtemp()
    rec = orvane_api.OrvaneRecorder(os.path.join(d, "new_dir", "log.bin"),
                                    timestamp_filename=False)
    rec.finalize()
""")


def test_second_initialisation_raises_and_logging_keeps_working():
    result = run_python(LOGGING_SCRIPT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("second: Logging has already been initialized. "
                                     "Call init_logging() only once.")
    # info and warn records still arrive after the refused second call
    assert "Starting new file" in result.stderr
    assert "Output directory does not exist. Creating" in result.stderr


def test_log_filter_variable():
    result = run_python(LOGGING_SCRIPT, env={"ORVANE_LOG": "warn"})
    assert result.returncode == 0, result.stderr
    assert "Starting new file" not in result.stderr  # info
    assert "Output directory does not exist. Creating" in result.stderr  # warn


def test_nothing_is_logged_before_initialisation():
    quiet = run_python("import orvane_api, tempfile, os\n"
                       "d = tempfile.mkdtemp()\n"
                       "orvane_api.OrvaneRecorder(os.path.join(d, 'x', 'l.bin')).finalize()\n")
    assert quiet.returncode == 0 and quiet.stderr == ""
