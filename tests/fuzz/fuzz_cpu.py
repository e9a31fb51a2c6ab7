"""Fuzz targets of korvan_cpu's entry points; run in a child process by test_fuzz_targets.py."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

import korvan_cpu as cc
from adversarial import FakeSequence, anything, arrays, attempt, floats, ints, nested, sequences, small_ints

ENTRY_POINTS = {
    "OTSEncoder": {"__new__", "fit_transform", "transform", "n_categories", "get_prior"},
    "BatchScheduler": {"__new__", "max_blocks", "optimal_batch_size", "get_optimal_batch_sizes", "create_batches",
                       "order_equations", "create_equation_batches", "create_template_batches"},
    "CacheAwareScheduler": {"__new__", "generate_batches", "generate_flat_batches", "total_interactions",
                            "window_size"},
    "DataQualityAnalyzer": {"__new__", "full_report", "analyze_nan_inf", "clean_nan_inf", "clean_nan_inf_mean",
                            "analyze_missing", "check_alignment", "analyze_entropy", "get_id_features",
                            "get_features_to_drop", "get_categorical_features"},
    "SmartScheduler": {"__new__", "generate_batch", "count_seen", "reset"},
}


class Reenter:
    """An argument element whose conversion calls back into the object being called."""

    def __init__(self, call, value=1):
        self.call = call
        self.value = value

    def __index__(self):
        attempt(self.call)
        return self.value

    def __float__(self):
        attempt(self.call)
        return float(self.value)

    def __repr__(self):
        return f"Reenter({self.value!r})"


def u32_lists(max_size=6):
    return st.one_of(st.lists(st.integers(0, 7), max_size=max_size), st.lists(st.integers(0, 2**32 - 1), max_size=3))


def u32_list_arguments():
    return st.one_of(u32_lists(), u32_lists(), sequences(ints()), arrays(ndim=1), anything())


def nested_u32(max_rows=6):
    valid = st.lists(st.lists(st.integers(0, 9), min_size=1, max_size=5), max_size=max_rows)
    return st.one_of(valid, valid, nested(ints()), arrays(ndim=2), anything())


def extra_kwargs():
    return st.sampled_from([{}, {}, {}, {"bogus": 1}])


CONSTRUCTORS = {
    cc.OTSEncoder: st.fixed_dictionaries({}, optional={"prior": floats(), "prior_weight": floats(), "seed": ints(),
                                                       "n_permutations": ints()}),
    cc.BatchScheduler: st.fixed_dictionaries({}, optional={"max_blocks": ints(),
                                                           "cuda_dll_path": st.one_of(st.none(), st.text(max_size=4),
                                                                                      anything())}),
    cc.CacheAwareScheduler: st.fixed_dictionaries({"n_features": ints()}, optional={
        "window_size": ints(), "ops": u32_list_arguments(), "interaction_types": u32_list_arguments(),
        "arity": ints()}),
    cc.DataQualityAnalyzer: st.fixed_dictionaries({}, optional={"low_entropy_threshold": floats(),
                                                                "high_cardinality_ratio": floats(),
                                                                "categorical_max": ints()}),
    cc.SmartScheduler: st.fixed_dictionaries({"n_features": ints(), "n_ops": ints(), "n_interact_types": ints()}),
}


@given(st.sampled_from(list(CONSTRUCTORS)).flatmap(lambda c: st.tuples(st.just(c), CONSTRUCTORS[c])),
       st.booleans(), extra_kwargs())
def test_constructors(case, positional, extra):
    cls, kwargs = case
    if positional:
        attempt(cls, *kwargs.values(), **extra)
    else:
        attempt(cls, **kwargs, **extra)


# ---- OTSEncoder ----

PROBE = list(range(10)) + [2**32 - 1]


def encoder_state(encoder):
    return encoder.n_categories(), encoder.get_prior(), encoder.transform(PROBE)


@given(st.integers(0, 5), small_ints(5), st.data())
def test_ots_encoder(n_permutations, fitted_rows, data):
    encoder = cc.OTSEncoder(seed=7, n_permutations=n_permutations)
    if fitted_rows:
        encoder.fit_transform(list(range(fitted_rows)), [float(i % 2) for i in range(fitted_rows)])
    state = lambda: encoder_state(encoder)  # noqa: E731
    reenter = st.just(Reenter(lambda: encoder.fit_transform([1], [1.0])))
    categories = data.draw(st.one_of(u32_list_arguments(), sequences(st.one_of(ints(), reenter))))
    if data.draw(st.booleans()):
        targets = data.draw(st.one_of(st.lists(st.floats(-10, 10), max_size=6), sequences(floats()),
                                      sequences(st.one_of(floats(), reenter)), arrays(ndim=1), anything()))
        outcome, result = attempt(encoder.fit_transform, categories, targets, state=state)
    else:
        before = state()
        outcome, result = attempt(encoder.transform, categories, state=state)
        assert state() == before
    if outcome == "ok":
        assert len(result) == len(categories) if isinstance(categories, list) else True


# ---- BatchScheduler ----


def batch_state(s):
    return s.max_blocks(), s.optimal_batch_size(), s.get_optimal_batch_sizes()


# A zero batch size is refused by design with the internal-failure exception "chunk size must be
# non-zero"; these targets use schedulers whose batch size is at least one.
@given(st.integers(1, 5), st.sampled_from(["create_batches", "order_equations", "create_equation_batches",
                                           "create_template_batches"]), st.data())
def test_batch_scheduler(max_blocks, method, data):
    scheduler = cc.BatchScheduler(max_blocks)
    feature_sets = data.draw(nested_u32())
    n = len(feature_sets) if isinstance(feature_sets, list) else 3
    same_length = lambda s: st.lists(s, min_size=n, max_size=n)  # noqa: E731
    if method == "create_batches":
        args = [data.draw(st.one_of(same_length(st.integers(0, 9)), u32_list_arguments())), feature_sets,
                data.draw(st.one_of(same_length(st.lists(st.integers(0, 3), min_size=1, max_size=5)),
                                    nested_u32())),
                data.draw(st.one_of(same_length(st.lists(st.integers(0, 3), min_size=1, max_size=4)),
                                    nested_u32())),
                data.draw(st.one_of(st.none(), same_length(st.lists(ints(), max_size=6)), nested(ints())))]
        args = args[: data.draw(st.integers(3, 5))]
    else:
        template_ids = data.draw(st.one_of(st.none(), same_length(st.integers(0, 2**32 - 1)), u32_list_arguments()))
        args = [feature_sets, template_ids]
        if method != "create_template_batches" and data.draw(st.booleans()):
            args = args[:1]
    state = lambda: batch_state(scheduler)  # noqa: E731
    before = state()
    attempt(getattr(scheduler, method), *args, **data.draw(extra_kwargs()), state=state)
    assert state() == before


# ---- CacheAwareScheduler ----


@given(small_ints(9), st.one_of(st.integers(0, 10), ints()), u32_lists(4), u32_lists(3), st.integers(0, 7),
       st.sampled_from(["generate_batches", "generate_flat_batches", "total_interactions", "window_size"]))
def test_cache_aware_scheduler(n_features, window_size, ops, interaction_types, arity, method):
    outcome, scheduler = attempt(cc.CacheAwareScheduler, n_features, window_size, ops, interaction_types, arity)
    if outcome == "ok":
        first = attempt(getattr(scheduler, method))
        assert attempt(getattr(scheduler, method)) == first


# ---- DataQualityAnalyzer ----

QUALITY_PROBE = [[1.0, 2.0, float("nan")], [0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]
QUALITY_METHODS = ["full_report", "analyze_nan_inf", "clean_nan_inf", "clean_nan_inf_mean", "analyze_missing",
                   "check_alignment", "analyze_entropy", "get_id_features", "get_features_to_drop",
                   "get_categorical_features"]


@given(st.sampled_from(QUALITY_METHODS), st.one_of(nested(floats()), nested(st.floats()), arrays()),
       floats(), floats(), st.data())
def test_data_quality_analyzer(method, data_set, nan_replace, inf_replace, data):
    analyzer = cc.DataQualityAnalyzer(*data.draw(st.tuples(st.floats(-1, 2), st.floats(-1, 2), small_ints(60))))
    state = lambda: analyzer.full_report(QUALITY_PROBE)  # noqa: E731
    before = state()
    args = (data_set, nan_replace, inf_replace) if method == "clean_nan_inf" else (data_set,)
    attempt(getattr(analyzer, method), *args, **data.draw(extra_kwargs()), state=state)
    assert state() == before


# ---- SmartScheduler ----


@given(small_ints(12), small_ints(3), small_ints(3), st.lists(small_ints(40), max_size=3), st.data())
def test_smart_scheduler(n_features, n_ops, n_types, history, data):
    scheduler = cc.SmartScheduler(n_features, n_ops, n_types)
    twin = cc.SmartScheduler(n_features, n_ops, n_types)
    for size in history:
        scheduler.generate_batch(size)
        twin.generate_batch(size)
    reenter = Reenter(lambda: scheduler.reset(), 5)
    method = data.draw(st.sampled_from(["generate_batch", "count_seen", "reset"]))
    args = (data.draw(st.one_of(ints(), st.just(reenter), st.just(2**64 - 1))),) if method == "generate_batch" else ()
    seen = scheduler.count_seen()
    outcome, result = attempt(getattr(scheduler, method), *args, **data.draw(extra_kwargs()),
                              state=scheduler.count_seen)
    if outcome == "error":
        # Nothing moved: the next batch is the one the twin hands out.
        assert scheduler.generate_batch(7) == twin.generate_batch(7)
    elif method == "generate_batch":
        assert scheduler.count_seen() == seen + len(result[0])


# ---- sizes ----


# A batch size far beyond what is left reserves only what is left.
def test_a_large_batch_size_hands_out_what_is_left():
    assert len(cc.SmartScheduler(3, 2, 1).generate_batch(2**62)[0]) == 12


@pytest.mark.parametrize("claimed", [2**33, 2**62])
def test_sequences_are_read_to_their_end_not_to_their_claimed_length(claimed):
    scheduler = cc.CacheAwareScheduler(3, ops=FakeSequence([0, 1, 2], claimed_len=claimed))
    assert scheduler.generate_flat_batches() == cc.CacheAwareScheduler(3, ops=[0, 1, 2]).generate_flat_batches()
