"""BatchScheduler: launch sizes, homogeneous-arity batches and the cache-aware order."""

import random
from collections import Counter

import pytest

import korvan_cpu

U32_MAX = 2**32 - 1
WORKED_SETS = [[3, 1], [2], [1, 2], [1]]


def reference_order(feature_sets, template_ids=None):
    """The launch order, step by step as the planner defines it."""
    normalized = [sorted(set(s)) for s in feature_sets]
    frequency = Counter(f for s in normalized for f in s)
    keys = []
    for i, members in enumerate(normalized):
        anchor = members[0] if members else 0
        for f in members[1:]:
            if frequency[f] > frequency[anchor]:
                anchor = f
        anchor_frequency = frequency[anchor] if members else 0
        secondary = sorted((f for f in members if f != anchor), key=lambda f: -frequency[f])
        template_id = template_ids[i] if template_ids is not None else 0
        keys.append((-anchor_frequency, anchor, len(members), secondary, members, template_id, i))
    return [key[-1] for key in sorted(keys)]


def reference_template_batches(feature_sets, template_ids, batch_size):
    result = []
    for template_id in sorted(set(template_ids)):
        members = [i for i, t in enumerate(template_ids) if t == template_id]
        order = [members[k] for k in reference_order([feature_sets[i] for i in members])]
        result += [(template_id, order[p:p + batch_size]) for p in range(0, len(order), batch_size)]
    return result


def signed(value):
    return value - 2**32 if value >= 2**31 else value


def reference_create_batches(kinds, feature_sets, op_sets, interaction_sets, ts_params, batch_size):
    batches = []
    for arity in range(1, 6):
        members = [i for i, s in enumerate(feature_sets) if len(s) == arity]
        templates = [min(min(kinds[i] * 1_000_000, U32_MAX) + arity, U32_MAX) for i in members]
        order = [members[k] for k in reference_order([feature_sets[i] for i in members], templates)]
        for p in range(0, len(order), batch_size):
            run = order[p:p + batch_size]
            params = [(list(ts_params[i]) + [0] * 4)[:4] if ts_params else [0] * 4 for i in run]
            batches.append((
                [signed(kinds[i]) for i in run],
                [signed(v) for i in run for v in feature_sets[i]],
                [signed(v) for i in run for v in op_sets[i]],
                [signed(v) for i in run for v in interaction_sets[i]],
                [v for p4 in params for v in p4],
                arity,
                len(run),
            ))
    return batches


def candidates(feature_sets, kinds=None):
    """Valid create_batches arguments for the given feature sets."""
    kinds = kinds if kinds is not None else [0] * len(feature_sets)
    op_sets = [[10 + k for k in range(len(s))] for s in feature_sets]
    interaction_sets = [[20 + k for k in range(max(len(s) - 1, 1))] for s in feature_sets]
    return kinds, feature_sets, op_sets, interaction_sets


def internal_failure(call):
    """Runs call, which must fail with the internal-failure exception, and returns it."""
    try:
        call()
    except Exception as error:
        pytest.fail(f"internal failure caught by 'except Exception': {error!r}")
    except BaseException as error:
        return error
    pytest.fail("no internal failure raised")


@pytest.fixture
def scheduler():
    return korvan_cpu.BatchScheduler()


# --- the object and its launch sizes -------------------------------------------------------


@pytest.mark.parametrize(
    "max_blocks, optimal, sizes",
    [
        (96, 96, [96, 192, 384, 1024]),
        (256, 256, [256, 512, 1024]),
        (300, 300, [300, 600, 1024]),
        (512, 512, [512, 1024]),
        (1024, 1024, [1024]),
        (2000, 1024, [1024, 2000]),
        (0, 0, [0, 1024]),
        (1, 1, [1, 2, 4, 1024]),
        (2**64 - 1, 1024, [1024, 2**64 - 1]),
    ],
)
def test_launch_sizes(max_blocks, optimal, sizes):
    scheduler = korvan_cpu.BatchScheduler(max_blocks)
    assert scheduler.max_blocks() == max_blocks
    assert scheduler.optimal_batch_size() == optimal
    assert scheduler.get_optimal_batch_sizes() == sizes


@pytest.mark.parametrize(
    "args, kwargs, max_blocks",
    [
        ((), {"cuda_dll_path": None}, 96),
        ((7, ""), {}, 7),
        ((), {"cuda_dll_path": "/opt/missing/korvan_cuda.so", "max_blocks": 7}, 7),
        ((True,), {}, 1),
    ],
)
def test_constructor_arguments(args, kwargs, max_blocks):
    # the library path is only recorded, never opened
    assert korvan_cpu.BatchScheduler(*args, **kwargs).max_blocks() == max_blocks


def test_constructor_conversion_errors():
    with pytest.raises(TypeError, match=r"^argument 'cuda_dll_path': "):
        korvan_cpu.BatchScheduler(96, b"korvan_cuda.dll")
    with pytest.raises(TypeError, match=r"^argument 'max_blocks': "):
        korvan_cpu.BatchScheduler(None)
    with pytest.raises(OverflowError):
        korvan_cpu.BatchScheduler(-1)


def test_docstrings_and_signatures():
    cls = korvan_cpu.BatchScheduler
    assert cls.__text_signature__ == "(max_blocks=96, cuda_dll_path=None)"
    expected = {
        "max_blocks": ("($self)", "Get max blocks"),
        "optimal_batch_size": ("($self)", "Get the optimal batch size"),
        "get_optimal_batch_sizes": ("($self)", "Get optimal batch sizes for this GPU"),
        "create_batches": (
            "($self, candidate_kinds, feature_sets, op_sets, interaction_sets, ts_params=None)",
            "Create homogeneous-arity descriptor batches for the CUDA arity-template ABI.",
        ),
        "order_equations": (
            "($self, feature_sets, template_ids=None)",
            "Return cache-locality-aware launch order for arbitrary equation\n"
            "templates. Each feature set is the full feature footprint of one\n"
            "equation; template IDs can encode operator/family parameters.",
        ),
        "create_equation_batches": (
            "($self, feature_sets, template_ids=None)",
            "Return cache-locality-aware batches of original equation indices.",
        ),
        "create_template_batches": (
            "($self, feature_sets, template_ids)",
            "Return cache-locality-aware batches grouped by a single execution\n"
            "template per batch. Template IDs represent static kernel shapes such as\n"
            "MI histogram capacity; mixed-template batches are intentionally not\n"
            "produced.",
        ),
    }
    for name, (signature, text) in expected.items():
        method = getattr(cls, name)
        assert (method.__text_signature__, method.__doc__) == (signature, text), name


# --- create_batches -----------------------------------------------------------------------


def test_create_batches_worked_example(scheduler):
    result = scheduler.create_batches([7, 7, 3], [[0, 1], [2], [1, 0]], [[1, 2], [3], [4, 5]], [[9], [8], [6]])
    assert result == [
        ([7], [2], [3], [8], [0, 0, 0, 0], 1, 1),
        ([3, 7], [1, 0, 0, 1], [4, 5, 1, 2], [6, 9], [0, 0, 0, 0, 0, 0, 0, 0], 2, 2),
    ]
    assert all(type(batch) is tuple for batch in result)


@pytest.mark.parametrize(
    "args, message",
    [
        # lengths first, ts_params next, then candidate by candidate
        (([0], [[1], [2]], [[0]], [[0]]), "All inputs must have same length"),
        (([0], [[1]], [[0], [0]], [[0]]), "All inputs must have same length"),
        (([0], [[1]], [[0]], []), "All inputs must have same length"),
        (([0, 0], [[1], []], [[0]], [[0], [0]], [[1]]), "All inputs must have same length"),
        (([0], [[]], [[0]], [[0]], []), "ts_params must have same length as feature_sets"),
        (([], [], [], [], [[1]]), "ts_params must have same length as feature_sets"),
        (([0], [[]], [[]], [[0]]), "feature arity must be in [1, 5]"),
        (([0], [[1, 2, 3, 4, 5, 6]], [[0] * 6], [[0] * 5]), "feature arity must be in [1, 5]"),
        (([0], [[1]], [[0]], [[]]), "op/interactions lengths must match arity"),
        (([0], [[1, 2]], [[0]], [[0]]), "op/interactions lengths must match arity"),
        (([0], [[1, 2]], [[0, 0]], [[0, 0]]), "op/interactions lengths must match arity"),
        (([0], [[1, 2, 3]], [[0, 0, 0]], [[0]]), "op/interactions lengths must match arity"),
        # the first failing candidate decides; within a candidate the arity test comes first
        (([0, 0], [[1], []], [[], []], [[0], [0]]), "op/interactions lengths must match arity"),
        (([0, 0], [[], [1]], [[0], []], [[0], [0]]), "feature arity must be in [1, 5]"),
    ],
)
def test_create_batches_validation(scheduler, args, message):
    with pytest.raises(ValueError) as info:
        scheduler.create_batches(*args)
    assert str(info.value) == message


def test_arity_one_takes_exactly_one_interaction(scheduler):
    assert scheduler.create_batches([0], [[4]], [[1]], [[2]]) == [([0], [4], [1], [2], [0, 0, 0, 0], 1, 1)]


@pytest.mark.parametrize(
    "ts_params, expected",
    [
        (None, [0, 0, 0, 0]),
        ([[1, 2, 3, 4, 5]], [1, 2, 3, 4]),
        ([[7]], [7, 0, 0, 0]),
        ([[]], [0, 0, 0, 0]),
        ([[-2**31, 2**31 - 1]], [-2**31, 2**31 - 1, 0, 0]),
    ],
)
def test_ts_params_padded_and_truncated(scheduler, ts_params, expected):
    (batch,) = scheduler.create_batches([0], [[1]], [[0]], [[0]], ts_params)
    assert batch[4] == expected


@pytest.mark.parametrize("value", [2**31, -2**31 - 1])
def test_ts_params_out_of_signed_range(scheduler, value):
    with pytest.raises(OverflowError, match=r"^out of range integral type conversion attempted$"):
        scheduler.create_batches([0], [[1]], [[0]], [[0]], [[0, value]])


def test_unsigned_values_come_back_as_signed_32_bit(scheduler):
    (batch,) = scheduler.create_batches([U32_MAX], [[U32_MAX, 2**31 - 1]], [[2**31, 0]], [[2**31 + 5]])
    assert batch[:4] == ([-1], [-1, 2**31 - 1], [-2**31, 0], [-2**31 + 5])


def test_template_id_breaks_ties_and_saturates(scheduler):
    feature_sets = [[4, 2]] * 4
    # kind 4294 (template 4,294,000,002) precedes every kind of 4295 or more, which all
    # saturate to the same template id and so keep their input order
    kinds = [5000, 4295, U32_MAX, 4294]
    (batch,) = scheduler.create_batches(*candidates(feature_sets, kinds))
    assert batch[0] == [4294, 5000, 4295, -1]
    # an unsaturated product plus the arity still saturates
    (batch,) = scheduler.create_batches(*candidates([[4, 2, 9]] * 2, [4294, 4294]))
    assert batch[0] == [4294, 4294]


def test_groups_by_ascending_arity(scheduler):
    feature_sets = [[1, 2, 3], [4], [5, 6, 7], [8, 9]]
    result = scheduler.create_batches(*candidates(feature_sets))
    assert [(batch[5], batch[6]) for batch in result] == [(1, 1), (2, 1), (3, 2)]
    # each arity keeps its own stride in every list
    for kinds, features, ops, interactions, params, arity, count in result:
        assert (len(kinds), len(features), len(ops), len(interactions), len(params)) == (
            count, count * arity, count * arity, count * max(arity - 1, 1), 4 * count)


@pytest.mark.parametrize("max_blocks, counts", [(96, [96, 96, 8]), (5000, [200]), (1, [1] * 200)])
def test_runs_of_the_batch_size(max_blocks, counts):
    rng = random.Random(5)
    feature_sets = [[rng.randrange(40), rng.randrange(40)] for _ in range(200)]
    result = korvan_cpu.BatchScheduler(max_blocks).create_batches(*candidates(feature_sets))
    assert [batch[6] for batch in result] == counts


def test_repeated_features_stay_in_place(scheduler):
    (batch,) = scheduler.create_batches(*candidates([[3, 1, 3]]))
    assert batch[1] == [3, 1, 3]


def test_empty_inputs(scheduler):
    assert scheduler.create_batches([], [], [], []) == []
    assert scheduler.create_batches([], [], [], [], None) == []
    assert scheduler.create_batches([], [], [], [], []) == []


def test_create_batches_matches_reference():
    rng = random.Random(11)
    for trial in range(30):
        n = rng.randrange(0, 120)
        pool = rng.choice([3, 8, 50])
        feature_sets = [[rng.randrange(pool) for _ in range(rng.randint(1, 5))] for _ in range(n)]
        kinds = [rng.choice([0, 1, 2, 4294, 4295, 9999, U32_MAX]) for _ in range(n)]
        op_sets = [[rng.randrange(2**32) for _ in s] for s in feature_sets]
        interaction_sets = [[rng.randrange(2**32) for _ in range(max(len(s) - 1, 1))] for s in feature_sets]
        ts_params = None if trial % 2 else [
            [rng.randrange(-2**31, 2**31) for _ in range(rng.randrange(7))] for _ in range(n)]
        max_blocks = rng.choice([1, 7, 96])
        result = korvan_cpu.BatchScheduler(max_blocks).create_batches(
            kinds, feature_sets, op_sets, interaction_sets, ts_params)
        assert result == reference_create_batches(
            kinds, feature_sets, op_sets, interaction_sets, ts_params, max_blocks)


# --- the ordering methods -----------------------------------------------------------------


def test_ordering_worked_example(scheduler):
    assert scheduler.order_equations(WORKED_SETS) == [3, 2, 0, 1]
    assert scheduler.order_equations(WORKED_SETS, [0, 0, 0, 0]) == [3, 2, 0, 1]
    assert korvan_cpu.BatchScheduler(2).create_equation_batches(WORKED_SETS) == [[3, 2], [0, 1]]
    assert korvan_cpu.BatchScheduler(3).create_equation_batches(WORKED_SETS) == [[3, 2, 0], [1]]
    assert korvan_cpu.BatchScheduler(8).create_template_batches(WORKED_SETS, [9, 4, 9, 4]) == [
        (4, [3, 1]), (9, [2, 0])]


@pytest.mark.parametrize(
    "feature_sets, template_ids, order",
    [
        # identical footprints: template id, then input position
        ([[0, 1], [1, 0, 1]], [5, 2], [1, 0]),
        ([[0, 1], [1, 0, 1]], [3, 3], [0, 1]),
        ([[0, 1], [1, 0, 1]], None, [0, 1]),
        # empty sets follow every non-empty one and keep template and input order
        ([[], [9], [], []], [4, 0, 1, 1], [1, 2, 3, 0]),
        # no set has a member
        ([[], [], []], None, [0, 1, 2]),
        ([[], [], []], [2, 0, 1], [1, 2, 0]),
        # equal frequencies: the smaller feature is the anchor
        ([[7, 5], [6]], None, [0, 1]),
        # a later member replaces the anchor only when strictly more frequent
        ([[7, 5], [7]], None, [1, 0]),
        # the most shared anchor comes first, then shorter footprints
        ([[8, 2, 3], [2], [3, 8], [3]], None, [3, 2, 0, 1]),
        ([[U32_MAX, 0], [U32_MAX]], None, [1, 0]),
    ],
)
def test_order_cases(scheduler, feature_sets, template_ids, order):
    assert scheduler.order_equations(feature_sets, template_ids) == order
    assert order == reference_order(feature_sets, template_ids)


@pytest.mark.parametrize(
    "method", ["order_equations", "create_equation_batches", "create_template_batches"])
@pytest.mark.parametrize("template_ids", [[], [1], [1, 2, 3]])
def test_template_id_count_checked(scheduler, method, template_ids):
    with pytest.raises(ValueError) as info:
        getattr(scheduler, method)([[1], [2]], template_ids)
    assert str(info.value) == "template_ids must have the same length as feature_sets"


def test_no_input(scheduler):
    assert scheduler.order_equations([]) == []
    assert scheduler.order_equations([], []) == []
    assert scheduler.create_equation_batches([]) == []
    assert scheduler.create_template_batches([], []) == []


def test_template_batches_never_mix_templates():
    result = korvan_cpu.BatchScheduler(2).create_template_batches(
        [[1], [1], [1], [2], [2]], [U32_MAX, 0, U32_MAX, U32_MAX, 0])
    assert result == [(0, [1, 4]), (U32_MAX, [0, 2]), (U32_MAX, [3])]


def test_order_matches_reference():
    rng = random.Random(3)
    for _ in range(60):
        n = rng.randrange(0, 150)
        pool = rng.choice([2, 5, 30, 2**32])
        feature_sets = [[rng.randrange(pool) for _ in range(rng.randrange(0, 7))] for _ in range(n)]
        template_ids = rng.choice([None, [rng.randrange(3) for _ in range(n)]])
        batch_size = rng.choice([1, 3, 96])
        scheduler = korvan_cpu.BatchScheduler(batch_size)
        order = reference_order(feature_sets, template_ids)
        assert scheduler.order_equations(feature_sets, template_ids) == order
        assert scheduler.create_equation_batches(feature_sets, template_ids) == [
            order[p:p + batch_size] for p in range(0, n, batch_size)]
        ids = template_ids or [rng.randrange(4) for _ in range(n)]
        assert scheduler.create_template_batches(feature_sets, ids) == reference_template_batches(
            feature_sets, ids, batch_size)


def test_inputs_are_not_modified(scheduler):
    feature_sets = [[3, 1, 3], [2]]
    template_ids = [1, 0]
    scheduler.order_equations(feature_sets, template_ids)
    scheduler.create_template_batches(feature_sets, template_ids)
    assert (feature_sets, template_ids) == ([[3, 1, 3], [2]], [1, 0])


# --- batch size zero ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.create_equation_batches([[1], [2]]),
        lambda s: s.create_equation_batches([]),
        lambda s: s.create_template_batches([[1]], [3]),
        lambda s: s.create_batches([0], [[1]], [[0]], [[0]]),
    ],
    ids=["equation_batches", "equation_batches_empty", "template_batches", "create_batches"],
)
def test_batch_size_zero_is_an_internal_failure(call, capfd):
    scheduler = korvan_cpu.BatchScheduler(0)
    error = internal_failure(lambda: call(scheduler))
    assert type(error).__bases__ == (BaseException,)
    assert error.args == ("chunk size must be non-zero",)
    assert "chunk size must be non-zero" in capfd.readouterr().err
    # the object stays usable
    assert scheduler.order_equations(WORKED_SETS) == [3, 2, 0, 1]
    assert scheduler.create_template_batches([], []) == []
    assert scheduler.create_batches([], [], [], []) == []


def test_batch_size_zero_checks_lengths_first():
    scheduler = korvan_cpu.BatchScheduler(0)
    with pytest.raises(ValueError, match="template_ids must have the same length"):
        scheduler.create_equation_batches([[1]], [])
    with pytest.raises(ValueError, match="feature arity must be in"):
        scheduler.create_batches([0], [[]], [[]], [[0]])
