"""Conventions that every korvan_cpu class shares: module registration, argument
matching and conversion, docstrings, the access guard."""

import importlib
import inspect
import math
import subprocess
import sys

import numpy as np
import pytest

import korvan_cpu
import sub_interpreters
from korvan_cpu import CacheAwareScheduler, SmartScheduler

REGISTRATION_ORDER = ["OTSEncoder", "BatchScheduler", "CacheAwareScheduler", "DataQualityAnalyzer", "SmartScheduler"]

CONSTRUCTOR_SIGNATURES = {
    "OTSEncoder": "(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)",
    "BatchScheduler": "(max_blocks=96, cuda_dll_path=None)",
    "CacheAwareScheduler": "(n_features, window_size=4, ops=..., interaction_types=..., arity=2)",
    "DataQualityAnalyzer": "(low_entropy_threshold=0.1, high_cardinality_ratio=0.95, categorical_max=50)",
    "SmartScheduler": "(n_features, n_ops, n_interact_types)",
}


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value, on_index=None):
        self.value, self.on_index = value, on_index

    def __index__(self):
        if self.on_index:
            self.on_index()
        return self.value


class Holder:
    class NotASequence:
        pass


def message_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return type(info.value), str(info.value)


# ---- module ---------------------------------------------------------------------


def test_module_attributes_and_registration_order():
    assert korvan_cpu.__doc__ == "KORVAN CPU Backend Python Module"
    assert korvan_cpu.__version__ == "0.4.7"
    assert korvan_cpu.__all__ == REGISTRATION_ORDER + ["__version__"]
    public = {name for name in vars(korvan_cpu) if not name.startswith("_")}
    assert public == set(REGISTRATION_ORDER)
    for name in REGISTRATION_ORDER:
        assert isinstance(getattr(korvan_cpu, name), type)


def test_reimport_returns_the_same_module():
    module = sys.modules.pop("korvan_cpu")
    try:
        again = importlib.import_module("korvan_cpu")
        assert again is module
        assert again.__all__ == REGISTRATION_ORDER + ["__version__"]  # nothing registered twice
    finally:
        sys.modules["korvan_cpu"] = module


@pytest.mark.parametrize("imported_by_main_first", [True, False], ids=["after the main interpreter", "first"])
def test_sub_interpreter_is_refused(imported_by_main_first):
    # The policy of both modules: the main interpreter only, whichever imports first.
    script = (("import korvan_cpu\n" if imported_by_main_first else "")
              + sub_interpreters.probe("import korvan_cpu")
              + "import korvan_cpu\nprint(korvan_cpu.SmartScheduler(3, 1, 1).generate_batch(1))\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == [
        "<class 'ImportError'>: korvan_cpu does not support sub-interpreters: it can be imported by the main "
        "interpreter only",
        "([0], [1], [0], [0], [0])",
    ]


# ---- docstrings and signatures --------------------------------------------------------


@pytest.mark.parametrize("name", REGISTRATION_ORDER)
def test_class_text_signature(name):
    cls = getattr(korvan_cpu, name)
    assert cls.__text_signature__ == CONSTRUCTOR_SIGNATURES[name]
    assert cls.__module__ == "korvan_cpu" and cls.__qualname__ == name
    assert cls.__doc__ == ""  # the class docstring is the signature alone
    assert str(inspect.signature(cls)) == CONSTRUCTOR_SIGNATURES[name].replace("...", "Ellipsis")


@pytest.mark.parametrize("name", REGISTRATION_ORDER)
def test_every_method_has_a_self_signature_and_no_argument_methods_refuse_arguments(name):
    cls = getattr(korvan_cpu, name)
    methods = [m for m in vars(cls).values() if type(m).__name__ == "method_descriptor"]
    assert methods
    for method in methods:
        assert method.__text_signature__.startswith("($self")
        assert method.__doc__
    instance = cls(*([3] * sum(p.default is inspect.Parameter.empty
                               for p in inspect.signature(cls).parameters.values())))
    for method in methods:
        if method.__text_signature__ == "($self)":
            with pytest.raises(TypeError, match=rf"{method.__name__}\(\) takes no arguments \(1 given\)"):
                getattr(instance, method.__name__)(1)


def test_docstring_layout():
    method = SmartScheduler.generate_batch
    assert method.__text_signature__ == "($self, batch_size)"
    assert method.__doc__ == (
        "Generate a batch of unique interactions.\n"
        "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, interact_type)"
    )
    assert str(inspect.signature(SmartScheduler(2, 1, 1).generate_batch)) == "(batch_size)"


# ---- argument matching ----------------------------------------------------------------

ARGUMENT_COUNT_CASES = [
    (lambda: CacheAwareScheduler(),
     "CacheAwareScheduler.__new__() missing 1 required positional argument: 'n_features'"),
    (lambda: SmartScheduler(),
     "SmartScheduler.__new__() missing 3 required positional arguments: 'n_features', 'n_ops' and 'n_interact_types'"),
    (lambda: SmartScheduler(1),
     "SmartScheduler.__new__() missing 2 required positional arguments: 'n_ops' and 'n_interact_types'"),
    (lambda: SmartScheduler(n_ops=1),
     "SmartScheduler.__new__() missing 2 required positional arguments: 'n_features' and 'n_interact_types'"),
    (lambda: SmartScheduler(1, 2, 3, 4), "SmartScheduler.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: CacheAwareScheduler(5, 4, [0], [0], 2, 9),
     "CacheAwareScheduler.__new__() takes from 1 to 5 positional arguments but 6 were given"),
    (lambda: SmartScheduler(2, 1, 1).generate_batch(1, 2),
     "SmartScheduler.generate_batch() takes 1 positional arguments but 2 were given"),
    (lambda: SmartScheduler(2, 1, 1).generate_batch(),
     "SmartScheduler.generate_batch() missing 1 required positional argument: 'batch_size'"),
    (lambda: SmartScheduler(1, 2, 3, size=4), "SmartScheduler.__new__() got an unexpected keyword argument 'size'"),
    (lambda: CacheAwareScheduler(5, 4, n_features=5),
     "CacheAwareScheduler.__new__() got multiple values for argument 'n_features'"),
    (lambda: SmartScheduler(2, 1, 1).generate_batch(1, batch_size=1),
     "SmartScheduler.generate_batch() got multiple values for argument 'batch_size'"),
    # an unknown keyword is reported before missing arguments
    (lambda: SmartScheduler(colour=1), "SmartScheduler.__new__() got an unexpected keyword argument 'colour'"),
    (lambda: korvan_cpu.BatchScheduler(1, None, 3),
     "BatchScheduler.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: korvan_cpu.OTSEncoder().transform(),
     "OTSEncoder.transform() missing 1 required positional argument: 'categories'"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_COUNT_CASES)
def test_argument_count_messages(call, message):
    assert message_of(call) == (TypeError, message)


def test_keywords_in_any_order():
    assert (CacheAwareScheduler(arity=3, n_features=5).generate_batches()
            == CacheAwareScheduler(5, 4, [0, 1, 2, 3], [0], 3).generate_batches())
    by_keyword = SmartScheduler(n_interact_types=2, n_ops=1, n_features=3)
    assert by_keyword.generate_batch(batch_size=100) == SmartScheduler(3, 1, 2).generate_batch(100)


# ---- argument conversion ----------------------------------------------------------------

CONVERSION_ERRORS = [
    # (call, exception type, message)
    (lambda: CacheAwareScheduler(5.0), TypeError,
     "argument 'n_features': 'float' object cannot be interpreted as an integer"),
    (lambda: CacheAwareScheduler("5"), TypeError,
     "argument 'n_features': 'str' object cannot be interpreted as an integer"),
    (lambda: CacheAwareScheduler(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: CacheAwareScheduler(2**64), OverflowError, "int too big to convert"),
    (lambda: CacheAwareScheduler(5, window_size=None), TypeError,
     "argument 'window_size': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: CacheAwareScheduler(5, ops=None), TypeError,
     "argument 'ops': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: CacheAwareScheduler(5, ops=7), TypeError, "argument 'ops': 'int' object cannot be converted to 'Sequence'"),
    (lambda: CacheAwareScheduler(5, ops={0: 1}), TypeError,
     "argument 'ops': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: CacheAwareScheduler(5, ops=Holder.NotASequence()), TypeError,
     "argument 'ops': 'Holder.NotASequence' object cannot be converted to 'Sequence'"),
    (lambda: CacheAwareScheduler(5, ops=[0, 1.5]), TypeError,
     "argument 'ops': 'float' object cannot be interpreted as an integer"),
    (lambda: CacheAwareScheduler(5, ops=[2**32]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: CacheAwareScheduler(5, ops=[-1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: CacheAwareScheduler(5, ops=[2**63]), OverflowError, "Python int too large to convert to C long"),
    (lambda: CacheAwareScheduler(5, interaction_types=[0, 2**32 + 1]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: SmartScheduler(2, 1, 1).generate_batch(None), TypeError,
     "argument 'batch_size': 'NoneType' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("call, error, message", CONVERSION_ERRORS)
def test_conversion_errors(call, error, message):
    assert message_of(call) == (error, message)


@pytest.mark.parametrize("ops", ["0123", "", ["0"]])
def test_str_is_refused_where_a_list_is_expected(ops):
    error, message = message_of(lambda: CacheAwareScheduler(5, ops=ops))
    assert error is TypeError and message.startswith("argument 'ops': ")


def test_conversion_stops_at_the_first_failing_argument():
    assert message_of(lambda: SmartScheduler(1, "x", 2.0)) == (
        TypeError, "argument 'n_ops': 'str' object cannot be interpreted as an integer")


def test_wrapped_error_keeps_the_original_cause():
    root = KeyError("root")

    class Broken:
        def __index__(self):
            raise TypeError("no index today") from root

    with pytest.raises(TypeError) as info:
        SmartScheduler(Broken(), 1, 1)
    assert str(info.value) == "argument 'n_features': no index today"
    assert info.value.__cause__ is root


def test_errors_other_than_type_errors_pass_unchanged():
    class Failing:
        def __index__(self):
            raise ValueError("index failed")

    assert message_of(lambda: SmartScheduler(Failing(), 1, 1)) == (ValueError, "index failed")


@pytest.mark.parametrize("ops", [(0, 1), range(2), np.array([0, 1], dtype=np.uint32), [False, True],
                                 [Index(0), np.int64(1)]])
def test_sequences_and_integer_likes_are_accepted(ops):
    batches = CacheAwareScheduler(2, ops=ops).generate_batches()
    assert [interaction[1] for interaction in batches[0][1]] == [[0, 0], [0, 1], [1, 0], [1, 1]]


def test_bool_and_index_objects_as_integers():
    assert CacheAwareScheduler(True).total_interactions() == 0  # n_features 1
    assert CacheAwareScheduler(Index(4), window_size=Index(2)).window_size() == 2
    assert CacheAwareScheduler(5, ops=[True]).generate_batches()[0][1][0] == ([0, 1], [1, 1], [0])
    assert SmartScheduler(3, 1, 1).generate_batch(Index(2))[1] == [1, 2]


def test_arguments_are_copied_before_the_operation():
    ops = [0, 1]
    scheduler = CacheAwareScheduler(2, ops=ops)
    ops.append(2)
    assert len(scheduler.generate_batches()[0][1]) == 4


def test_none_stands_for_an_omitted_argument_where_the_default_is_none():
    assert korvan_cpu.BatchScheduler(cuda_dll_path=None).max_blocks() == 96
    assert korvan_cpu.BatchScheduler(7, None).max_blocks() == 7
    error, message = message_of(lambda: korvan_cpu.BatchScheduler(cuda_dll_path=5))
    assert error is TypeError and message.startswith("argument 'cuda_dll_path': ")


# ---- access guard ----------------------------------------------------------------------


@pytest.mark.parametrize("inner, message", [
    (lambda s: s.count_seen(), "Already mutably borrowed"),  # shared inside exclusive
    (lambda s: s.reset(), "Already borrowed"),  # exclusive inside exclusive
    (lambda s: s.generate_batch(1), "Already borrowed"),
])
def test_conflicting_reentrant_use_is_refused(inner, message):
    scheduler = SmartScheduler(3, 2, 1)
    first = scheduler.generate_batch(2)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        scheduler.generate_batch(Index(5, lambda: inner(scheduler)))
    # nothing changed, and every claim was released
    assert scheduler.count_seen() == 2
    assert scheduler.generate_batch(1) == ([0], [1], [1], [0], [0])
    assert first == ([0, 0], [1, 1], [0, 0], [0, 1], [0, 0])


def test_failed_conversion_releases_the_claim():
    scheduler = SmartScheduler(3, 1, 1)
    with pytest.raises(TypeError):
        scheduler.generate_batch(1.0)
    assert scheduler.generate_batch(1) == ([0], [1], [0], [0], [0])


# ---- sizes and values at the edges ---------------------------------------------------------


class ClaimsLength:
    """A sequence of `items` whose __len__ claims `claimed` items."""

    def __init__(self, items, claimed):
        self.items, self.claimed = items, claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, index):
        return self.items[index]  # IndexError ends the iteration


LIST_READERS = [
    pytest.param(lambda seq: korvan_cpu.OTSEncoder().transform(seq), [1, 2, 3], id="list of u32"),
    pytest.param(lambda seq: korvan_cpu.DataQualityAnalyzer().analyze_nan_inf(seq), [[1.0, 2.0], [3.0]],
                 id="list of lists of f32"),
    pytest.param(lambda seq: korvan_cpu.DataQualityAnalyzer().analyze_nan_inf([[0.5], seq]), [1.0, float("nan")],
                 id="inner list"),
]


@pytest.mark.parametrize("claimed", [2**33, 2**62])
@pytest.mark.parametrize("read, items", LIST_READERS)
def test_a_sequence_is_read_for_the_items_it_yields_not_the_length_it_claims(read, items, claimed):
    assert read(ClaimsLength(items, claimed)) == read(items)


FLT_MAX = 3.4028234663852886e38

# The double, and the single-precision value round-to-nearest gives it.
SINGLE_ROUNDING = [
    (1e300, math.inf), (-1e300, -math.inf), (sys.float_info.max, math.inf),
    (FLT_MAX, FLT_MAX), (-FLT_MAX, -FLT_MAX),
    (float.fromhex("0x1.fffffefffffffp127"), FLT_MAX),  # just below the tie: stays finite
    (float.fromhex("-0x1.fffffefffffffp127"), -FLT_MAX),
    (float.fromhex("0x1.ffffffp127"), math.inf),  # the tie goes to even, which is infinity
    (float.fromhex("-0x1.ffffffp127"), -math.inf),
    (1e-300, 0.0), (0.1, 0.10000000149011612),
]


@pytest.mark.parametrize("value, single", SINGLE_ROUNDING)
def test_doubles_beyond_single_range_round_as_ieee(value, single):
    assert korvan_cpu.DataQualityAnalyzer().clean_nan_inf([[math.nan]], value, 0.0) == [[single]]
    if math.isinf(single):  # a prior past the single-precision range is refused
        with pytest.raises(ValueError, match="^prior must be finite in single precision$"):
            korvan_cpu.OTSEncoder(prior=value)
    else:
        assert korvan_cpu.OTSEncoder(prior=value).get_prior() == single
    # array elements take the same path as floats: the second row sees the first's target
    targets = np.array([value, 0.0])
    encoded = korvan_cpu.OTSEncoder(prior=0.0, n_permutations=1).fit_transform([7, 7], targets)
    assert encoded[1] == single / 2
