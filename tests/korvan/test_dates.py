"""Date columns as parts: any year a date can name, and the calendar the dates are written in."""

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
    assert _dates.is_date(column)
    origin = _dates.earliest(column)
    assert _dates.parts(column, origin).tolist() == expected_parts(dates, min(dates))


@pytest.mark.parametrize("column", [
    pd.Series(pd.to_datetime(["2020-01-01 00:00", "2020-07-01 00:30"]).tz_localize("Europe/Berlin")),
    pd.Series(["2020-01-01T00:00+01:00", "2020-07-01T00:30+02:00"]),
    pd.Series(["2020-01-01 00:00+0100", "2020-07-01 00:30+0200"]),
    pd.Series([pd.Timestamp("2020-01-01 00:00", tz="Europe/Berlin"),
               dt.datetime(2020, 7, 1, 0, 30, tzinfo=dt.timezone(dt.timedelta(hours=2)))], dtype=object),
], ids=["zoned dtype", "ISO offsets", "ISO offsets without colon", "zoned objects"])
def test_zoned_times_take_the_parts_of_their_own_calendar(column):
    # Midnight in Berlin is 23:00 the day before in UTC: the parts are those of the day written.
    out = _dates.parts(column, _dates.earliest(column))
    assert out[:, :4].tolist() == [[2020, 1, 2, 1], [2020, 7, 2, 183]]
    assert out[:, 4].tolist() == [0.0, 182 + 1 / 48]


def test_in_range_times_agree_with_pandas():
    stamps = pd.Series(pd.to_datetime(["1969-12-31 23:59:30", "2024-02-29 12:00:00", None, "2262-04-10 06:00:00"]))
    text = stamps.dt.strftime("%Y-%m-%dT%H:%M:%S").where(stamps.notna(), None)
    expected = np.column_stack([stamps.dt.year, stamps.dt.month, stamps.dt.day_of_week, stamps.dt.day_of_year,
                                (stamps - stamps.min()) / pd.Timedelta(days=1)])
    for column in (stamps, text):
        out = _dates.parts(column, _dates.earliest(column))
        np.testing.assert_allclose(out, expected, rtol=0, atol=1e-9)
        assert np.isnan(out[2]).all()


@pytest.mark.parametrize("text", ["2021-02-29", "2020-13-01", "2020-00-10", "2020-01-32", "2020-01-01T24:00",
                                  "2020-01-01T12:60", "2020-01-01T12:00:60"])
def test_unreadable_iso_text_is_a_missing_date(text):
    column = pd.Series(["2020-01-01", text])
    out = _dates.parts(column, _dates.earliest(column))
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
