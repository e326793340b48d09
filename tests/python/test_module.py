"""The module's contents and order, its type stub, its documentation, and logging set-up."""
import ast
import ctypes
import enum
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import orvane_api

from conftest import run_python

EXPECTED_ORDER = [
    "OrvaneFrame", "OrvanePlayback", "OrvaneClient",
    "HalvexConfig", "HalvexClient", "SdlCommand", "DspFrameStartToggle", "SdlRampLength",
    "SdlState", "SdlStatus", "SensorState", "SdlDeviceState", "HealthState", "CounterState",
    "DeviceInfo", "CalibrationState", "DspHeaderState", "TimeSyncState", "SyncQuality",
    "StreamTransport",
    "OrvaneRecorder", "RecordStatus", "init_orvane_logging", "create_default_frame",
    "create_test_frame", "CaptureReplay", "replay", "export_las", "export_mcap",
    "EgoMotionStatus", "MotionLabel", "EgoMotion", "estimate_ego_motion",
    "points_in_parent", "MergedFrame", "Fleet",
]


def test_registration_order():
    public = [name for name in vars(orvane_api) if not name.startswith("_")]
    assert public == EXPECTED_ORDER


def stub_tree():
    path = os.path.join(os.path.dirname(orvane_api.__file__), "orvane_api.pyi")
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read())


PROTOCOL = {"__enter__", "__exit__", "__iter__", "__next__", "__copy__", "__deepcopy__"}


def runtime_members(cls):
    """The public members a class defines itself (enum members included), with protocol
    methods, as {name: object}."""
    if issubclass(cls, enum.Enum):
        own = dict(vars(cls))
        own.update(cls.__members__)
    else:
        own = vars(cls)
    return {name: value for name, value in own.items()
            if not name.startswith("_") or name in PROTOCOL}


def stub_members(node, classes):
    """{name: kind} of a stub class and its stub-only bases: "def", "property",
    "settable" (a property with a setter), "class" or "value"."""
    members = {}
    bases = [b.id for b in node.bases if isinstance(b, ast.Name) and b.id in classes]
    for body in [classes[b].body for b in bases] + [node.body]:
        for item in body:
            if isinstance(item, ast.FunctionDef):
                decorators = [d for d in item.decorator_list]
                if any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in decorators):
                    members[item.name] = "settable"
                elif any(isinstance(d, ast.Name) and d.id == "property" for d in decorators):
                    members[item.name] = "property"
                else:
                    members[item.name] = "def"
            elif isinstance(item, ast.ClassDef):
                members[item.name] = "class"
            elif isinstance(item, ast.Assign):
                members[item.targets[0].id] = "value"
            elif isinstance(item, ast.AnnAssign):
                members[item.target.id] = "value"
    return members


def runtime_kind(cls, value):
    if isinstance(value, property):
        return "settable" if value.fset is not None else "property"
    if inspect.isclass(value):
        return "class"
    if issubclass(cls, enum.Enum) and isinstance(value, cls):
        return "value"
    return "def"


def test_stub_matches_the_module():
    # Every name in the module is in the stub and the reverse; every class has exactly the
    # members of its stub, of the same kind (method, read-only or settable property, nested
    # class, enumeration member).
    tree = stub_tree()
    top = {node.name: node for node in tree.body
           if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    classes = {n.name: n for n in ast.walk(tree) if isinstance(n, ast.ClassDef)}
    public_stub = {name for name in top if not name.startswith("_")}
    assert public_stub == set(EXPECTED_ORDER)

    def compare(cls, node, where):
        stubbed = stub_members(node, classes)
        actual = {name: runtime_kind(cls, value) for name, value in runtime_members(cls).items()}
        assert set(actual) - set(stubbed) == set(), f"{where}: missing from the stub"
        extra = {name for name in set(stubbed) - set(actual)
                 if not name.startswith("__") or name in PROTOCOL}
        assert extra == set(), f"{where}: in the stub only"
        for name, kind in actual.items():
            assert stubbed[name] == kind, f"{where}.{name}: {kind} at run time"
            if kind == "class":
                nested = next(n for n in node.body
                              if isinstance(n, ast.ClassDef) and n.name == name)
                compare(getattr(cls, name), nested, f"{where}.{name}")

    for name in EXPECTED_ORDER:
        obj = getattr(orvane_api, name)
        if inspect.isclass(obj):
            compare(obj, top[name], name)
        else:
            assert isinstance(top[name], ast.FunctionDef)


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
            if not isinstance(fn, ast.FunctionDef) or (
                    fn.name.startswith("__") and fn.name not in PROTOCOL):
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
    assert checked > 100


def documentation(obj):
    """The text a user reads in help(): the object's own docstring (not one inherited) without
    pybind11's signature lines."""
    doc = inspect.cleandoc(getattr(obj, "__doc__", None) or "")
    name = getattr(obj, "__name__", "")
    lines = [line for line in doc.splitlines()
             if not (name and line.startswith(name + "(")) and line != "Overloaded function."
             and not line.startswith("1. ") and not line.startswith("2. ")]
    return "\n".join(lines).strip()


def test_every_public_name_is_documented():
    missing = []

    def walk(cls, where):
        if not documentation(cls):
            missing.append(where)
        members = runtime_members(cls)
        if "__init__" in vars(cls) and not issubclass(cls, enum.Enum):
            members["__init__"] = vars(cls)["__init__"]
        for name, value in members.items():
            if issubclass(cls, enum.Enum) and isinstance(value, cls):
                continue  # members: documented in the class docstring
            if inspect.isclass(value):
                walk(value, f"{where}.{name}")
            else:
                target = value.fget if isinstance(value, property) else value
                if isinstance(value, (staticmethod, classmethod)):
                    target = value.__func__
                if not documentation(value) and not documentation(target):
                    missing.append(f"{where}.{name}")

    for name in EXPECTED_ORDER:
        obj = getattr(orvane_api, name)
        if inspect.isclass(obj):
            walk(obj, name)
        elif not documentation(obj):
            missing.append(name)
    assert documentation(orvane_api)
    assert missing == []


def test_version_is_the_projects():
    version = os.environ.get("ORVANE_PROJECT_VERSION")
    if not version:
        pytest.skip("ORVANE_PROJECT_VERSION is not set (run the tests through ctest)")
    assert orvane_api.__version__ == version
    tool = os.environ.get("ORVANE_VERSION_TOOL")
    if tool:
        out = subprocess.run([tool, "--version"], capture_output=True, text=True, timeout=30)
        assert out.stdout.strip() == f"orvane {version}"
    library = os.environ.get("ORVANE_LIBRARY")
    if library:
        assert os.path.basename(os.path.realpath(library)) == f"liborvane.so.{version}"
        orvane_version = ctypes.CDLL(library).orvane_version
        orvane_version.restype = ctypes.c_char_p
        assert orvane_version().decode() == version
    # The wheel's metadata (pip) takes it from the same place.
    source = os.path.join(os.path.dirname(__file__), "..", "..")
    out = subprocess.run([sys.executable, "setup.py", "--version"], cwd=source,
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip().splitlines()[-1] == version, out.stderr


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
