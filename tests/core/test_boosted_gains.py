"""The boosted score of candidate columns: an honest Newton step on quantile bins, checked against
a plain numpy statement of it, and the screen's boosted mode built on it."""

import numpy as np
import pytest

import korvan_core as kc


def reference_gain(column, gradients, hessians):
    """Edges at the quantiles of evenly spaced rows; each half's per-bin step judged on the other."""
    n = len(column)
    g, h = gradients.reshape(n, -1), hessians.reshape(n, -1)
    bins = min(max(n // 50, 4), 32)
    m = min(n, 1024)
    sample = np.sort([column[k * n // m] for k in range(m) if np.isfinite(column[k * n // m])])
    edges = []
    for q in range(1, bins):
        edge = sample[q * len(sample) // bins]
        if edge > sample[0] and (not edges or edge > edges[-1]):
            edges.append(edge)
    if not edges:
        return 0.0
    at = np.searchsorted(edges, column, side="right")
    half = np.arange(n) % 2
    reduction, total = 0.0, 0.0
    for r in range(g.shape[1]):
        prior = 4.0 * h[:, r].mean()
        total += 0.5 * (g[:, r] ** 2).sum() / h[:, r].mean()
        for b in range(len(edges) + 1):
            for fitted in (0, 1):
                fit, judged = (at == b) & (half == fitted), (at == b) & (half != fitted)
                step = -g[fit, r].sum() / (h[fit, r].sum() + prior)
                reduction -= g[judged, r].sum() * step + 0.5 * h[judged, r].sum() * step**2
    return reduction / total


@pytest.mark.parametrize("outputs", [1, 3])
@pytest.mark.parametrize("n", [9, 300, 2500])
def test_gains_equal_the_reference(n, outputs):
    rng = np.random.default_rng(n + outputs)
    x = rng.normal(size=(n, 3))
    x[:, 2] = np.round(x[:, 2])  # ties: equal edges merge
    gradients = np.column_stack([np.sin(2 * x[:, 0]) + rng.normal(size=n) for _ in range(outputs)])
    hessians = rng.uniform(0.1, 1.0, size=(n, outputs))
    gains = kc.boosted_gains(x, gradients, hessians)
    expected = [reference_gain(x[:, j], gradients, hessians) for j in range(3)]
    np.testing.assert_allclose(gains, expected, rtol=1e-9, atol=1e-12)


def test_a_column_that_explains_the_gradients_gains_and_noise_does_not():
    rng = np.random.default_rng(0)
    n = 4000
    signal, noise = rng.normal(size=n), rng.normal(size=n)
    gradients = np.tanh(signal) + 0.3 * rng.normal(size=n)
    gains = kc.boosted_gains(np.column_stack([signal, noise, np.ones(n)]), gradients, np.ones(n))
    assert gains[0] > 0.5
    # A step fitted to noise on one half costs on the other: below zero, by about what 32 bins fit.
    assert -0.05 < gains[1] < 0.0
    assert gains[2] == 0.0  # a constant has no bins


@pytest.mark.parametrize(("gradients", "hessians", "message"), [
    (np.array([1.0, np.nan, 0.0]), np.ones(3), "gradients must be finite"),
    (np.ones(3), np.array([1.0, 0.0, 1.0]), "hessians must be finite and positive"),
    (np.ones(3), np.array([1.0, np.inf, 1.0]), "hessians must be finite"),
    (np.ones(2), np.ones(3), "gradients must have one value per row"),
    (np.ones((3, 2)), np.ones((3, 1)), "hessians must have the shape of gradients"),
])
def test_refuses_bad_derivatives(gradients, hessians, message):
    with pytest.raises(ValueError, match=message):
        kc.boosted_gains(np.ones((3, 1)), gradients, hessians)
    with pytest.raises(ValueError, match=message):
        kc.boosted_screen(np.ones((3, 1)), gradients, hessians, np.ones((1, 5), np.uint8))


def test_screen_scores_a_candidate_beyond_its_members():
    rng = np.random.default_rng(1)
    n = 3000
    X = rng.normal(size=(n, 3))
    gradients = np.column_stack([X[:, 0] * X[:, 1] + 0.5 * X[:, 0], X[:, 2]])
    hessians = rng.uniform(0.5, 1.0, size=(n, 2))
    screen = kc.boosted_screen(X, gradients, hessians, np.ones((3, 5), np.uint8))
    keys, scores, ordinals, scored = screen.score(np.array([[0, 1, -1], [0, -1, -1], [1, 2, -1]]), 0, 10**9, 500)
    members = np.maximum(kc.boosted_gains(X, gradients, hessians), 0.0)
    assert scored == len(keys)
    for key, score in zip(keys, scores):
        a, op_a, b, op_b, join, _ = key
        assert b >= 0 or b == -1
        column = kc.derived_columns(X, key[None], kc.learn_centres(X, key[None]))[0]
        bar = members[a] + (members[b] if b >= 0 else 0.0)
        assert score == kc.boosted_gains(column[:, None], gradients, hessians)[0] - bar
    best = keys[0]
    assert (best[0], best[2], best[4]) == (0, 1, 0)  # a product of the first two features
    # Scored in two calls, the kept candidates and their scores are the same.
    first = screen.score(np.array([[0, 1, -1]]), 0, 10**9, 500)
    rest = screen.score(np.array([[0, -1, -1], [1, 2, -1]]), first[3], 10**9, 500)
    merged = np.concatenate([first[1], rest[1]])
    np.testing.assert_array_equal(np.sort(merged)[::-1], scores)
