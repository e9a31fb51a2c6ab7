"""The command's files, written whole or not at all: each to a hidden temporary name in the
output folder, then all renamed once every one is complete."""

from __future__ import annotations

import csv
import os
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

from korvan import _search
from korvan._errors import UsageError, WriteFailed


def prepare_out(out: Path) -> bool:
    """Creates the output folder and proves it writable before the work starts; True when it
    was created here (and may be removed again if the run fails)."""
    created = not out.exists()
    try:
        out.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=out):
            pass
    except OSError as exc:
        raise UsageError(f"--out: cannot write to {out}: {exc.strerror or exc}") from None
    return created


def remove_if_empty(out: Path) -> None:
    try:
        out.rmdir()
    except OSError:
        pass


def write_all(out: Path, writers: dict[str, Callable[[Path], None]]) -> None:
    """Writes each file through its writer to a temporary name, then renames them all; on any
    failure the temporary files are removed and no file of this run is left."""
    done: list[tuple[Path, Path]] = []
    current = out
    try:
        for name, write in writers.items():
            current = out / name
            descriptor, part = tempfile.mkstemp(dir=out, prefix=f".{name}.", suffix=".part")
            os.close(descriptor)
            done.append((Path(part), out / name))
            write(Path(part))
            descriptor = os.open(part, os.O_RDONLY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        # mkstemp makes its files private: each takes the mode a file created here would have.
        mode = 0o666 & ~current_umask()
        for temporary, current in done:
            os.chmod(temporary, mode)
            os.replace(temporary, current)
    except OSError as exc:
        raise WriteFailed(f"cannot write {current}: {exc.strerror or exc}") from None
    finally:
        for temporary, _ in done:
            temporary.unlink(missing_ok=True)


def current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def float32_text(value: float) -> str:
    """The shortest text that reads back as the same float32 (scores are float32 values)."""
    return "" if np.isnan(value) else str(np.float32(value))


def candidates_writer(candidates: Any, adds: dict[int, float], descriptions: dict[int, str]) -> Callable[[Path], None]:
    """The ranked candidates; those of the rows in adds are the added columns, with what each adds
    (as the summary and the table give it) and its description."""
    def write(path: Path) -> None:
        with open(path, "w", newline="", encoding="utf-8") as handle:
            write_rows(csv.writer(handle))

    def write_rows(writer: Any) -> None:
        scores = [*_search.METRICS, *(["gain"] if "gain" in candidates else [])]
        classes = list(candidates["class"]) if "class" in candidates else None
        writer.writerow(["rank", "expression", "members", "added", "adds",
                         *(["residual" if s == "gain" else s for s in scores]), *(["class"] if classes else []),
                         "description"])
        for k, row in enumerate(candidates.itertuples(index=False)):
            added = k in adds
            writer.writerow([k + 1, row.expression, ";".join(row.members), int(added),
                             float32_text(adds[k]) if added else "",
                             *(float32_text(getattr(row, score)) for score in scores),
                             *([classes[k]] if classes else []),
                             descriptions[k] if added else ""])
    return write


def text_writer(text: str) -> Callable[[Path], None]:
    def write(path: Path) -> None:
        path.write_text(text, encoding="utf-8")
    return write
