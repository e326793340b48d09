"""setuptools shim: builds the orvane_api module with CMake and packs it with its type stub.

The CMake configuration builds only what the module needs (no tests, no benchmarks) in
build-python/ of the source tree, for the interpreter that runs this build. Extra CMake
arguments can be given in the environment variable ORVANE_CMAKE_ARGS. ORVANE_CMAKE_BUILD_DIR
names an already configured CMake build tree to take the module from instead (scripts/package
packs the module of its Debian packages' build this way); it is built there, not configured.
The version is the CMake project's.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*orvane\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project(orvane VERSION ...)")
    return match.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        given = os.environ.get("ORVANE_CMAKE_BUILD_DIR")
        if given:
            build_dir = Path(given).resolve()
            if not (build_dir / "CMakeCache.txt").exists():
                raise RuntimeError(f"ORVANE_CMAKE_BUILD_DIR={given}: no configured CMake tree")
        else:
            build_dir = Path(self.build_temp).resolve() / "cmake"
            self.configure(build_dir)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "orvane_api",
                               "-j", jobs])
        built = sorted(build_dir.glob("src/orvane_api*.so"))
        if not built:
            raise RuntimeError(f"the CMake build left no orvane_api module in {build_dir}/src")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target)
        shutil.copy2(ROOT / "src" / "python" / "orvane_api.pyi", target.parent / "orvane_api.pyi")

    @staticmethod
    def configure(build_dir):
        """Configures build_dir for the module alone, for the interpreter running this build."""
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release", "-DORVANE_BUILD_TESTS=OFF",
                     "-DORVANE_BUILD_BENCH=OFF", "-DORVANE_VIEWER=OFF",
                     # A user's compiler may warn where ours does not: warnings do not stop
                     # an installation (CI builds with ORVANE_WERROR=ON).
                     "-DORVANE_WERROR=OFF",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        # Extra CMake arguments, e.g. ORVANE_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo".
        configure += shlex.split(os.environ.get("ORVANE_CMAKE_ARGS", ""))
        subprocess.check_call(configure)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("orvane_api")],
    cmdclass={"build_ext": CMakeBuild},
    # Not build/: that is the CMake build directory of scripts/test.
    options={"build": {"build_base": "build-python"}},
)
