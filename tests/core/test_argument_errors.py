"""Every argument of every function and constructor of the core, given a wrong type, raises one
TypeError that names the function, the argument and what it must be; never pybind11's "Unable to
cast" nor its list of signatures."""

import re

import numpy as np
import pytest

import korvan_core as kc

X = kc.NativeMatrixBuffer([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
Y = kc.NativeVectorBuffer([1.0, 2.0, 3.0])


def table():
    t = kc.NativeReportTable()
    t.append([0], ["a"], ["m"], [0.5], [], [], "f", "e", None, "c")
    return t


A = np.arange(8.0).reshape(4, 2)
KEYS = np.array([[0, 0, 1, 0, 0, -1]], np.int64)
CENTRES = kc.learn_centres(A, KEYS)
FLAGS = kc.operand_facts(A, np.zeros(0, np.int64))[1]
SCREEN = kc.DerivedScreen(A, A[:, 0], FLAGS)
UNITS = np.array([[0, 1, -1]], np.int64)
CODES = np.array([[0], [1], [0], [1]], np.int64)
LEVELS = np.array([2], np.int64)
CANDIDATES = np.array([[0, 0, -1, -1, -1]], np.int64)  # the frequency of group 0
TABLES = kc.learn_group_tables(CODES, LEVELS, CANDIDATES, A)

# What a wrong value of each kind of argument is; each is tried in turn.
NOT_INDEX = [0.5, np.float32(1), "0", None, -1]
NOT_INT = [0.5, "1", None]
NOT_FLOAT = ["1.0", None, [1.0]]
NOT_STR = [3, None, b"x"]
NOT_FLOATS = [1.5, None, ["a"], [1.0, None]]
NOT_ROWS = [1.5, None, X, [[1.0], ["a"]]]
NOT_INDICES = [0, None, [0.5], ["0"]]
NOT_COMBOS = [3, None, [[0.5]], [[0], [1, "2"]]]
NOT_NAMES = [3, "ab", [1]]
NOT_VALUES = [3, ["x"], [None]]
NOT_FLOAT_ARRAY = ["a", object(), [["a"]]]
NOT_INT_ARRAY = ["a", object(), np.array([[0.5]])]

# Per entry point: the name its messages give, how to call it, and its arguments in order,
# each with a value that works and the wrong ones (None for an argument that takes anything).
ENTRIES = {
    "NativeVectorBuffer": (kc.NativeVectorBuffer, [("values", [1.0], NOT_FLOATS)]),
    "__getitem__": (Y.__getitem__, [("index", 0, NOT_INDEX)]),
    "select": (Y.select, [("indices", [0], NOT_INDICES)]),
    "NativeMatrixBuffer": (kc.NativeMatrixBuffer, [("rows", [[1.0]], NOT_ROWS)]),
    "value": (X.value, [("row", 0, NOT_INDEX), ("col", 0, NOT_INDEX)]),
    "row": (X.row, [("i", 0, NOT_INDEX)]),
    "column": (X.column, [("j", 0, NOT_INDEX)]),
    "column_buffer": (X.column_buffer, [("j", 0, NOT_INDEX)]),
    "select_rows": (X.select_rows, [("indices", [0], NOT_INDICES)]),
    "column_std": (X.column_std, [("j", 0, NOT_INDEX)]),
    "centered_column": (X.centered_column, [("j", 0, NOT_INDEX), ("mean", 1.0, NOT_FLOAT)]),
    "append": (table().append, [
        ("combo", [0], [0.5, None, [0.5], ["0"]]),
        ("feature_names", ["a"], NOT_NAMES),
        ("metric_names", ["m"], NOT_NAMES),
        ("metric_values", [0.5], NOT_VALUES),
        ("secondary_metric_names", [], NOT_NAMES),
        ("secondary_metric_values", [], NOT_VALUES),
        ("family", "f", NOT_STR),
        ("expression", "e", NOT_STR),
        ("params", None, None),
        ("candidate_id", "c", NOT_STR),
    ]),
    **{accessor: (getattr(table(), accessor), [("i", 0, NOT_INDEX)])
       for accessor in ("combo", "feature_names", "metric_names", "metric_values", "secondary_metric_names",
                        "secondary_metric_values", "family", "expression", "params", "candidate_id")},
    "MetricId": (kc.MetricId, [("value", 1, NOT_INT)]),
    "pack_combos": (kc.pack_combos, [("combos", [[0]], NOT_COMBOS)]),
    "interaction_matrix": (kc.interaction_matrix, [
        ("X", [[1.0, 2.0]], NOT_ROWS), ("combos", [[0]], NOT_COMBOS), ("means", None, NOT_FLOATS[:1] + NOT_FLOATS[2:]),
    ]),
    # metric_ids takes None or any sequence; its items have the messages of their own (ValueError).
    "score_combos_buffer": (kc.score_combos_buffer, [
        ("X", X, [[[1.0]], Y, None]), ("y", Y, [[1.0], X, None]), ("combos", [[0]], NOT_COMBOS),
        ("metric_ids", None, None), ("mi_bins", 8, NOT_INT + [2**31]),
    ]),
    "operand_facts": (kc.operand_facts, [("X", A, NOT_FLOAT_ARRAY), ("encoded", np.zeros(0, np.int64), NOT_INT_ARRAY)]),
    "learn_centres": (kc.learn_centres, [("X", A, NOT_FLOAT_ARRAY), ("keys", KEYS, NOT_INT_ARRAY)]),
    "derived_columns": (kc.derived_columns, [
        ("X", A, NOT_FLOAT_ARRAY), ("keys", KEYS, NOT_INT_ARRAY), ("centres", CENTRES, NOT_FLOAT_ARRAY),
        ("bounds", None, NOT_FLOAT_ARRAY),
    ]),
    "learn_bounds": (kc.learn_bounds, [("columns", A.T, NOT_FLOAT_ARRAY)]),
    "rank_correlations": (kc.rank_correlations, [("columns", A.T, NOT_FLOAT_ARRAY), ("target", A[:, 0], NOT_FLOAT_ARRAY)]),
    "boosted_gains": (kc.boosted_gains, [
        ("columns", A, NOT_FLOAT_ARRAY), ("gradients", A[:, 0], NOT_FLOAT_ARRAY), ("hessians", np.ones(4), NOT_FLOAT_ARRAY),
    ]),
    "boosted_screen": (kc.boosted_screen, [
        ("X", A, NOT_FLOAT_ARRAY), ("gradients", A[:, 0], NOT_FLOAT_ARRAY), ("hessians", np.ones(4), NOT_FLOAT_ARRAY),
        ("flags", FLAGS, NOT_INT_ARRAY),
    ]),
    "DerivedScreen": (kc.DerivedScreen, [
        ("X", A, NOT_FLOAT_ARRAY), ("residual", A[:, 0], NOT_FLOAT_ARRAY), ("flags", FLAGS, NOT_INT_ARRAY),
    ]),
    "candidate_counts": (SCREEN.candidate_counts, [("units", UNITS, NOT_INT_ARRAY)]),
    "score": (SCREEN.score, [
        ("units", UNITS, NOT_INT_ARRAY), ("first_ordinal", 0, NOT_INT), ("max_scored", 1, NOT_INT), ("keep", 1, NOT_INDEX),
    ]),
    "group_columns": (kc.group_columns, [
        ("codes", CODES, NOT_INT_ARRAY), ("levels", LEVELS, NOT_INT_ARRAY), ("candidates", CANDIDATES, NOT_INT_ARRAY),
        ("X", A, NOT_FLOAT_ARRAY), ("targets", None, NOT_FLOAT_ARRAY), ("folds", None, NOT_INT_ARRAY),
        ("prior_weight", 10.0, NOT_FLOAT), ("prior", None, NOT_FLOAT[:1] + NOT_FLOAT[2:]),
    ]),
    "learn_group_tables": (kc.learn_group_tables, [
        ("codes", CODES, NOT_INT_ARRAY), ("levels", LEVELS, NOT_INT_ARRAY), ("candidates", CANDIDATES, NOT_INT_ARRAY),
        ("X", A, NOT_FLOAT_ARRAY), ("targets", None, NOT_FLOAT_ARRAY), ("prior_weight", 10.0, NOT_FLOAT),
        ("prior", None, NOT_FLOAT[:1] + NOT_FLOAT[2:]),
    ]),
    "apply_group_tables": (kc.apply_group_tables, [
        ("codes", CODES, NOT_INT_ARRAY), ("levels", LEVELS, NOT_INT_ARRAY), ("candidates", CANDIDATES, NOT_INT_ARRAY),
        ("X", A, NOT_FLOAT_ARRAY), ("tables", TABLES, [3, None, [(1, 2)]]),
    ]),
    "__reduce_ex__": (Y.__reduce_ex__, [("protocol", 2, NOT_INT)]),
}

CASES = [
    pytest.param(label, position, wrong, id=f"{label}-{name}-{wrong!r:.30}")
    for label, (_, arguments) in ENTRIES.items()
    for position, (name, _, wrongs) in enumerate(arguments)
    for wrong in wrongs or []
]


@pytest.mark.parametrize("label", ENTRIES)
def test_each_entry_takes_its_valid_arguments(label):
    call, arguments = ENTRIES[label]
    call(*[valid for _, valid, _ in arguments])


@pytest.mark.parametrize("label, position, wrong", CASES)
def test_a_wrong_argument_is_named_in_a_type_error(label, position, wrong):
    call, arguments = ENTRIES[label]
    values = [valid for _, valid, _ in arguments]
    values[position] = wrong
    with pytest.raises(TypeError) as info:
        call(*values)
    message = str(info.value)
    assert message.startswith(f"{label}(): {arguments[position][0]} must be "), message
    assert ", got " in message
    assert "Unable to cast" not in message and "incompatible" not in message
    assert "\n" not in message


# Read any object and check it themselves, with messages of their own ("pickled state must be ...").
SELF_CHECKING = {"__setstate__", "_from_state"}


def takes_arguments(name, routine):
    signature = (getattr(routine, "__doc__", None) or "").split("\n", 1)[0]
    if not signature.startswith(name + "("):
        return False
    parameters = re.sub(r"^self(: [\w.]+)?(, )?", "", signature[len(name) + 1:signature.rindex(") ->")])
    return parameters not in ("", "/")


def entries_with_arguments():
    """The module's functions, and the methods and constructors of its classes, that take arguments
    besides self; a constructor by its class's name."""
    found = set()
    for name, value in vars(kc).items():
        if value is kc.MetricId:
            found.add(name)  # its __new__; pybind11's enumeration operators compare with anything
        elif isinstance(value, type):
            for attribute, member in vars(value).items():
                if takes_arguments(attribute, member) and attribute not in SELF_CHECKING:
                    found.add(name if attribute == "__init__" else attribute)
        elif takes_arguments(name, value):
            found.add(name)
    return found


def test_the_table_covers_every_entry_with_arguments():
    assert entries_with_arguments() == set(ENTRIES)


@pytest.mark.parametrize("call, message", [
    (lambda: kc.group_columns(CODES, LEVELS, CANDIDATES, A, prior="0"),
     "group_columns(): prior must be None or a float, got str"),
    (lambda: kc.derived_columns(A, KEYS, CENTRES, bounds="x"),
     "derived_columns(): bounds must be None or an array of float, got str"),
    (lambda: kc.interaction_matrix([[1.0]], [[0]], means=[None]),
     "interaction_matrix(): means must be a sequence of float, got NoneType at [0]"),
])
def test_an_argument_that_may_be_none_says_so(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_a_wrong_argument_leaves_the_report_table_unchanged():
    t = table()
    with pytest.raises(TypeError, match=r"^append\(\): metric_values must be a sequence of float, got str at \[1\]$"):
        t.append([1], [], ["a", "b"], [0.5, "x"], [], [], "f", "e", None, "c")
    assert len(t) == 1
