#!/usr/bin/env python3
"""Write houses.csv, the small example table of the quick start (seeded: the same file every time).

Asking prices of 400 houses. The price per square metre depends on the city,
so the price follows the product of area and city; older houses far from the
centre lose more than either alone would say. The table has an identifier
column, a string column, a constant column, a few missing values and three
rows without a price.

    python examples/data/make_houses.py        # rewrites examples/data/houses.csv
"""

from pathlib import Path

import numpy as np
import pandas as pd

CITIES = {"Aldwick": 2.1, "Brora": 3.4, "Cardow": 4.6, "Dunmere": 5.3, "Elkstone": 6.8}


def make_houses(n: int = 400, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    city = rng.choice(list(CITIES), n)
    area = rng.uniform(40.0, 220.0, n).round(1)
    rooms = np.clip((area / 30.0 + rng.normal(0.0, 0.8, n)).round(), 1, None).astype(int)
    age = rng.uniform(0.0, 90.0, n).round()
    distance = rng.uniform(0.5, 25.0, n).round(1)
    per_m2 = np.array([CITIES[c] for c in city])
    price = area * per_m2 - 0.15 * (age - 45.0) * (distance - 12.0) + rng.normal(0.0, 25.0, n)
    frame = pd.DataFrame({
        "id": np.arange(1001, 1001 + n),
        "city": city,
        "area": area,
        "rooms": rooms,
        "age": age,
        "distance_km": distance,
        "listing_fee": 250.0,
        "price": price.round(1),
    })
    frame.loc[rng.choice(n, 12, replace=False), "age"] = np.nan
    frame.loc[rng.choice(n, 6, replace=False), "distance_km"] = np.nan
    frame.loc[rng.choice(n, 3, replace=False), "price"] = np.nan
    return frame


if __name__ == "__main__":
    make_houses().to_csv(Path(__file__).with_name("houses.csv"), index=False)
