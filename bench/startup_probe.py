"""Time from process start to the first /api/health answer, and resident memory at rest."""
import os
import socket
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1]
port = int(sys.argv[2])
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
times = []
rss = []
for _ in range(runs):
    data = tempfile.mkdtemp(prefix="quorvane-start-")
    env = dict(os.environ, QUORVANE_DATA_DIR=data, QUORVANE_PORT=str(port))
    start = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"GET /api/health HTTP/1.0\r\n\r\n")
                answer = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
                if b" 200 " in answer.split(b"\r\n", 1)[0]:
                    break
        except OSError:
            time.sleep(0.0005)
    times.append((time.perf_counter() - start) * 1000)
    time.sleep(1.0)
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss.append(int(line.split()[1]) / 1024)
    proc.terminate()
    proc.wait()
times.sort()
print(f"start-to-first-health ms: median {times[len(times)//2]:.1f} min {times[0]:.1f} max {times[-1]:.1f} (n={runs})")
print(f"resident memory at rest MB: median {sorted(rss)[len(rss)//2]:.1f} max {max(rss):.1f}")
