"""Resident memory of the running process, for the benchmarks' peak figures."""

import resource


def _status_mib(field):
    """A VmXXX line of /proc/self/status in MiB, or None where there is none."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def reset_peak():
    """Starts a new peak from the present resident size (Linux); elsewhere the
    peak stays the process's lifetime peak."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        pass


def current_rss_mib():
    rss = _status_mib("VmRSS")
    return rss if rss is not None else peak_rss_mib()


def peak_rss_mib():
    peak = _status_mib("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
