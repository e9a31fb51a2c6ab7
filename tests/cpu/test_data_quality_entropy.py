"""DataQualityAnalyzer: value keys, normalised entropy, feature classes and the three filters."""

import ctypes
import ctypes.util
import math
import random
from fractions import Fraction

import numpy as np
import pytest

import child_process

korvan_cpu = pytest.importorskip("korvan_cpu")

NAN = float("nan")
INF = float("inf")
DROP_CONSTANT = "DROP: Constant feature provides no information"
ID_COLUMN = "ID COLUMN: Each value unique - use for indexing, not modeling"
HIGH_CARDINALITY = "HIGH CARDINALITY: Possible ID/datetime - investigate before using"
KEEP = "KEEP: Good variance for modeling"

# ---- an independent single-precision reference ----

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.log2f.restype = ctypes.c_float
_libm.log2f.argtypes = [ctypes.c_float]


def log2f(x):
    return np.float32(_libm.log2f(float(x)))


def reference_key(x):
    with np.errstate(over="ignore"):
        product = np.float32(x) * np.float32(1e6)
    if np.isinf(product):
        return 2**63 - 1 if product > 0 else -(2**63)
    exact = Fraction(float(product))
    rounded = math.floor(abs(exact) + Fraction(1, 2)) * (1 if exact >= 0 else -1)
    return min(max(rounded, -(2**63)), 2**63 - 1)


def reference_analysis(values, low=0.1, high=0.95, categorical_max=50):
    """(entropy, unique_count, unique_ratio, type, recommendation) by the rules, in float32."""
    x = np.asarray(values, dtype=np.float32)
    n = len(x)
    if n == 0:
        return 0.0, 0, 0.0, "constant", "Empty feature - remove"
    counts = {}
    for v in x[np.isfinite(x)]:
        key = reference_key(v)
        counts[key] = counts.get(key, 0) + 1
    n32 = np.float32(n)
    h = np.float32(-0.0)
    for c in counts.values():
        p = np.float32(c) / n32
        h = np.float32(h + -(p * log2f(p)))
    m = log2f(n32)
    entropy = h / m if m > 0 else np.float32(0.0)
    unique = len(counts)
    ratio = np.float32(unique) / n32
    if unique < 2:
        kind, text = "constant", DROP_CONSTANT
    elif unique == n:
        kind, text = "unique_id", ID_COLUMN
    elif entropy < np.float32(low):
        kind, text = "low_variance", f"CONSIDER DROP: Very low variance (entropy={float(entropy):.3f})"
    elif ratio > np.float32(high):
        kind, text = "high_cardinality", HIGH_CARDINALITY
    elif unique <= categorical_max:
        kind, text = "categorical", f"CATEGORICAL: {unique} unique values - consider encoding"
    else:
        kind, text = "normal", KEEP
    return float(entropy), unique, float(ratio), kind, text


def f32(x):
    return float(np.float32(x))


def next_f32(x, direction):
    return float(np.nextafter(np.float32(x), np.float32(direction)))


def analyze(values, **settings):
    (report,) = korvan_cpu.DataQualityAnalyzer(**settings).analyze_entropy([values])
    assert report[0] == 0
    return report[1:]


ZEROS_AND_ONE = [0.0] * 99 + [1.0]
THREE_BY_THREE = [1.0, 2.0, 3.0] * 3
SIXTY_TWICE = [float(i) for i in range(60)] * 2
MOSTLY_DISTINCT = [float(i) for i in range(96)] + [500.0, 500.0, 600.0, 600.0]

# ---- worked examples ----


@pytest.mark.parametrize(
    "values, entropy, unique_count, unique_ratio, kind, text",
    [
        ([], 0.0, 0, 0.0, "constant", "Empty feature - remove"),
        ([5.0, 5.0, 5.0], -0.0, 1, f32(1 / 3), "constant", DROP_CONSTANT),
        ([NAN, NAN], -0.0, 0, 0.0, "constant", DROP_CONSTANT),
        ([7.0], 0.0, 1, 1.0, "constant", DROP_CONSTANT),
        ([1.0, 2.0, 3.0, 4.0, 5.0], 1.0, 5, 1.0, "unique_id", ID_COLUMN),
        (ZEROS_AND_ONE, 0.01216, 2, f32(0.02), "low_variance", "CONSIDER DROP: Very low variance (entropy=0.012)"),
        (THREE_BY_THREE, 0.5, 3, f32(1 / 3), "categorical", "CATEGORICAL: 3 unique values - consider encoding"),
        (SIXTY_TWICE, 0.855, 60, 0.5, "normal", KEEP),
        (MOSTLY_DISTINCT, 0.994, 98, f32(0.98), "high_cardinality", HIGH_CARDINALITY),
        ([1.0, 2.0, NAN], 0.667, 2, f32(2 / 3), "categorical", "CATEGORICAL: 2 unique values - consider encoding"),
        ([INF, -INF, 4.0], 0.3333, 1, f32(1 / 3), "constant", DROP_CONSTANT),
    ],
)
def test_worked_examples(values, entropy, unique_count, unique_ratio, kind, text):
    got = analyze(values)
    assert got[1:] == (unique_count, unique_ratio, kind, text)
    assert got[0] == pytest.approx(entropy, abs=5e-4)
    assert math.copysign(1.0, got[0]) == math.copysign(1.0, entropy)
    assert got[:3] == reference_analysis(values)[:3]


def test_no_features_give_no_reports():
    analyzer = korvan_cpu.DataQualityAnalyzer()
    assert analyzer.analyze_entropy([]) == []
    for select in (analyzer.get_features_to_drop, analyzer.get_id_features, analyzer.get_categorical_features):
        assert select([]) == []


def test_an_empty_feature_is_dropped():
    analyzer = korvan_cpu.DataQualityAnalyzer()
    assert analyzer.analyze_entropy([[]]) == [(0, 0.0, 0, 0.0, "constant", "Empty feature - remove")]
    assert analyzer.get_features_to_drop([[]]) == [0]


# ---- value keys ----

TIE = 2.499999936844688e-06  # times 1e6 in single precision is exactly 2.5


@pytest.mark.parametrize(
    "values, unique_count",
    [
        ([1.0, 1.0000001], 1),
        ([1e13, 2e13], 1),  # both saturate to the largest key
        ([1e13, 9.223372e12], 1),  # a product of exactly 2^63 saturates
        ([1e13, 9.2e12], 2),
        ([-1e13, -2e13], 1),
        ([-1e13, -9.223372e12], 1),
        ([-1e13, -9.2e12], 2),
        ([1e13, -1e13, 0.0], 3),
        ([3e38, 1e30], 1),  # an overflowed product saturates too
        ([-3e38, -1e30], 1),
        ([TIE, 3e-6], 1),  # halves go away from zero
        ([TIE, 2e-6], 2),
        ([-TIE, -3e-6], 1),
        ([4.999999987376214e-07, 1e-06], 1),  # the product is rounded to single precision first
        ([1e-7, 0.0, -0.0, -4e-7], 1),
        ([0.0, INF, -INF, NAN], 1),  # non-finite values are never counted
    ],
)
def test_values_count_by_key(values, unique_count):
    assert analyze(values)[1] == unique_count
    assert reference_analysis(values)[1] == unique_count


# ---- classification rules ----


def entropy_of(values):
    return analyze(values)[0]


def ratio_of(values):
    return analyze(values)[2]


@pytest.mark.parametrize(
    "values, settings, kind",
    [
        # each rule's boundary, from both sides
        (ZEROS_AND_ONE, dict(low_entropy_threshold=entropy_of(ZEROS_AND_ONE)), "categorical"),
        (ZEROS_AND_ONE, dict(low_entropy_threshold=next_f32(entropy_of(ZEROS_AND_ONE), 1)), "low_variance"),
        (MOSTLY_DISTINCT, dict(high_cardinality_ratio=ratio_of(MOSTLY_DISTINCT)), "normal"),
        (MOSTLY_DISTINCT, dict(high_cardinality_ratio=next_f32(ratio_of(MOSTLY_DISTINCT), 0)), "high_cardinality"),
        (THREE_BY_THREE, dict(categorical_max=3), "categorical"),
        (THREE_BY_THREE, dict(categorical_max=2), "normal"),
        # the defaults' boundaries: 50 distinct values, a ratio of exactly 0.95
        ([float(i % 50) for i in range(100)], {}, "categorical"),
        ([float(i % 51) for i in range(102)], {}, "normal"),
        ([float(i) for i in range(95)] + [0.0] * 5, {}, "normal"),
        ([float(i) for i in range(96)] + [0.0] * 4, {}, "high_cardinality"),
        # NaN thresholds never match
        (ZEROS_AND_ONE, dict(low_entropy_threshold=NAN), "categorical"),
        (MOSTLY_DISTINCT, dict(high_cardinality_ratio=NAN), "normal"),
        # earlier rules win
        ([5.0, 5.0], dict(low_entropy_threshold=2.0, high_cardinality_ratio=-1.0), "constant"),
        ([1.0, 2.0], dict(low_entropy_threshold=2.0, high_cardinality_ratio=-1.0), "unique_id"),
        (ZEROS_AND_ONE, dict(high_cardinality_ratio=-1.0), "low_variance"),
        (THREE_BY_THREE, dict(high_cardinality_ratio=0.0), "high_cardinality"),
        (SIXTY_TWICE, dict(categorical_max=2**64 - 1), "categorical"),
        (SIXTY_TWICE, dict(categorical_max=0, low_entropy_threshold=-INF), "normal"),
    ],
)
def test_classification_rules(values, settings, kind):
    assert analyze(values, **settings)[3] == kind


def test_entropy_text_rounds_ties_to_even():
    # 2^16 values: log2(n) is 16, so two even halves give exactly 1/16 and eight even parts 3/16.
    n = 1 << 16
    halves = [float(i % 2) for i in range(n)]
    eighths = [float(i % 8) for i in range(n)]
    assert analyze(halves)[::4] == (0.0625, "CONSIDER DROP: Very low variance (entropy=0.062)")
    assert analyze(eighths, low_entropy_threshold=0.2)[::4] == (0.1875, "CONSIDER DROP: Very low variance (entropy=0.188)")


def test_filters_select_by_class():
    data = [
        [5.0, 5.0, 5.0, 5.0],  # constant
        [1.0, 2.0, 3.0, 4.0],  # unique_id
        THREE_BY_THREE,  # categorical
        ZEROS_AND_ONE,  # low_variance
        MOSTLY_DISTINCT,  # high_cardinality
        SIXTY_TWICE,  # normal
        [],  # constant
        [1.0, 1.0, 2.0],  # categorical
    ]
    analyzer = korvan_cpu.DataQualityAnalyzer()
    kinds = [report[4] for report in analyzer.analyze_entropy(data)]
    assert kinds == ["constant", "unique_id", "categorical", "low_variance", "high_cardinality", "normal",
                     "constant", "categorical"]
    assert analyzer.get_features_to_drop(data) == [0, 3, 6]
    assert analyzer.get_id_features(data) == [1, 4]
    assert analyzer.get_categorical_features(data) == [2, 7]


# ---- cross-checks ----


def random_feature(rng):
    n = rng.choice([0, 1, 2, 3, rng.randrange(4, 40), rng.randrange(40, 400)])
    kind = rng.choice(["pool", "skewed", "ids", "continuous", "tiny"])
    if kind == "pool":
        pool = [rng.uniform(-100, 100) for _ in range(rng.randrange(1, 70))]
        values = [rng.choice(pool) for _ in range(n)]
    elif kind == "skewed":
        values = [0.0 if rng.random() < 0.97 else float(rng.randrange(3)) for _ in range(n)]
    elif kind == "ids":
        values = [float(i) for i in rng.sample(range(10 * n + 1), n)]
        if n > 1 and rng.random() < 0.5:
            values[-1] = values[0]
    elif kind == "continuous":
        values = [rng.gauss(0.0, 1.0) for _ in range(n)]
    else:  # keys collide around the rounding of 1e-6 steps
        values = [rng.uniform(-3e-6, 3e-6) for _ in range(n)]
    for i in range(n):
        if rng.random() < 0.03:
            values[i] = rng.choice([NAN, INF, -INF])
    return values


def random_settings(rng):
    return dict(
        low_entropy_threshold=rng.choice([0.1, rng.uniform(0.0, 1.0)]),
        high_cardinality_ratio=rng.choice([0.95, rng.uniform(0.3, 1.0)]),
        categorical_max=rng.choice([50, rng.randrange(0, 80)]),
    )


@pytest.mark.parametrize("seed", range(6))
def test_against_the_reference(seed):
    rng = random.Random(seed)
    settings = random_settings(rng)
    data = [random_feature(rng) for _ in range(60)]
    analyzer = korvan_cpu.DataQualityAnalyzer(**settings)
    reports = analyzer.analyze_entropy(data)
    expected = [
        reference_analysis(values, settings["low_entropy_threshold"], settings["high_cardinality_ratio"],
                           settings["categorical_max"])
        for values in data
    ]
    assert [r[0] for r in reports] == list(range(len(data)))
    for got, want in zip(reports, expected):
        assert got[1] == pytest.approx(want[0], rel=1e-6, abs=1e-7)
        assert got[2:] == want[1:]
    kinds = [want[3] for want in expected]
    assert analyzer.get_features_to_drop(data) == [i for i, k in enumerate(kinds) if k in ("constant", "low_variance")]
    assert analyzer.get_id_features(data) == [i for i, k in enumerate(kinds) if k in ("high_cardinality", "unique_id")]
    assert analyzer.get_categorical_features(data) == [i for i, k in enumerate(kinds) if k == "categorical"]


def test_a_feature_gives_the_same_report_whatever_its_neighbours():
    rng = np.random.default_rng(7)
    data = []
    for i in range(48):
        n = int(rng.integers(1, 20000))
        distinct = [n, 3, n // 2 + 1, 40][i % 4]
        data.append(rng.integers(0, distinct, n).astype(np.float32) * np.float32(0.37))
    data = [list(map(float, feature)) for feature in data]
    analyzer = korvan_cpu.DataQualityAnalyzer()
    together = analyzer.analyze_entropy(data)
    assert analyzer.analyze_entropy(data) == together
    alone = [analyzer.analyze_entropy([feature])[0][1:] for feature in data]
    assert [report[1:] for report in together] == alone
    reversed_reports = analyzer.analyze_entropy(data[::-1])
    assert [report[1:] for report in reversed_reports[::-1]] == alone


@pytest.mark.skipif(child_process.SANITIZED, reason="needs an address-space limit")
def test_a_long_feature_of_few_values_needs_memory_for_its_values_only():
    # 8,000,200 samples of 520 values: a table sized by the length would need
    # 256 MiB; sized by the keys met, a few kilobytes.
    lines = child_process.run_with_memory_margin(
        setup="import numpy as np\n"
              "import korvan_cpu\n"
              "analyzer = korvan_cpu.DataQualityAnalyzer()\n"
              # The worker pool starts outside the limit: enough features that every worker is woken.
              "analyzer.analyze_entropy([[1.0, 2.0]] * 4096)\n"
              "feature = np.tile(np.arange(520, dtype=np.float32), 15_385)",
        call="print(analyzer.analyze_entropy([feature])[0][2])",
        margin_bytes=160 << 20)
    assert lines == ["520"]
