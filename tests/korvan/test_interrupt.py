"""A long library call run through interruptible still ends at Ctrl-C or SIGTERM."""

import signal
import subprocess
import sys

import pytest

from korvan._interrupt import interruptible


def test_the_call_s_result_and_its_error_come_back_as_they_are():
    assert interruptible(divmod, 7, 2) == (3, 1)
    with pytest.raises(ZeroDivisionError):
        interruptible(divmod, 1, 0)


@pytest.mark.parametrize("signum, raised", [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGTERM, "Terminated")])
def test_a_signal_ends_the_wait_long_before_the_call(signum, raised):
    # The call holds its thread for a minute, as a decomposition of a wide table would; the
    # signal arrives a fifth of a second in, and the process ends well before the minute.
    code = f"""
import os, signal, sys, threading, time
from korvan._interrupt import interruptible

class Terminated(BaseException):
    pass

def terminated(signum, frame):
    raise Terminated

signal.signal(signal.SIGTERM, terminated)
threading.Timer(0.2, os.kill, (os.getpid(), {int(signum)})).start()
try:
    interruptible(time.sleep, 60)
except BaseException as exc:
    print(type(exc).__name__)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert done.stdout.strip() == raised
