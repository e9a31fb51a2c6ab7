"""Date columns as parts: the formats people write, any year a date can name, and the calendar the
dates are written in."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from korvan import InteractionMiner, _dates


def expected_parts(dates, origin):
    """year, month, day of week, day of year and days since origin, by Python's date arithmetic."""
    return [[d.year, d.month, d.weekday(), d.timetuple().tm_yday, (d - origin).days] for d in dates]


FAR_DATES = [dt.date(1066, 10, 14), dt.date(2000, 1, 1), dt.date(2280, 5, 27), dt.date(9999, 12, 31)]

COLUMNS = {
    "ISO text": lambda dates: pd.Series([d.isoformat() for d in dates]),
    "ISO text with a time": lambda dates: pd.Series([f"{d.isoformat()}T00:00:00" for d in dates]),
    "date objects": lambda dates: pd.Series(dates, dtype=object),
    "datetime objects": lambda dates: pd.Series([dt.datetime(d.year, d.month, d.day) for d in dates],
                                                dtype=object),
    "datetime64[s]": lambda dates: pd.Series(np.array([d.isoformat() for d in dates], dtype="datetime64[s]")),
    "datetime64[D] objects": lambda dates: pd.Series([np.datetime64(d.isoformat(), "D") for d in dates],
                                                     dtype=object),
}


@pytest.mark.parametrize("kind", list(COLUMNS))
@pytest.mark.parametrize("dates", [FAR_DATES, [dt.date(2000, 1, 1), dt.date(2001, 1, 1), dt.date(2280, 5, 27)]],
                         ids=["far", "one after 2262"])
def test_dates_of_any_year_have_exact_parts(kind, dates):
    column = COLUMNS[kind](dates)
    reading = _dates.date_kind(column)
    assert reading is not False
    origin = _dates.earliest(column, reading)
    assert _dates.parts(column, origin, reading).tolist() == expected_parts(dates, min(dates))


@pytest.mark.parametrize("column", [
    pd.Series(pd.to_datetime(["2020-01-01 00:00", "2020-07-01 00:30"]).tz_localize("Europe/Berlin")),
    pd.Series(["2020-01-01T00:00+01:00", "2020-07-01T00:30+02:00"]),
    pd.Series(["2020-01-01 00:00+0100", "2020-07-01 00:30+0200"]),
    pd.Series([pd.Timestamp("2020-01-01 00:00", tz="Europe/Berlin"),
               dt.datetime(2020, 7, 1, 0, 30, tzinfo=dt.timezone(dt.timedelta(hours=2)))], dtype=object),
], ids=["zoned dtype", "ISO offsets", "ISO offsets without colon", "zoned objects"])
def test_zoned_times_take_the_parts_of_their_own_calendar(column):
    # Midnight in Berlin is 23:00 the day before in UTC: the parts are those of the day written.
    reading = _dates.date_kind(column)
    out = _dates.parts(column, _dates.earliest(column, reading), reading)
    assert out[:, :4].tolist() == [[2020, 1, 2, 1], [2020, 7, 2, 183]]
    assert out[:, 4].tolist() == [0.0, 182 + 1 / 48]


def test_in_range_times_agree_with_pandas():
    stamps = pd.Series(pd.to_datetime(["1969-12-31 23:59:30", "2024-02-29 12:00:00", None, "2262-04-10 06:00:00"]))
    text = stamps.dt.strftime("%Y-%m-%dT%H:%M:%S").where(stamps.notna(), None)
    expected = np.column_stack([stamps.dt.year, stamps.dt.month, stamps.dt.day_of_week, stamps.dt.day_of_year,
                                (stamps - stamps.min()) / pd.Timedelta(days=1)])
    for column in (stamps, text):
        reading = _dates.date_kind(column)
        out = _dates.parts(column, _dates.earliest(column, reading), reading)
        np.testing.assert_allclose(out, expected, rtol=0, atol=1e-9)
        assert np.isnan(out[2]).all()


@pytest.mark.parametrize("text", ["2021-02-29", "2020-13-01", "2020-00-10", "2020-01-32", "2020-01-01T24:00",
                                  "2020-01-01T12:60", "2020-01-01T12:00:60"])
def test_unreadable_iso_text_is_a_missing_date(text):
    training = pd.Series(["2020-01-01", "2020-01-01T12:00:30"])
    reading = _dates.date_kind(training)
    assert _dates.date_kind(pd.Series(["2020-01-01", text])) is False  # no date column in fit
    out = _dates.parts(pd.Series(["2020-01-01", text]), _dates.earliest(training, reading), reading)
    assert out[0].tolist() == [2020, 1, 2, 1, 0] and np.isnan(out[1]).all()


def test_a_date_after_2262_keeps_the_trend_in_the_mined_features():
    n = 60
    days = [dt.date(2000, 1, 1) + dt.timedelta(days=30 * k) for k in range(n - 1)] + [dt.date(2280, 5, 27)]
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"day": [d.isoformat() for d in days], "x": rng.standard_normal(n)})
    y = rng.standard_normal(n)
    miner = InteractionMiner(n_interactions=1).fit(X, y)
    out = pd.DataFrame(miner.transform(X), columns=miner.get_feature_names_out())
    assert out["day.days"].tolist() == [(d - days[0]).days for d in days]
    assert out["day.days"].iloc[-1] == 102_415


JAN_31_FEB_1 = [[2023, 1, 1, 31, 0.0], [2023, 2, 2, 32, 1.0]]


@pytest.mark.parametrize("texts, format, expected", [
    (["2023-01-31", "2023-02-01"], "ISO8601", JAN_31_FEB_1),
    (["2023-01-31", "2023-02-01 12:00"], "ISO8601", [[2023, 1, 1, 31, 0.0], [2023, 2, 2, 32, 1.5]]),
    (["2023-01-31T00:00Z", "2023-02-01T06:00:00+05:30"], "ISO8601", [[2023, 1, 1, 31, 0.0], [2023, 2, 2, 32, 1.25]]),
    (["01/31/2023", "02/01/2023"], "%m/%d/%Y", JAN_31_FEB_1),
    (["1/31/2023", "2/1/2023"], "%m/%d/%Y", JAN_31_FEB_1),
    (["01/31/23", "02/01/23"], "%m/%d/%y", JAN_31_FEB_1),
    (["31/01/2023", "01/02/2023"], "%d/%m/%Y", JAN_31_FEB_1),
    (["31.01.2023", "01.02.2023"], "%d.%m.%Y", JAN_31_FEB_1),
    (["31-01-2023", "01-02-2023"], "%d-%m-%Y", JAN_31_FEB_1),
    (["2023/01/31", "2023/02/01"], "%Y/%m/%d", JAN_31_FEB_1),
    (["31 Jan 2023", "1 Feb 2023"], "%d %b %Y", JAN_31_FEB_1),
    (["31-jan-2023", "01-FEB-2023"], "%d-%b-%Y", JAN_31_FEB_1),
    (["Jan 31, 2023", "Feb 1, 2023"], "%b %d, %Y", JAN_31_FEB_1),
    (["January 31, 2023", "February 1, 2023"], "%B %d, %Y", JAN_31_FEB_1),
    (["2023-01", "2023-02"], "%Y-%m", [[2023, 1, 6, 1, 0.0], [2023, 2, 2, 32, 31.0]]),
    (["Jan 2023", "Feb 2023"], "%b %Y", [[2023, 1, 6, 1, 0.0], [2023, 2, 2, 32, 31.0]]),
    (["01/31/2023 18:00", "02/01/2023 06:00"], "%m/%d/%Y %H:%M", [[2023, 1, 1, 31, 0.0], [2023, 2, 2, 32, 0.5]]),
    (["01/31/2023 6:00 PM", "02/01/2023 6:00 AM"], "%m/%d/%Y %I:%M %p",
     [[2023, 1, 1, 31, 0.0], [2023, 2, 2, 32, 0.5]]),
    (["31.01.2023 23:30 +01:00", "01.02.2023 00:30 -0800"], "%d.%m.%Y %H:%M",
     [[2023, 1, 1, 31, 0.0], [2023, 2, 2, 32, 1 / 24]]),
    ([" 31.12.9999 ", "01.01.1066", None, " "], "%d.%m.%Y",
     [[9999, 12, 4, 365, 3_263_075], [1066, 1, 0, 1, 0.0], [np.nan] * 5, [np.nan] * 5]),
], ids=lambda case: case if isinstance(case, str) else None)
def test_each_common_format_reads_with_its_parts(texts, format, expected):
    column = pd.Series(texts, dtype=object)
    reading = _dates.date_kind(column)
    assert reading == _dates.Reading(format)
    out = _dates.parts(column, _dates.earliest(column, reading), reading)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-9)


@pytest.mark.parametrize("texts, format, left_open", [
    (["01/02/2023", "03/04/2023"], "%m/%d/%Y", True),
    (["01/02/2023", "03/04/2023", "13/04/2023"], "%d/%m/%Y", False),  # a first field above 12 tells
    (["01/02/2023", "04/13/2023", "03/04/2023"], "%m/%d/%Y", False),
    (["01.02.23", "03.04.23"], "%m.%d.%y", True),
    (["2023/01/02", "2023/03/04"], "%Y/%m/%d", False),  # year, month, day
    (["02 Mar 2023", "03 Apr 2023"], "%d %b %Y", False),
])
def test_the_order_of_day_and_month_is_the_datas_to_tell(texts, format, left_open):
    reading = _dates.date_kind(pd.Series(texts))
    assert reading.format == format
    assert (reading.note is not None) == left_open
    if left_open:
        assert "read month first" in reading.note and format in reading.note


@pytest.mark.parametrize("texts, reason", [
    (["01/31/2023", "31.01.2023", "02/01/2023"], "its values mix date formats ('01/31/2023', '31.01.2023')"),
    (["01/31/2023", "02/01/2023", "n/a", "02/03/2023"], "3 of 4 distinct values read as dates, not 'n/a'"),
    (["2023-01-31", "2023-02-30"], "1 of 2 distinct values read as dates, not '2023-02-30'"),
])
def test_text_that_does_not_read_as_one_format_is_no_date_and_says_why(texts, reason):
    column = pd.Series(texts)
    assert _dates.date_kind(column) is False
    assert _dates.why_not_dates(column).startswith(reason)


@pytest.mark.parametrize("texts", [["Paris", "Rome"], ["A12", "B7"], ["12", "15", "n/a"], ["2019", "2020"]])
def test_text_that_is_no_date_is_not_explained_as_one(texts):
    column = pd.Series(texts)
    assert _dates.date_kind(column) is False and _dates.why_not_dates(column) is None


def test_the_reading_learned_in_fit_reads_new_rows():
    # The third training row tells day first: new rows are read day first too, even where both read.
    X = pd.DataFrame({"when": ["01/02/2023", "05/03/2023", "13/03/2023", "20/04/2023"] * 10,
                      "x": np.arange(40.0)})
    y = np.random.default_rng(0).standard_normal(40)
    miner = InteractionMiner(n_interactions=0).fit(X, y)
    assert miner.date_columns_ == [0] and miner.date_readings_ == [_dates.Reading("%d/%m/%Y")]
    new = pd.DataFrame({"when": ["02/03/2023", "2023-03-02"], "x": [1.0, 2.0]})
    out = pd.DataFrame(miner.transform(new), columns=miner.get_feature_names_out())
    assert out[["when.month", "when.dayofyear"]].iloc[0].tolist() == [3, 61]
    # A value of another format is a missing date: filled with the training mean, as any missing part.
    assert out["when.month"].iloc[1] == miner.fill_values_[1]


def test_a_mix_of_formats_is_a_category():
    X = pd.DataFrame({"when": ["01/31/2023", "31.01.2023", "02/01/2023", "01.02.2023"] * 10})
    miner = InteractionMiner(n_interactions=0).fit(X, np.arange(40.0))
    assert miner.date_columns_ == [] and miner.categorical_columns_ == [0]


def test_a_few_words_among_dates_do_not_hide_them_from_the_reason():
    column = pd.Series(["unknown", "01/31/2023", "02/01/2023", "02/03/2023"])
    assert _dates.why_not_dates(column) == "3 of 4 distinct values read as dates, not 'unknown'"
    assert _dates.why_not_dates(pd.Series(["01/31/2023", 5, "02/01/2023"], dtype=object)) is None  # not text


@pytest.mark.parametrize("format", _dates.FORMATS)
def test_every_format_of_the_list_reads_back_what_it_writes(format):
    # Dates of two-digit years stay in the window that %y reads back; a day above 12 tells the order.
    rng = np.random.default_rng(len(format))
    stamps = [dt.datetime(1990, 1, 13, 17, 5, 9, 250_000)] + [
        dt.datetime(1970, 1, 1) + dt.timedelta(seconds=int(s), microseconds=int(u))
        for s, u in zip(rng.integers(0, 60 * 365 * 86_400, 40), rng.integers(0, 10**6, 40))]
    column = pd.Series([stamp.strftime(format) for stamp in stamps])
    reading = _dates.date_kind(column)
    assert reading is not False and reading.note is None
    # What the format writes, read back by Python.
    written = [dt.datetime.strptime(text, format) for text in column]
    expected = [[w.year, w.month, w.weekday(), w.timetuple().tm_yday,
                 (w - min(written)) / dt.timedelta(days=1)] for w in written]
    np.testing.assert_allclose(_dates.parts(column, _dates.earliest(column, reading), reading), expected,
                               rtol=0, atol=1e-9)
