"""How much later HalvexClient.receive_frame() hands a frame to Python than the frame arrives at
the client, as a distribution over many frames.

    PYTHONPATH=build/src /usr/bin/python3 bench/python_receive_bench.py build/tools/halvex-sim [N]

Starts halvex-sim on loopback, a client that stamps frames with the host's clock (each frame
carries the kernel's receive time of its first datagram) and puts the sensor into PointCloud at
20 frames per second. Then it takes 2 x N frames (default N = 100), alternately

  - with a loop that calls try_receive_frame() without pause, which sees a frame within a call's
    time (microseconds) of its arrival at the client: the reference, and
  - with receive_frame(), which waits without the interpreter lock until the frame is there,

and times each from the frame's time stamp to the moment the call returned it. Both ways see the
same stream, frame span and pipeline, alternating frame by frame, so the difference between the
two distributions is what the blocking wait adds.
"""
import os
import socket
import statistics
import subprocess
import sys
import time

import orvane_api as ov


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentiles(values_ms):
    ordered = sorted(values_ms)

    def at(q):
        return ordered[min(len(ordered) - 1, int(q * len(ordered)))]

    return {"min": ordered[0], "p50": statistics.median(ordered), "p90": at(0.90),
            "p99": at(0.99), "max": ordered[-1]}


def measure(sim, frames):
    control, stream = free_port(), free_port()
    proc = subprocess.Popen([sim, "--control", f"127.0.0.1:{control}", "--stream-port",
                             str(stream), "--state", "idle", "--scene", "wall:10", "--duration",
                             "600", "--log", "warn"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        config = ov.HalvexConfig()
        config.bind_addr = f"127.0.0.1:{stream}"
        config.interface_addr = "127.0.0.1"
        config.fpga_target_addr = f"127.0.0.1:{control}"
        config.use_msg_timestamp = False
        with ov.HalvexClient(config) as client:
            client.wait_for_heartbeat()
            command = ov.SdlCommand()
            command.configure(ov.SdlState.PointCloud, 20.0, 45.0, 0.0, 6.0)
            status = client.send_sdl_blocking(command)
            if status != ov.SdlStatus.Applied:
                sys.exit(f"PointCloud not applied: {status}")
            for _ in range(10):  # settle: the first frames after the switch
                client.receive_frame(timeout=5)
            spin, wait = [], []
            for i in range(2 * frames):
                if i % 2 == 0:
                    frame = None
                    while frame is None:
                        frame = client.try_receive_frame()
                    returned = time.time()
                    spin.append((returned - frame.timestamp) * 1e3)
                else:
                    frame = client.receive_frame(timeout=5)
                    returned = time.time()
                    if frame is None:
                        sys.exit("no frame within 5 s")
                    wait.append((returned - frame.timestamp) * 1e3)
            summary = repr(client)
        return spin, wait, summary
    finally:
        proc.terminate()
        proc.wait()


def main():
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: python_receive_bench.py HALVEX_SIM [FRAMES]")
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    spin, wait, summary = measure(sys.argv[1], frames)
    a, b = percentiles(spin), percentiles(wait)
    print(f"{frames} frames each way, ms from the frame's time stamp (first datagram received) "
          "to the call's return")
    print(f"{'':28}" + "".join(f"{k:>9}" for k in a))
    print(f"{'try_receive_frame() loop':28}" + "".join(f"{v:9.3f}" for v in a.values()))
    print(f"{'receive_frame()':28}" + "".join(f"{v:9.3f}" for v in b.values()))
    print(f"{'added by receive_frame()':28}" +
          "".join(f"{b[k] - a[k]:+9.3f}" for k in a))
    print(summary)


if __name__ == "__main__":
    main()
