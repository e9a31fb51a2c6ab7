import gc
import weakref

import pytest

import korvan_core as kc

FIELDS = (
    "combo",
    "feature_names",
    "metric_names",
    "metric_values",
    "secondary_metric_names",
    "secondary_metric_values",
    "family",
    "expression",
    "params",
    "candidate_id",
)


def row(**changes):
    values = dict(
        combo=[3, 1],
        feature_names=["age", "bmi"],
        metric_names=["pearson"],
        metric_values=[0.1],
        secondary_metric_names=["r2", "mi"],
        secondary_metric_values=[0.25, -1.5],
        family="product",
        expression="age * bmi",
        params={"scale": 2},
        candidate_id="c-1",
    )
    values.update(changes)
    return values


@pytest.fixture
def table():
    return kc.NativeReportTable()


def test_new_table_is_empty(table):
    assert len(table) == 0
    with pytest.raises(IndexError) as info:
        table.family(0)
    assert str(info.value) == ""


def test_append_by_keyword_and_read_back(table):
    params = {"scale": 2}
    table.append(**row(params=params))
    table.append(**row(combo=[7], candidate_id="c-2", params=None))
    assert len(table) == 2
    assert table.combo(0) == [3, 1]
    assert table.feature_names(0) == ["age", "bmi"]
    assert table.metric_names(0) == ["pearson"]
    assert table.metric_values(0) == [0.10000000149011612]
    assert table.secondary_metric_names(0) == ["r2", "mi"]
    assert table.secondary_metric_values(0) == [0.25, -1.5]
    assert (table.family(0), table.expression(0), table.candidate_id(0)) == ("product", "age * bmi", "c-1")
    assert table.params(0) is params
    params["scale"] = 3
    assert table.params(0)["scale"] == 3
    assert (table.combo(1), table.candidate_id(1), table.params(1)) == ([7], "c-2", None)


def test_append_positionally_with_any_list_convertible(table):
    values = row(combo=(1 << 62, -4), feature_names=(n for n in ["x"]), metric_names={"m"}, metric_values=(2,))
    table.append(*(values[f] for f in FIELDS))
    assert table.combo(0) == [1 << 62, -4]
    assert table.feature_names(0) == ["x"]
    assert table.metric_values(0) == [2.0]


def test_empty_lists_and_strings_are_accepted(table):
    table.append([], [], [], [], [], [], "", "", None, "")
    assert [getattr(table, f)(0) for f in FIELDS] == [[], [], [], [], [], [], "", "", None, ""]


def test_strings_round_trip_as_utf8(table):
    table.append(**row(feature_names=["größe", "→x"], candidate_id="候補"))
    assert table.feature_names(0) == ["größe", "→x"]
    assert table.candidate_id(0) == "候補"


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(metric_names=["a", "b"], metric_values=[1.0]), "metric_names and metric_values length mismatch"),
        (dict(secondary_metric_values=[]), "secondary metric names and values length mismatch"),
        (
            dict(metric_names=[], secondary_metric_names=[]),
            "metric_names and metric_values length mismatch",
        ),
    ],
)
def test_length_mismatch_leaves_table_unchanged(table, changes, message):
    table.append(**row())
    with pytest.raises(ValueError) as info:
        table.append(**row(**changes))
    assert str(info.value) == message
    assert len(table) == 1


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(combo=["a"]), "combo must be a sequence of int, got str at [0]"),
        (dict(combo=[0, 1.5]), "combo must be a sequence of int, got float at [1]"),
        (dict(combo=[1 << 63]), "combo must be a sequence of int, got 9223372036854775808 (beyond signed 64 bits) at [0]"),
        (dict(combo=5), "combo must be a sequence of int, got int"),
        (dict(feature_names="ab"), "feature_names must be a sequence of str, got str"),
        (dict(metric_names=[1]), "metric_names must be a sequence of str, got int at [0]"),
        (dict(metric_values=["x"]), "metric_values must be a sequence of float, got str at [0]"),
        (dict(secondary_metric_values=(v for v in [1.0, None])),
         "secondary_metric_values must be a sequence of float, got NoneType at [1]"),
        (dict(family=3), "family must be a str, got int"),
        (dict(expression="\ud800"), "expression must be a str, got a str that UTF-8 cannot encode"),
        (dict(candidate_id=None), "candidate_id must be a str, got NoneType"),
    ],
)
def test_unconvertible_arguments_raise_type_error(table, changes, message):
    with pytest.raises(TypeError) as info:
        table.append(**row(**changes))
    assert str(info.value) == "append(): " + message
    assert len(table) == 0


def test_every_argument_is_required(table):
    values = row()
    del values["params"]
    with pytest.raises(TypeError):
        table.append(**values)
    assert len(table) == 0


@pytest.mark.parametrize("field", FIELDS)
def test_accessors_check_the_row_index(table, field):
    table.append(**row())
    with pytest.raises(IndexError) as info:
        getattr(table, field)(1)
    assert str(info.value) == ""
    with pytest.raises(TypeError):
        getattr(table, field)(-1)


def test_accessors_return_new_lists(table):
    table.append(**row())
    names = table.feature_names(0)
    names.append("extra")
    assert table.feature_names(0) == ["age", "bmi"]
    assert table.combo(0) is not table.combo(0)


def test_table_keeps_params_alive_until_freed():
    class Params:
        pass

    table = kc.NativeReportTable()
    params = Params()
    ref = weakref.ref(params)
    table.append(**row(params=params))
    del params
    gc.collect()
    assert table.params(0) is ref()
    del table
    gc.collect()
    assert ref() is None


class Params:
    pass


def test_tables_take_part_in_garbage_collection():
    assert gc.is_tracked(kc.NativeReportTable())
    # Cycles through params, directly and through an object of the caller's.
    table, other = kc.NativeReportTable(), kc.NativeReportTable()
    table.append(**row(params={"table": table}))
    holder = Params()
    holder.table = other
    other.append(**row(params=holder))
    refs = [weakref.ref(table), weakref.ref(other)]
    del table, other, holder
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


def test_collection_leaves_reachable_params_alone():
    table = kc.NativeReportTable()
    params = {"self": table}
    table.append(**row(params=params))
    gc.collect()
    assert table.params(0) is params
