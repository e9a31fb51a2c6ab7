"""Code that runs a statement in a new sub-interpreter and prints the error it raised, on every
supported Python. The sub-interpreter is of the legacy kind (the main interpreter's lock, no
check of extension modules by the interpreter), so that what refuses an import is the module's
own rule, as under Python 3.10 and 3.11, where it is the only kind."""

import sys


def probe(statement: str) -> str:
    if sys.version_info >= (3, 13):
        return ("import _interpreters as interpreters\n"
                "sub = interpreters.create('legacy')\n"
                f"failure = interpreters.run_string(sub, {statement!r})\n"
                "if failure is not None:\n"
                "    print(f\"<class '{failure.type.__name__}'>: {failure.msg}\")\n")
    create = "interpreters.create(isolated=False)" if sys.version_info >= (3, 12) else "interpreters.create()"
    return ("import _xxsubinterpreters as interpreters\n"
            f"sub = {create}\n"
            "try:\n"
            f"    interpreters.run_string(sub, {statement!r})\n"
            "except interpreters.RunFailedError as error:\n"
            "    print(error)\n")
