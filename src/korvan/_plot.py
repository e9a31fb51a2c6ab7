"""The heatmap of pairwise scores, readable however many columns the table has."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

import numpy as np
import pandas as pd

# More columns than this and the names can no longer be read: the most relevant ones are drawn.
MOST_COLUMNS = 30


def pair_matrices(candidates: pd.DataFrame, combos: list[tuple[int, ...]], names: list[str],
                  ) -> tuple[np.ndarray, np.ndarray, tuple[str, str]]:
    n = len(names)
    left = np.full((n, n), np.nan)
    right = np.full((n, n), np.nan)
    if "gain" in candidates:
        # R² against the residual of the raw features: of the pair's product, and the best of any of its columns.
        titles = ("pairs: product, R² on residual", "pairs: best column, R² on residual")
        for combo, kind, operators, gain in zip(combos, candidates["kind"], candidates["operators"],
                                                candidates["gain"]):
            if len(combo) == 2:
                a, b = combo
                if kind == "product" and operators == ("identity", "identity"):
                    left[a, b] = left[b, a] = gain
                right[a, b] = right[b, a] = np.fmax(right[a, b], gain)
    else:
        titles = ("pairwise interactions: mutual information (nats)", "pairwise interactions: |Pearson|")
        for combo, score_mi, score_pearson in zip(combos, candidates["mutual_info"], candidates["pearson"]):
            if len(combo) <= 2:  # the diagonal holds the raw feature's own score
                a, b = combo[0], combo[-1]
                left[a, b] = left[b, a] = score_mi
                right[a, b] = right[b, a] = abs(score_pearson)
    return left, right, titles


def most_relevant(matrix: np.ndarray, count: int) -> np.ndarray:
    """Positions of the count columns with the strongest pairs, in table order."""
    strongest = np.nan_to_num(np.fmax.reduce(matrix, axis=1, initial=-np.inf), nan=-np.inf)
    return np.sort(np.argsort(-strongest, kind="stable")[:count])


def math_text_escaped(name: str) -> str:
    """A column name as matplotlib draws it literally: a pair of dollar signs would start math text."""
    return name.replace("$", r"\$")


def write_heatmap(candidates: pd.DataFrame, combos: list[tuple[int, ...]], names: list[str], path: Path,
                  picks: Sequence[tuple[int, ...]] = ()) -> None:
    """Both panels on one colour scale; the pairs of the added columns (picks) outlined."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    left, right, titles = pair_matrices(candidates, combos, names)
    shown = most_relevant(np.fmax(left, right), MOST_COLUMNS)
    labels = [math_text_escaped(names[j]) for j in shown]
    n = len(shown)
    cell = {j: i for i, j in enumerate(shown)}
    picked = [(cell[a], cell[b]) for a, b in (p for p in picks if len(p) == 2) if a in cell and b in cell]
    both = np.concatenate([left[np.ix_(shown, shown)].ravel(), right[np.ix_(shown, shown)].ravel()])
    top = float(np.nanmax(both)) if np.isfinite(both).any() else 1.0
    fig, axes = plt.subplots(1, 2, figsize=(max(8, 0.5 * n + 6), max(4, 0.25 * n + 3)), constrained_layout=True)
    for ax, matrix, title in ((axes[0], left, titles[0]), (axes[1], right, titles[1])):
        image = ax.imshow(matrix[np.ix_(shown, shown)], cmap="viridis", vmin=0.0, vmax=top or 1.0)
        ax.set_title(title)
        ax.set_xticks(range(n), labels, rotation=90)
        ax.set_yticks(range(n), labels)
        for a, b in picked:
            for x, y in ((a, b), (b, a)):
                ax.add_patch(Rectangle((x - 0.5, y - 0.5), 1, 1, fill=False, edgecolor="red", linewidth=2))
    fig.colorbar(image, ax=list(axes), shrink=0.8)
    notes = ["outlined: the pairs of the added columns" if picks else "no column was added: no pair adds enough"]
    if n < len(names):
        notes.append(f"the {n} of {len(names)} columns with the strongest pairs")
    fig.suptitle("; ".join(notes))
    fig.savefig(path, dpi=100, format="png")
    plt.close(fig)
