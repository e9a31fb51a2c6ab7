"""OTSEncoder: ordered target statistics, checked bit for bit against a small
independent implementation of the generator and the encoder."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import child_process
from korvan_cpu import OTSEncoder

MASK64 = (1 << 64) - 1
GOLDEN_GAMMA = 0x9E3779B97F4A7C15


# ---- independent implementation ---------------------------------------------

def _rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK64


class Xoshiro:
    """xoshiro256++ seeded by SplitMix64, on Python integers."""

    def __init__(self, seed):
        x = seed
        self.s = []
        for _ in range(4):
            x = (x + GOLDEN_GAMMA) & MASK64
            z = x
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
            self.s.append(z ^ (z >> 31))

    def next(self):
        s0, s1, s2, s3 = self.s
        result = (_rotl((s0 + s3) & MASK64, 23) + s0) & MASK64
        t = (s1 << 17) & MASK64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        self.s = [s0, s1, s2, _rotl(s3, 45)]
        return result

    def below(self, bound):
        # Bounds of 2**32 and more (a 128-bit product) need more rows than a test can hold.
        assert 1 <= bound < 1 << 32
        zone = (bound << (32 - bound.bit_length())) - 1
        while True:
            m = (self.next() >> 32) * bound
            if m & 0xFFFFFFFF <= zone:
                return m >> 32


def ref_order(n, seed):
    rng = Xoshiro(seed)
    order = list(range(n))
    for i in range(n - 1, 0, -1):
        j = rng.below(i + 1)
        order[i], order[j] = order[j], order[i]
    return order


def ref_encode(categories, targets, seed, prior, prior_weight):
    f32 = np.float32
    prior, prior_weight = f32(prior), f32(prior_weight)
    a = prior * prior_weight
    out = np.zeros(len(categories), dtype=np.float32)
    sums, counts = {}, {}
    with np.errstate(divide="ignore", invalid="ignore"):
        for idx in ref_order(len(categories), seed):
            c = categories[idx]
            s, k = sums.get(c, f32(0.0)), counts.get(c, 0)
            out[idx] = (a + s) / (prior_weight + f32(k))
            sums[c] = s + f32(targets[idx])
            counts[c] = k + 1
    return out


def ref_fit_transform(categories, targets, prior, prior_weight, seed, n_permutations):
    p_count = max(n_permutations, 1)
    if p_count == 1:
        return ref_encode(categories, targets, seed, prior, prior_weight)
    acc = np.zeros(len(categories), dtype=np.float32)
    for p in range(p_count):
        acc += ref_encode(categories, targets, (seed + p * GOLDEN_GAMMA) & MASK64, prior, prior_weight)
    return acc * (np.float32(1.0) / np.float32(p_count))


def ref_transform(categories, fit_categories, fit_targets, prior, prior_weight):
    f32 = np.float32
    prior, prior_weight = f32(prior), f32(prior_weight)
    totals = {}
    for c, t in zip(fit_categories, fit_targets):
        s, k = totals.get(c, (f32(0.0), 0))
        totals[c] = (s + f32(t), k + 1)
    out = np.full(len(categories), prior, dtype=np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        for i, c in enumerate(categories):
            if c in totals:
                s, k = totals[c]
                out[i] = (s + prior * prior_weight) / (prior_weight + f32(k))
    return out


def bits(values):
    """Exact bit patterns of results widened from single precision; NaNs made canonical."""
    arr = np.asarray(values, dtype=np.float64).astype(np.float32)
    arr[np.isnan(arr)] = np.nan
    return arr.view(np.uint32).tolist()


def native_order(n, seed):
    """The encoder's order for `seed`: with zero targets and prior 1, the row at
    position k of the order encodes 1 / (1 + k)."""
    out = OTSEncoder(prior=1.0, prior_weight=1.0, seed=seed, n_permutations=1).fit_transform([0] * n, [0.0] * n)
    positions = [round(1.0 / v) - 1 for v in out]
    order = [0] * n
    for row, k in enumerate(positions):
        order[k] = row
    return order


# ---- generator and shuffle ----------------------------------------------------

@pytest.mark.parametrize("n, seed, expected", [
    (5, 42, [0, 3, 2, 1, 4]),
    (2, 42, [0, 1]),
    (2, (42 + 1 * GOLDEN_GAMMA) & MASK64, [1, 0]),
    (2, (42 + 2 * GOLDEN_GAMMA) & MASK64, [0, 1]),
    (2, (42 + 3 * GOLDEN_GAMMA) & MASK64, [0, 1]),
])
def test_seeded_shuffles(n, seed, expected):
    assert ref_order(n, seed) == expected
    assert native_order(n, seed) == expected


@pytest.mark.parametrize("seed", [0, 7, 2**63 + 11, MASK64])
def test_long_shuffle_matches_reference(seed):
    assert native_order(700, seed) == ref_order(700, seed)


# ---- worked examples and edge cases -------------------------------------------

@pytest.mark.parametrize("n_permutations, expected", [
    (1, [0.5, 0.75]),
    (0, [0.5, 0.75]),
    (4, [0.4375, 0.6875]),
])
def test_two_rows_one_category(n_permutations, expected):
    enc = OTSEncoder(n_permutations=n_permutations)
    assert enc.fit_transform([7, 7], [1.0, 0.0]) == expected
    assert enc.transform([7, 8]) == [0.5, 0.5]
    assert enc.n_categories() == 1


def test_unfitted_encoder_and_unseen_ids_give_prior():
    enc = OTSEncoder(prior=0.1)
    assert enc.get_prior() == 0.10000000149011612
    assert enc.n_categories() == 0
    assert enc.transform([0, 5, 2**32 - 1]) == [enc.get_prior()] * 3
    enc.fit_transform([1, 2, 1], [1.0, 0.0, 1.0])
    assert enc.transform([3, 1])[0] == enc.get_prior()


@pytest.mark.parametrize("categories, targets, expected", [
    ([], [], []),
    ([3], [9.0], [0.5]),
    ([1, 2, 3, 4, 5], [1.0, 0.0, 1.0, 0.0, 1.0], [0.5] * 5),
])
def test_rows_without_earlier_rows_of_their_category(categories, targets, expected):
    enc = OTSEncoder()
    enc.fit_transform([9, 9, 8], [1.0, 1.0, 0.0])
    assert enc.fit_transform(categories, targets) == expected
    assert enc.n_categories() == len(set(categories))


def test_zero_permutations_act_as_one():
    rng = np.random.default_rng(3)
    cats = rng.integers(0, 6, 60).tolist()
    ys = rng.normal(size=60).tolist()
    # prior 0 and a negative weight make some encodings -0.0, which an average
    # over one permutation would turn into +0.0.
    settings = dict(prior=0.0, prior_weight=-1.0, seed=5)
    zero = OTSEncoder(n_permutations=0, **settings)
    one = OTSEncoder(n_permutations=1, **settings)
    out_zero, out_one = zero.fit_transform(cats, ys), one.fit_transform(cats, ys)
    assert any(math.copysign(1.0, v) < 0 for v in out_one if v == 0.0)
    assert bits(out_zero) == bits(out_one)
    assert bits(zero.transform(range(8))) == bits(one.transform(range(8)))


@pytest.mark.parametrize("n_permutations, expected_nan", [(1, [True, False]), (4, [True, True])])
def test_zero_prior_weight(n_permutations, expected_nan):
    # Orders of the seed-42 permutations of two rows: [0, 1], [1, 0], [0, 1], [0, 1].
    enc = OTSEncoder(prior=0.25, prior_weight=0.0, n_permutations=n_permutations)
    out = enc.fit_transform([7, 7], [1.0, 0.0])
    assert [math.isnan(v) for v in out] == expected_nan
    if n_permutations == 1:
        assert out[1] == 1.0
    assert enc.transform([7, 8]) == [0.5, 0.25]


def test_largest_seed_wraps_permutation_seeds():
    cats, ys = [4, 4, 4, 1, 4, 1, 4], [1.0, 0.0, 2.0, 3.0, 1.0, 0.5, 0.25]
    enc = OTSEncoder(seed=2**64 - 1, n_permutations=3)
    assert bits(enc.fit_transform(cats, ys)) == bits(ref_fit_transform(cats, ys, 0.5, 1.0, MASK64, 3))
    with pytest.raises(OverflowError):
        OTSEncoder(seed=2**64)


def test_length_mismatch_leaves_model_unchanged():
    enc = OTSEncoder()
    enc.fit_transform([1, 2, 2], [1.0, 0.0, 1.0])
    before = enc.transform([1, 2, 3])
    with pytest.raises(ValueError) as info:
        enc.fit_transform([1, 2, 3, 4, 5], [1.0])
    assert str(info.value) == "categories and targets must have same length"
    assert enc.n_categories() == 2
    assert enc.transform([1, 2, 3]) == before


@pytest.mark.parametrize("args, error, message", [
    (([1, -1], [0.0, 0.0]), OverflowError, "out of range integral type conversion attempted"),
    (([1, 2**32], [0.0, 0.0]), OverflowError, "out of range integral type conversion attempted"),
    (([1, 2], [0.0, "x"]), TypeError, "argument 'targets': "),
    ((5, [0.0]), TypeError, "argument 'categories': 'int' object cannot be converted to 'Sequence'"),
])
def test_conversion_failures_leave_model_unchanged(args, error, message):
    enc = OTSEncoder()
    enc.fit_transform([6], [1.0])
    with pytest.raises(error) as info:
        enc.fit_transform(*args)
    assert str(info.value).startswith(message)
    assert enc.n_categories() == 1
    assert enc.transform([6]) == [0.75]


@pytest.mark.parametrize("settings, message", [
    ({"prior": math.nan}, "prior must be finite in single precision"),
    ({"prior": -math.inf}, "prior must be finite in single precision"),
    ({"prior": 1e300}, "prior must be finite in single precision"),
    ({"prior": 3.5e38}, "prior must be finite in single precision"),
    ({"prior_weight": math.nan}, "prior_weight must be finite in single precision"),
    ({"prior_weight": math.inf}, "prior_weight must be finite in single precision"),
    ({"prior_weight": 1e300}, "prior_weight must be finite in single precision"),
    ({"n_permutations": 2**24 + 1}, "n_permutations must be at most 16777216"),
    ({"n_permutations": 10**12}, "n_permutations must be at most 16777216"),
])
def test_settings_without_a_sound_average_are_refused(settings, message):
    with pytest.raises(ValueError) as info:
        OTSEncoder(**settings)
    assert str(info.value) == message


@pytest.mark.parametrize("settings", [{"prior": 3.4e38, "prior_weight": -2.0}, {"prior_weight": 0.0},
                                      {"n_permutations": 2**24}])
def test_settings_at_the_limits_are_accepted(settings):
    assert OTSEncoder(**settings).fit_transform([], []) == []


def double_fit_transform(categories, targets, prior, prior_weight, seed, n_permutations):
    """The ordered encodings computed in double precision from the single-precision inputs."""
    prior, prior_weight = float(np.float32(prior)), float(np.float32(prior_weight))
    targets = [float(np.float32(t)) for t in targets]
    total = np.zeros(len(categories))
    for p in range(n_permutations):
        sums, counts = {}, {}
        for idx in ref_order(len(categories), (seed + p * GOLDEN_GAMMA) & MASK64):
            c = categories[idx]
            total[idx] += (prior * prior_weight + sums.get(c, 0.0)) / (prior_weight + counts.get(c, 0))
            sums[c] = sums.get(c, 0.0) + targets[idx]
            counts[c] = counts.get(c, 0) + 1
    return total / n_permutations


HUGE_CASES = {
    "targets near the top": ([0, 0, 0, 1, 1, 0], [3e38, 3.2e38, 3.3e38, 3e38, -3e38, 3.4e38]),
    "a total that overflows and comes back": ([5] * 6, [3e38, 3e38, -3e38, -3e38, 1.0, 2.0]),
    "many rows of one category": ([2] * 40, [3.3e38] * 40),
}


@pytest.mark.parametrize("n_permutations", [1, 4])
@pytest.mark.parametrize("prior, prior_weight", [(0.5, 1.0), (3e38, 10.0), (-3.4e38, 1e38)])
@pytest.mark.parametrize("case", list(HUGE_CASES))
def test_totals_past_single_precision_give_the_finite_mean(case, prior, prior_weight, n_permutations):
    categories, targets = HUGE_CASES[case]
    enc = OTSEncoder(prior=prior, prior_weight=prior_weight, n_permutations=n_permutations)
    fitted = np.asarray(enc.fit_transform(categories, targets))
    expected = double_fit_transform(categories, targets, prior, prior_weight, 42, n_permutations)
    np.testing.assert_allclose(fitted, expected, rtol=1e-6, atol=1e-6)
    ids = sorted(set(categories))
    learned = [(sum(float(np.float32(t)) for c, t in zip(categories, targets) if c == i)
                + float(np.float32(prior)) * float(np.float32(prior_weight))) / (float(np.float32(prior_weight))
                                                                                  + categories.count(i))
               for i in ids]
    np.testing.assert_allclose(enc.transform(ids), learned, rtol=1e-6, atol=1e-6)


# ---- Python surface -----------------------------------------------------------

DOCS = {
    "fit_transform": "fit_transform($self, categories, targets)\n--\n\nFit and transform categories using OTS encoding\n\n"
                     "Args:\n    categories: Category IDs (u32 array)\n    targets: Target values (f32 array)\n\n"
                     "Returns:\n    Encoded values (f32 array)",
    "transform": "transform($self, categories)\n--\n\nTransform new categories using learned statistics\n\n"
                 "Args:\n    categories: Category IDs (u32 array)\n\nReturns:\n    Encoded values (f32 array)",
    "n_categories": "n_categories($self)\n--\n\nGet the number of unique categories learned",
    "get_prior": "get_prior($self)\n--\n\nGet prior value",
}


def test_signatures_and_docstrings():
    assert OTSEncoder.__text_signature__ == "(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)"
    for name, doc in DOCS.items():
        assert getattr(OTSEncoder, name).__doc__ == doc.split("\n--\n\n", 1)[1]
        assert getattr(OTSEncoder, name).__text_signature__ == doc.split("\n", 1)[0][len(name):]
    enc = OTSEncoder(n_permutations=1, seed=1, prior_weight=2.0, prior=0.25)
    assert enc.fit_transform(targets=[1.0], categories=[3]) == [0.25]


class _Reentrant:
    """A sequence whose iteration calls back into the encoder."""

    def __init__(self, items, action):
        self.items, self.action = items, action

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.action()
        return iter(self.items)


@pytest.mark.parametrize("outer, inner, message", [
    ("fit_transform", "transform", "Already mutably borrowed"),
    ("fit_transform", "fit_transform", "Already borrowed"),
    ("transform", "fit_transform", "Already borrowed"),
])
def test_access_guard(outer, inner, message):
    enc = OTSEncoder()
    calls = {"transform": lambda: enc.transform([1]), "fit_transform": lambda: enc.fit_transform([1], [1.0])}
    categories = _Reentrant([1, 2], calls[inner])
    args = (categories, [1.0, 0.0]) if outer == "fit_transform" else (categories,)
    with pytest.raises(RuntimeError, match=message):
        getattr(enc, outer)(*args)
    assert enc.n_categories() == 0
    # Shared claims coexist, and every claim is released.
    assert enc.transform(_Reentrant([1], enc.n_categories)) == [0.5]
    assert enc.fit_transform([1], [1.0]) == [0.5]


# ---- randomized cross-check -----------------------------------------------------

def _random_case(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([0, 1, 2, 3, 17, 150, 400]))
    k = int(rng.integers(1, 40))
    ids = rng.integers(0, 2**32, k) if rng.random() < 0.5 else np.arange(k)
    cats = ids[rng.zipf(1.5, n) % k].tolist()
    ys = rng.normal(0.0, 10.0, n)
    ys = np.where(rng.random(n) < 0.5, np.round(ys), ys).tolist()
    settings = dict(
        prior=float(rng.choice([0.5, 0.0, -1.25, 0.1, 3.0])),
        prior_weight=float(rng.choice([1.0, 0.0, 2.5, 0.3])),
        seed=int(rng.integers(0, 2**63)) * 2 + int(rng.integers(0, 2)),
        n_permutations=int(rng.choice([1, 2, 3, 4, 7])),
    )
    return cats, ys, settings


@pytest.mark.parametrize("case_seed", range(12))
def test_matches_reference(case_seed):
    cats, ys, settings = _random_case(case_seed)
    enc = OTSEncoder(**settings)
    expected = ref_fit_transform(cats, ys, settings["prior"], settings["prior_weight"],
                                 settings["seed"], settings["n_permutations"])
    assert bits(enc.fit_transform(cats, ys)) == bits(expected)
    probe = sorted(set(cats))[:5] + [12345678]
    assert bits(enc.transform(probe)) == bits(ref_transform(probe, cats, ys, settings["prior"], settings["prior_weight"]))
    assert enc.n_categories() == len(set(cats))


def test_results_do_not_depend_on_id_values():
    # Dense ids are looked up in an array, widely spread ids in a hash table;
    # relabelling the categories must not change a single bit.
    rng = np.random.default_rng(11)
    dense = rng.integers(0, 300, 5000)
    relabel = rng.permutation(2**32 - 2**20 + np.arange(300, dtype=np.int64))
    ys = rng.normal(size=5000).tolist()
    a, b = OTSEncoder(seed=9), OTSEncoder(seed=9)
    assert bits(a.fit_transform(dense.tolist(), ys)) == bits(b.fit_transform(relabel[dense].tolist(), ys))
    assert bits(a.transform(range(300))) == bits(b.transform(relabel.tolist()))


_DETERMINISM_SCRIPT = textwrap.dedent("""
    import os, sys
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import hashlib
    import numpy as np
    import korvan_cpu
    rng = np.random.default_rng(21)
    cats = rng.zipf(1.3, 200_000).astype(np.uint32).tolist()
    ys = rng.random(200_000).astype(np.float32).tolist()
    enc = korvan_cpu.OTSEncoder(seed=77, n_permutations=6)
    fitted = np.asarray(enc.fit_transform(cats, ys), dtype=np.float32)
    mapped = np.asarray(enc.transform(cats[::-1]), dtype=np.float32)
    print(len(os.sched_getaffinity(0)), hashlib.sha256(fitted.tobytes() + mapped.tobytes()).hexdigest())
""")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs at least two CPUs")
def test_identical_bits_with_one_worker_and_with_all():
    def run(mode):
        done = subprocess.run([sys.executable, "-c", _DETERMINISM_SCRIPT, mode],
                              capture_output=True, text=True, check=True,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        cpus, digest = done.stdout.split()
        return int(cpus), digest

    one_cpu, one_digest = run("one")
    all_cpus, all_digest = run("all")
    assert (one_cpu, all_cpus) == (1, len(os.sched_getaffinity(0)))
    assert one_digest == all_digest


@pytest.mark.parametrize("n_permutations", [65, 130])
def test_more_permutations_than_run_at_once_match_reference(n_permutations):
    # Permutations run in bounded blocks; the sum must still run over p in order.
    cats, ys, settings = _random_case(3)
    settings["n_permutations"] = n_permutations
    expected = ref_fit_transform(cats, ys, settings["prior"], settings["prior_weight"], settings["seed"],
                                 n_permutations)
    assert bits(OTSEncoder(**settings).fit_transform(cats, ys)) == bits(expected)


def test_ctrl_c_stops_a_fit_of_the_most_permutations_and_keeps_the_model():
    # 2**24 permutations are never held at once: over a thousand rows the fit
    # runs for minutes, until stopped. (A fit of no rows finishes at once.)
    lines = child_process.run_interrupted(
        setup="from korvan_cpu import OTSEncoder\n"
              "enc = OTSEncoder(n_permutations=2**24)\n"
              "enc.fit_transform([], [])",
        call="try:\n"
             "    enc.fit_transform([1, 2] * 500, [1.0, 2.0, 3.0, 4.0] * 250)\n"
             "except KeyboardInterrupt:\n"
             "    print('interrupted')\n"
             "print(enc.n_categories(), enc.transform([1]))")
    assert lines == ["interrupted", "0 [0.5]"]


@pytest.mark.slow  # 2^24 + 2^20 rows: about 8 s and 1 GB, too much under the sanitizers
def test_category_totals_keep_growing_past_two_to_the_24():
    # A single-precision total of targets of 1 stops at 2^24: the rows after
    # it were encoded, and the category learned, as if it stayed there.
    n = 2**24 + 2**20
    encoder = OTSEncoder(n_permutations=1)
    encoded = np.asarray(encoder.fit_transform(np.zeros(n, np.uint32), np.ones(n, np.float32)), np.float32)
    assert encoder.transform([0]) == [1.0]
    # Row k of the order (from 0) gets (0.5 + k) / (1 + k): 1.0 once k passes 2^24.
    assert np.count_nonzero(encoded == 1.0) >= 2**20
    assert encoded.min() == 0.5
