"""The command's failures that are the user's to mend."""


class UsageError(Exception):
    """A bad option or an unreadable input: reported in one line, exit code 2."""
