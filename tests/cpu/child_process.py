"""Runs korvan_cpu code in a child process: under a limited address space, or
interrupted by SIGINT as Ctrl-C would do, where the test process itself must
not be exposed."""

import os
import signal
import subprocess
import sys
import textwrap
import time

# The sanitizer runtime maps terabytes of shadow memory, so an address-space
# limit cannot be set under it.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

_LIMIT_PRELUDE = """
import resource

def _limit_address_space(margin):
    with open("/proc/self/status") as status:
        vm_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm_kb * 1024 + margin, resource.RLIM_INFINITY))
"""


def run_with_memory_margin(setup, call, margin_bytes):
    """Runs `setup`, then `call` with the address space limited to what is in
    use after setup plus `margin_bytes`; returns the child's output lines."""
    script = "\n".join([_LIMIT_PRELUDE, textwrap.dedent(setup),
                        f"_limit_address_space({margin_bytes})", textwrap.dedent(call)])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=_ENV, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def run_interrupted(setup, call, delay=0.5):
    """Runs `setup`, starts `call` and sends SIGINT `delay` seconds later;
    returns the child's output lines. `call` must print what it saw; it can
    read the monotonic clock time at which the signal was sent (shared by
    both processes) with `signal_sent()`."""
    prelude = "import sys\ndef signal_sent():\n    return float(sys.stdin.readline())\n"
    script = "\n".join([prelude, textwrap.dedent(setup), "print('started', flush=True)", textwrap.dedent(call)])
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=_ENV)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(input=f"{sent!r}\n", timeout=300)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    return out.splitlines()
