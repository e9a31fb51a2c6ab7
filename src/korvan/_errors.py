"""The command's failures that it reports in one line."""


class UsageError(Exception):
    """A bad option or an unreadable input: exit code 2."""


class WriteFailed(Exception):
    """An output could not be written: exit code 1."""


class ClusterLost(RuntimeError):
    """The Dask cluster lost its workers mid-run: exit code 1."""
