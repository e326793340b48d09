"""The library as a user installs it: `cmake --install` into a temporary prefix and, separately,
the Debian packages unpacked into a temporary root. Against each, the C quick start is built
out of tree twice (pkg-config; a CMake project with find_package(orvane)) and run against the
installed emulator on 127.0.0.1.

CTest (test package_consumer) passes ORVANE_BUILD_DIR (the built tree), ORVANE_EXAMPLES_DIR,
ORVANE_CONSUMER_FLAGS (a sanitizer build's flags, for the programs built here) and
ORVANE_TEST_DEBS=1 where the Debian packages are built and checked too.
"""

import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

from sim_process import free_udp_port, start_halvex_sim, stop

BUILD = Path(os.environ.get("ORVANE_BUILD_DIR", "/nonexistent"))
EXAMPLES = Path(os.environ.get("ORVANE_EXAMPLES_DIR", Path(__file__).parents[2] / "examples"))
SOURCE = Path(__file__).resolve().parents[2]
FLAGS = shlex.split(os.environ.get("ORVANE_CONSUMER_FLAGS", ""))
TEST_DEBS = os.environ.get("ORVANE_TEST_DEBS") == "1"
FRAMES = 3

if not (BUILD / "CMakeCache.txt").exists():
    # Collected with the other Python tests: the build tree comes only with package_consumer.
    pytest.skip("the build tree is passed in by ctest (test package_consumer)",
                allow_module_level=True)

CONSUMER_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(quickstart C)
find_package(orvane CONFIG REQUIRED)
add_executable(quickstart quickstart.c)
target_link_libraries(quickstart PRIVATE orvane::orvane)
"""


def cache(name):
    """A value from the build tree's CMakeCache.txt."""
    match = re.search(rf"^{name}:[A-Z]+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M)
    assert match, f"{name} is not in the CMake cache"
    return match.group(1)


VERSION = cache("CMAKE_PROJECT_VERSION")
LIBDIR = cache("CMAKE_INSTALL_LIBDIR")
PYTHON_BUILT = list((BUILD / "src").glob("orvane_api*.so"))


def run(command, **kwargs):
    r = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    assert r.returncode == 0, f"{command}:\n{r.stdout}{r.stderr}"
    return r.stdout


class Layout:
    """Where an installation's files are: the prefix as the files see it, under `root` on disk
    (None for a real prefix, the unpack folder for packages)."""

    def __init__(self, root, prefix):
        self.root = root
        self.top = Path(f"{root or ''}{prefix}")
        self.libdir = self.top / LIBDIR

    def pkg_config_env(self):
        env = dict(os.environ, PKG_CONFIG_LIBDIR=str(self.libdir / "pkgconfig"))
        env.pop("PKG_CONFIG_PATH", None)
        if self.root:
            # The packages' orvane.pc says /usr; pkg-config puts the unpack folder in front.
            env["PKG_CONFIG_SYSROOT_DIR"] = str(self.root)
        return env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)])
    return Layout(None, str(prefix))


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    if not TEST_DEBS:
        pytest.skip("the Debian packages are not built in a sanitizer build")
    out = tmp_path_factory.mktemp("cpack")
    run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)])
    debs = {run(["dpkg-deb", "-f", str(d), "Package"]).strip(): d for d in out.glob("*.deb")}
    root = tmp_path_factory.mktemp("root")
    for deb in debs.values():
        run(["dpkg-deb", "-x", str(deb), str(root)])
    return debs, Layout(root, "/usr")


def layout(request, name):
    if name == "prefix":
        return request.getfixturevalue("installed")
    return request.getfixturevalue("packages")[1]


def expected_files():
    files = [f"{LIBDIR}/liborvane.so", f"{LIBDIR}/liborvane.so.0", f"{LIBDIR}/liborvane.so.{VERSION}",
             "include/orvane/orvane.h", f"{LIBDIR}/pkgconfig/orvane.pc",
             f"{LIBDIR}/cmake/orvane/orvaneConfig.cmake",
             f"{LIBDIR}/cmake/orvane/orvaneConfigVersion.cmake",
             f"{LIBDIR}/cmake/orvane/orvaneTargets.cmake",
             "share/orvane/schema/orvane_frame.capnp", "share/orvane/schema/point_group.capnp",
             "bin/orvane", "bin/halvex-sim", "bin/pointstream-sim",
             f"{LIBDIR}/wireshark/plugins/halvex.lua"]
    if PYTHON_BUILT:
        python_dir = cache("ORVANE_PYTHON_INSTALL_DIR")
        files += [f"{python_dir}/{PYTHON_BUILT[0].name}", f"{python_dir}/orvane_api.pyi"]
    return files


def test_install_is_complete_versioned_and_relocatable(installed):
    top = installed.top
    missing = [f for f in expected_files() if not (top / f).exists()]
    assert not missing
    lib = top / LIBDIR
    assert os.readlink(lib / "liborvane.so") == "liborvane.so.0"
    assert os.readlink(lib / "liborvane.so.0") == f"liborvane.so.{VERSION}"
    assert re.search(r"\(SONAME\)\s+Library soname: \[liborvane\.so\.0\]",
                     run(["readelf", "-d", str(lib / "liborvane.so.0")]))

    # No installed file names the build or the source tree; orvane.pc names the prefix used.
    # (Debug information in the binaries of a build with -g names the sources, as it should.)
    for path in top.rglob("*"):
        if not path.is_file() or path.is_symlink():
            continue
        with path.open("rb") as f:
            elf = f.read(4) == b"\x7fELF"
        if elf:
            dynamic = run(["readelf", "-d", str(path)])
            assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, path
        else:
            text = path.read_text(errors="replace")
            assert str(BUILD) not in text and str(SOURCE) not in text, path
    assert f"prefix={top}\n" in (lib / "pkgconfig/orvane.pc").read_text()

    env = installed.pkg_config_env()
    assert run(["pkg-config", "--modversion", "orvane"], env=env).strip() == VERSION
    assert run([str(top / "bin/orvane"), "--version"]).strip() == f"orvane {VERSION}"


def test_debian_packages_name_their_dependencies(packages):
    debs, root = packages
    expected = ["liborvane-dev", "liborvane0", "orvane-tools"]
    assert sorted(debs) == expected + (["python3-orvane-api"] if PYTHON_BUILT else [])
    for name, deb in debs.items():
        assert run(["dpkg-deb", "-f", str(deb), "Version"]).strip() == VERSION
        assert (root.top / "share/doc" / name / "copyright").is_file(), name
    depends = {name: run(["dpkg-deb", "-f", str(deb), "Depends"]) for name, deb in debs.items()}
    assert f"liborvane0 (= {VERSION})" in depends["liborvane-dev"]
    # From dpkg-shlibdeps: the libraries the binaries link.
    for name in ("liborvane0", "orvane-tools"):
        assert "libc6" in depends[name] and "libcapnp-" in depends[name], depends[name]
    if PYTHON_BUILT:
        assert "python3-numpy" in depends["python3-orvane-api"]
        assert "libc6" in depends["python3-orvane-api"]
    # Programs built against liborvane.so.0 get their dependency on liborvane0 from dpkg-shlibdeps.
    shlibs = run(["dpkg-deb", "--info", str(debs["liborvane0"]), "shlibs"])
    assert shlibs.strip() == f"liborvane 0 liborvane0 (>= {VERSION})"
    # dpkg's trigger refreshes the loader's cache; no package has maintainer scripts, so
    # removing one leaves no record behind.
    assert run(["dpkg-deb", "--info", str(debs["liborvane0"]), "triggers"]).strip() == \
        "activate-noawait ldconfig"
    for name, deb in debs.items():
        control = run(["dpkg-deb", "--info", str(deb)])
        assert not re.search(r"\b(preinst|postinst|prerm|postrm)\b", control), name
    # The files are where the packages' own install rules put them.
    missing = [f for f in expected_files() if not (root.top / f).exists()]
    assert not missing


def build_with_pkg_config(where, work):
    env = where.pkg_config_env()
    flags = shlex.split(run(["pkg-config", "--cflags", "--libs", "orvane"], env=env))
    binary = work / "quickstart"
    run(["cc", str(EXAMPLES / "quickstart.c"), *flags, *FLAGS, "-o", str(binary)])
    # Not in the linker's search path: the loader is told where the library is.
    return binary, {"LD_LIBRARY_PATH": str(where.libdir)}


def build_with_cmake(where, work):
    project = work / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(CONSUMER_CMAKE)
    (project / "quickstart.c").write_text((EXAMPLES / "quickstart.c").read_text())
    build = work / "build"
    configure = ["cmake", "-S", str(project), "-B", str(build), "-G", "Ninja",
                 f"-DCMAKE_PREFIX_PATH={where.top}"]
    if FLAGS:
        configure += [f"-DCMAKE_C_FLAGS={' '.join(FLAGS)}",
                      f"-DCMAKE_EXE_LINKER_FLAGS={' '.join(FLAGS)}"]
    run(configure)
    found = re.search(r"^orvane_DIR:PATH=(.*)$", (build / "CMakeCache.txt").read_text(), re.M)
    assert found and found.group(1) == str(where.libdir / "cmake/orvane"), found
    run(["cmake", "--build", str(build)])
    # CMake's build tree run path points at the imported library.
    return build / "quickstart", {}


@pytest.mark.parametrize("where", ["prefix", "packages"])
@pytest.mark.parametrize("build", [build_with_pkg_config, build_with_cmake],
                         ids=["pkg-config", "find_package"])
def test_quick_start_builds_and_runs_against_the_installation(request, where, build, tmp_path):
    installation = layout(request, where)
    binary, env = build(installation, tmp_path)

    stream_port, control_port = free_udp_port(), free_udp_port()
    sim = start_halvex_sim(str(installation.top / "bin/halvex-sim"), control_port,
                           "--stream-port", str(stream_port), "--multicast-interface", "127.0.0.1",
                           "--state", "idle", "--duration", "120")
    try:
        out = tmp_path / "quickstart.orvn"
        r = subprocess.run([str(binary), f"127.0.0.1:{control_port}", f"127.0.0.1:{stream_port}",
                            str(FRAMES), str(out)],
                           env=dict(os.environ, ORVANE_INTERFACE_ADDR="127.0.0.1", ORVANE_LOG="warn",
                                    **env),
                           cwd=tmp_path, capture_output=True, text=True, timeout=90)
    finally:
        stop(sim)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"recorded {FRAMES} frames to {out}, played back {FRAMES}" in r.stdout
