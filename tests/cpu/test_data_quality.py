"""DataQualityAnalyzer: non-finite values, missing values, alignment and the text report."""

import math

import numpy as np
import pytest

import child_process

korvan_cpu = pytest.importorskip("korvan_cpu")

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def analyzer():
    return korvan_cpu.DataQualityAnalyzer()


def bits(values):
    """Exact comparison that tells NaN, -0.0 and 0.0 apart."""
    return [[np.float64(v).tobytes() for v in feature] for feature in values]


def single(values):
    """Features rounded to single precision and widened back, as results come."""
    return [[float(np.float32(v)) for v in feature] for feature in values]


def test_settings_are_converted_by_name():
    korvan_cpu.DataQualityAnalyzer(categorical_max=3, low_entropy_threshold=-1.0, high_cardinality_ratio=NAN)
    with pytest.raises(TypeError, match=r"^argument 'categorical_max': "):
        korvan_cpu.DataQualityAnalyzer(0.1, 0.95, 5.0)
    with pytest.raises(TypeError, match=r"^argument 'low_entropy_threshold': "):
        korvan_cpu.DataQualityAnalyzer("0.1")


@pytest.mark.parametrize(
    "method, text_signature, text",
    [
        ("analyze_nan_inf", "($self, data)", "Analyze NaN/Inf in data\nReturns: (total, nan_count, inf_count, neg_inf_count)"),
        ("clean_nan_inf", "($self, data, nan_replace, inf_replace)", "Clean NaN/Inf by replacing with value"),
        ("clean_nan_inf_mean", "($self, data)", "Clean NaN/Inf by replacing with mean"),
        (
            "analyze_missing",
            "($self, data)",
            "Analyze missing values\nReturns: (has_missing, total_missing, complete_rows, complete_features, "
            "features_with_missing, rows_with_missing)",
        ),
        (
            "check_alignment",
            "($self, data)",
            "Check data alignment\nReturns: Ok(n_samples) or list of misaligned (feature_idx, actual_length)",
        ),
        (
            "analyze_entropy",
            "($self, data)",
            "Analyze feature entropy\nReturns list of (feature_idx, entropy, unique_count, unique_ratio, type_str, "
            "recommendation)",
        ),
        ("get_features_to_drop", "($self, data)", "Get indices of features to drop (constant/low variance)"),
        ("get_id_features", "($self, data)", "Get indices of ID columns"),
        ("get_categorical_features", "($self, data)", "Get indices of categorical features"),
        ("full_report", "($self, data)", "Full data quality report"),
    ],
)
def test_docstrings(method, text_signature, text):
    function = getattr(korvan_cpu.DataQualityAnalyzer, method)
    assert (function.__text_signature__, function.__doc__) == (text_signature, text)


def test_constructor_signature():
    assert korvan_cpu.DataQualityAnalyzer.__text_signature__ == (
        "(low_entropy_threshold=0.1, high_cardinality_ratio=0.95, categorical_max=50)"
    )


@pytest.mark.parametrize(
    "method",
    ["analyze_nan_inf", "clean_nan_inf_mean", "analyze_missing", "check_alignment", "analyze_entropy", "full_report"],
)
@pytest.mark.parametrize("data", [[1.0, 2.0], "abc", [[1.0], "ab"], [[1.0, "x"]], 5])
def test_data_that_is_not_a_list_of_number_lists_is_refused_naming_the_argument(analyzer, method, data):
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        getattr(analyzer, method)(data)


# ---- non-finite values ----


@pytest.mark.parametrize(
    "data, expected",
    [
        ([], (0, 0, 0, 0)),
        ([[]], (0, 0, 0, 0)),
        ([[1.0, NAN, INF, -INF], [NAN]], (8, 2, 1, 1)),  # total from the first feature's length only
        ([[1.0], [NAN, NAN, INF]], (2, 2, 1, 0)),
        ([[1e39, -1e39, 0.0, -0.0]], (4, 0, 1, 1)),  # overflow to infinity in single precision
        ([(1, 2), range(3), np.array([np.nan], dtype=np.float32)], (6, 1, 0, 0)),
    ],
)
def test_analyze_nan_inf(analyzer, data, expected):
    assert analyzer.analyze_nan_inf(data) == expected


@pytest.mark.parametrize(
    "data, nan_replace, inf_replace, expected",
    [
        ([], 0.0, 0.0, []),
        ([[1.0, NAN, INF, -INF]], 0.0, 9.0, [[1.0, 0.0, 9.0, 9.0]]),
        ([[NAN, INF], []], NAN, -INF, [[NAN, -INF], []]),
        ([[0.1, -0.0]], 7.0, 7.0, [[0.10000000149011612, -0.0]]),
        ([[NAN]], 0.1, 0.0, [[0.10000000149011612]]),
    ],
)
def test_clean_nan_inf(analyzer, data, nan_replace, inf_replace, expected):
    assert bits(analyzer.clean_nan_inf(data, nan_replace, inf_replace)) == bits(expected)


@pytest.mark.parametrize(
    "data, expected",
    [
        ([], []),
        ([[1.0, NAN, 3.0, INF], [NAN, -INF]], [[1.0, 2.0, 3.0, 2.0], [0.0, 0.0]]),
        ([[-0.0, NAN, -INF]], [[-0.0, -0.0, -0.0]]),  # the sum starts from -0.0
        ([[], [NAN]], [[], [0.0]]),
        # The single-precision sum overflows: the mean of the finite values is still finite.
        ([[3e38, 3e38, NAN]], [[3e38, 3e38, float(np.float32(3e38))]]),
        ([[3.4e38, -1e38, 3.4e38, INF, -INF]],
         [[3.4e38, -1e38, 3.4e38] + [float(np.float32(sum(map(float, np.float32([3.4e38, -1e38, 3.4e38]))) / 3))] * 2]),
    ],
)
def test_clean_nan_inf_mean(analyzer, data, expected):
    assert bits(analyzer.clean_nan_inf_mean(data)) == bits(single(expected))


def test_clean_mean_is_a_sequential_single_precision_sum(analyzer):
    values = [1e8, 1.0, 1.0, 1.0, 0.3, -7.25, 3.0e-3, NAN]
    total = np.float32(-0.0)
    for v in values[:-1]:
        total = np.float32(total + np.float32(v))
    mean = float(total / np.float32(len(values) - 1))
    assert mean != float(np.mean(np.asarray(values[:-1], dtype=np.float64)))
    assert analyzer.clean_nan_inf_mean([values])[0][-1] == mean


def test_cleaning_leaves_the_input_untouched(analyzer):
    data = [[1.0, NAN], [INF]]
    analyzer.clean_nan_inf(data, 0.0, 0.0)
    analyzer.clean_nan_inf_mean(data)
    assert math.isnan(data[0][1]) and data[1] == [INF]


# ---- missing values and alignment ----


@pytest.mark.parametrize(
    "data, expected",
    [
        ([], (False, 0, 0, 0, [], [])),
        ([[]], (False, 0, 0, 1, [], [])),
        ([[1.0, NAN, 3.0], [NAN, NAN, 6.0]], (True, 3, 1, 0, [0, 1], [0, 1])),
        ([[INF]], (False, 0, 1, 1, [], [])),
        ([[1.0, 2.0, 3.0], [NAN]], (True, 1, 2, 1, [1], [0])),
        ([[1.0], [2.0, 3.0]], (False, 0, 1, 2, [], [])),
        ([[], [1.0, 2.0]], (False, 0, 0, 2, [], [])),
        ([[1.0, 2.0, NAN, 4.0], [5.0, 6.0, NAN, NAN], [1.0] * 4, [NAN, 0.0, 0.0, 0.0]], (True, 4, 1, 1, [0, 1, 3], [0, 2, 3])),
    ],
)
def test_analyze_missing(analyzer, data, expected):
    assert analyzer.analyze_missing(data) == expected


@pytest.mark.parametrize(
    "data",
    [
        [[1.0], [2.0, NAN]],
        [[], [NAN]],
        [[1.0, NAN], [2.0, 3.0, 4.0, NAN]],
    ],
)
@pytest.mark.parametrize("method", ["analyze_missing", "full_report"])
def test_nan_beyond_the_first_features_length_is_an_internal_failure(analyzer, data, method):
    with pytest.raises(BaseException) as failure:
        getattr(analyzer, method)(data)
    assert not isinstance(failure.value, Exception)
    assert len(failure.value.args) == 1 and failure.value.args[0]
    # The object stays usable.
    assert analyzer.analyze_missing([[NAN]]) == (True, 1, 0, 0, [0], [0])


@pytest.mark.parametrize(
    "data, n_samples",
    [([], 0), ([[], []], 0), ([[7.0]], 1), ([[1.0, NAN], [INF, 2.0]], 2)],
)
def test_check_alignment_of_aligned_data(analyzer, data, n_samples):
    assert analyzer.check_alignment(data) == n_samples


@pytest.mark.parametrize(
    "data, message",
    [
        ([[1.0, 2.0, 3.0], [1.0, 2.0], [4.0, 5.0, 6.0], []], "Misaligned features: feature 1: len 2, feature 3: len 0"),
        ([[], [1.0]], "Misaligned features: feature 1: len 1"),
        ([[1.0]] + [[]] * 11, "Misaligned features: " + ", ".join(f"feature {i}: len 0" for i in range(1, 12))),
    ],
)
def test_check_alignment_names_every_misaligned_feature(analyzer, data, message):
    with pytest.raises(ValueError) as failure:
        analyzer.check_alignment(data)
    assert str(failure.value) == message


# ---- the report ----


def report_text(shape, alignment, nan, inf, neg_inf, missing, rows, features, drop, ids, categorical):
    return (
        "=== Data Quality Report ===\n"
        f"Shape: {shape[0]} features \u00d7 {shape[1]} samples\n\n"
        f"ALIGNMENT: {alignment}\n"
        "\nNaN/Inf Analysis:\n"
        f"  NaN count: {nan}\n"
        f"  Inf count: {inf} (+) {neg_inf} (-)\n"
        "\nMissing Values:\n"
        f"  Total missing: {missing}\n"
        f"  Complete rows: {rows}/{shape[1]}\n"
        f"  Complete features: {features}/{shape[0]}\n"
        "\nEntropy Analysis:\n"
        f"  Features to DROP: {drop}\n"
        f"  ID columns: {ids}\n"
        f"  Categorical: {categorical}\n"
    )


def test_report_of_no_data_word_for_word(analyzer):
    assert analyzer.full_report([]) == (
        "=== Data Quality Report ===\nShape: 0 features \u00d7 0 samples\n\nALIGNMENT: OK\n\nNaN/Inf Analysis:\n"
        "  NaN count: 0\n  Inf count: 0 (+) 0 (-)\n\nMissing Values:\n  Total missing: 0\n  Complete rows: 0/0\n"
        "  Complete features: 0/0\n\nEntropy Analysis:\n  Features to DROP: []\n  ID columns: []\n  Categorical: []\n"
    )


@pytest.mark.parametrize(
    "data, expected",
    [
        (
            [[1.0, 2.0, NAN], [5.0, 5.0, 5.0], [INF, -INF, 3.0]],
            report_text((3, 3), "OK", 1, 1, 1, 1, 2, 2, "[1, 2]", "[]", "[0]"),
        ),
        ([[1.0, 2.0], [3.0]], report_text((2, 2), "MISALIGNED!", 0, 0, 0, 0, 2, 2, "[1]", "[0]", "[]")),
        (
            [list(range(10)), [0.0, 1.0] * 5, [NAN] * 10, [float(i % 3) for i in range(9)] + [NAN]],
            report_text((4, 10), "OK", 11, 0, 0, 11, 0, 2, "[2]", "[0]", "[1, 3]"),
        ),
    ],
)
def test_report(analyzer, data, expected):
    assert analyzer.full_report(data) == expected


def test_report_lists_follow_the_settings():
    data = [[float(i % 4) for i in range(40)], [float(i % 39) for i in range(40)], [0.0] * 39 + [1.0]]
    default = korvan_cpu.DataQualityAnalyzer().full_report(data)
    assert "  Features to DROP: [2]\n  ID columns: [1]\n  Categorical: [0]\n" in default
    tuned = korvan_cpu.DataQualityAnalyzer(low_entropy_threshold=0.0, high_cardinality_ratio=1.0, categorical_max=3)
    assert "  Features to DROP: []\n  ID columns: []\n  Categorical: [2]\n" in tuned.full_report(data)


@pytest.mark.skipif(child_process.SANITIZED, reason="needs an address-space limit")
def test_counting_non_finite_values_needs_memory_for_the_data_only():
    # 2 x 10^7 NaN and infinities: the copy of the data takes 80 MB; the
    # counts need nothing more, where keeping every position took 320 MB.
    lines = child_process.run_with_memory_margin(
        setup="import numpy as np\n"
              "import korvan_cpu\n"
              "analyzer = korvan_cpu.DataQualityAnalyzer()\n"
              "data = np.full((2, 10**7), np.nan, np.float32)\n"
              "data[1, ::2] = np.inf",
        call="print(analyzer.analyze_nan_inf(data))",
        margin_bytes=160 << 20)
    assert lines == ["(20000000, 15000000, 5000000, 0)"]
