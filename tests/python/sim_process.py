"""Starting the sensor emulator (halvex-sim) for a test and stopping it again.

Plain helpers without the orvane_api module, so that the command-line tool's tests, which run
without the module's conftest, can use them too.
"""
import errno
import socket
import subprocess
import time


def free_udp_port():
    """A UDP port on 127.0.0.1 that is free right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            return e.errno == errno.EADDRINUSE
        return False


def start_halvex_sim(program, control_port, *args, timeout_s=10):
    """Starts `program` with its control socket on 127.0.0.1:`control_port` and the given
    arguments, and returns once that socket is bound (the emulator answers from then on)."""
    proc = subprocess.Popen([program, "--control", f"127.0.0.1:{control_port}", *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + timeout_s
    while not _bound(control_port):
        if proc.poll() is not None:
            raise RuntimeError(f"halvex-sim exited with status {proc.returncode} while starting")
        if time.monotonic() > end:
            stop(proc)
            raise RuntimeError(f"halvex-sim did not bind 127.0.0.1:{control_port} in {timeout_s} s")
        time.sleep(0.01)
    return proc


def stop(proc):
    """Stops the emulator (SIGTERM, then SIGKILL after 10 s) and waits for it."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
