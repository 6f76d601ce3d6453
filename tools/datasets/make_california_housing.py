"""Build CaliforniaHousing.csv: synthetic census block groups of California, 1990-census style.

Each row is one block group: median income of its households (MedInc, tens of thousands of
dollars), median age of its houses (HouseAge, years, top-coded at 52), average rooms and
bedrooms per household (AveRooms, AveBedrms), population, average household size
(AveOccup) and location (Latitude, Longitude).  The target MedHouseVal is the median house
value in hundreds of thousands of dollars, top-coded at 5.00001 as census tables were.

Block groups are drawn around the state's metropolitan areas (Los Angeles, the Bay Area,
San Diego, Orange County, the Inland Empire, Sacramento, the Central Valley towns, the
central coast) and across the rural north, the valley, the foothills and the desert,
inside a rough outline of the state.  Incomes differ by area; values rise with income
(concave), fall steeply with distance from the coast, carry a premium in the Bay Area and
on the coast of Los Angeles and Orange County, and respond to crowding, house size and
age, with noise that grows in expensive areas.  Top-coding leaves a segment where any
model underestimates.
"""
import numpy as np
import pandas as pd

from _common import main, sigmoid

NAME = "CaliforniaHousing"
SEED = 19900401
ROWS = 20000
COLUMNS = ["MedInc", "HouseAge", "AveRooms", "AveBedrms", "Population", "AveOccup", "Latitude", "Longitude",
           "MedHouseVal"]

# Areas: latitude, longitude, spread (degrees), share of block groups, income level
# (multiplier of the state median), value premium (log scale), typical house age.
AREAS = [
    ("Los Angeles",        34.05, -118.25, 0.22, 0.215, 0.95, 0.10, 36),
    ("West LA coast",      33.95, -118.45, 0.10, 0.035, 1.55, 0.45, 38),
    ("Orange County",      33.72, -117.85, 0.17, 0.075, 1.30, 0.30, 22),
    ("Inland Empire",      34.02, -117.35, 0.25, 0.070, 0.90, -0.15, 18),
    ("San Fernando Valley", 34.22, -118.50, 0.12, 0.040, 1.10, 0.10, 30),
    ("San Diego",          32.80, -117.10, 0.16, 0.085, 1.05, 0.20, 25),
    ("San Francisco",      37.76, -122.44, 0.05, 0.030, 1.15, 0.60, 48),
    ("Peninsula",          37.50, -122.25, 0.10, 0.030, 1.60, 0.55, 34),
    ("East Bay",           37.80, -122.20, 0.14, 0.055, 1.10, 0.30, 35),
    ("South Bay",          37.33, -121.90, 0.13, 0.050, 1.35, 0.35, 24),
    ("North Bay",          38.10, -122.60, 0.20, 0.020, 1.25, 0.30, 26),
    ("Sacramento",         38.60, -121.40, 0.20, 0.050, 0.95, -0.15, 24),
    ("Stockton-Modesto",   37.80, -121.10, 0.22, 0.030, 0.80, -0.30, 25),
    ("Fresno",             36.76, -119.78, 0.15, 0.030, 0.75, -0.40, 26),
    ("Bakersfield",        35.37, -119.02, 0.13, 0.022, 0.80, -0.45, 24),
    ("Santa Barbara",      34.43, -119.75, 0.08, 0.012, 1.20, 0.40, 28),
    ("Central coast",      36.40, -121.50, 0.35, 0.020, 1.00, 0.20, 24),
    ("San Luis Obispo",    35.30, -120.65, 0.15, 0.010, 1.00, 0.10, 20),
    ("Rural north",        40.20, -122.30, 0.80, 0.030, 0.70, -0.45, 22),
    ("North coast",        40.70, -124.00, 0.35, 0.010, 0.75, -0.30, 28),
    ("Sierra foothills",   38.50, -120.60, 0.50, 0.020, 0.85, -0.20, 17),
    ("Central valley",     36.80, -119.80, 0.90, 0.030, 0.70, -0.50, 25),
    ("Desert",             34.30, -116.50, 0.90, 0.018, 0.75, -0.45, 16),
    ("Palm Springs",       33.80, -116.45, 0.18, 0.010, 0.95, -0.05, 15),
]

# The coast line from the Mexican border to Oregon (latitude, longitude), used for the
# outline of the state and for the distance to the ocean.
COAST = np.array([
    (32.53, -117.12), (32.72, -117.25), (33.20, -117.40), (33.45, -117.70), (33.60, -117.95),
    (33.75, -118.40), (34.00, -118.50), (34.03, -118.80), (34.10, -119.20), (34.40, -119.70),
    (34.45, -120.45), (34.90, -120.65), (35.40, -120.90), (35.70, -121.30), (36.20, -121.75),
    (36.55, -121.95), (36.95, -122.05), (37.40, -122.45), (37.80, -122.52), (38.00, -122.95),
    (38.60, -123.40), (39.40, -123.82), (40.30, -124.40), (40.80, -124.20), (41.50, -124.10),
    (42.00, -124.21),
])


def _coast_longitude(lat):
    order = np.argsort(COAST[:, 0])
    return np.interp(lat, COAST[order, 0], COAST[order, 1])


def _inside(lat, lon):
    """A rough outline of California: the coast to the west, the Nevada and Arizona borders east."""
    east = np.where(lat >= 39.0, -120.0, -120.0 + (39.0 - lat) * (5.4 / 4.0))
    east = np.minimum(east, -114.35)
    return (lat >= 32.55) & (lat <= 41.99) & (lon >= _coast_longitude(lat) + 0.02) & (lon <= east)


def _coast_distance_km(lat, lon):
    """Distance to the coast line (km), on a local flat projection."""
    ky, kx = 111.0, 111.0 * np.cos(np.radians(lat))
    best = np.full(lat.shape, np.inf)
    for (a_lat, a_lon), (b_lat, b_lon) in zip(COAST[:-1], COAST[1:]):
        ax, ay = (a_lon - lon) * kx, (a_lat - lat) * ky
        bx, by = (b_lon - lon) * kx, (b_lat - lat) * ky
        dx, dy = bx - ax, by - ay
        t = np.clip(-(ax * dx + ay * dy) / (dx * dx + dy * dy), 0.0, 1.0)
        best = np.minimum(best, np.hypot(ax + t * dx, ay + t * dy))
    return best


def _locations(rng, n):
    shares = np.array([a[4] for a in AREAS])
    area = rng.choice(len(AREAS), size=n, p=shares / shares.sum())
    lat = np.empty(n)
    lon = np.empty(n)
    todo = np.arange(n)
    while todo.size:
        centre_lat = np.array([AREAS[a][1] for a in area[todo]])
        centre_lon = np.array([AREAS[a][2] for a in area[todo]])
        spread = np.array([AREAS[a][3] for a in area[todo]])
        lat[todo] = centre_lat + rng.normal(0, 1, todo.size) * spread
        lon[todo] = centre_lon + rng.normal(0, 1, todo.size) * spread * 1.2
        todo = todo[~_inside(lat[todo], lon[todo])]
    return area, lat, lon


def build(seed=SEED, rows=ROWS):
    rng = np.random.default_rng(seed)
    n = rows
    area, lat, lon = _locations(rng, n)
    level = np.array([AREAS[a][5] for a in area])
    premium = np.array([AREAS[a][6] for a in area])
    typical_age = np.array([AREAS[a][7] for a in area])
    coast_km = _coast_distance_km(lat, lon)

    # Income: area level, a local neighbourhood effect, higher close to the coast.
    neighbourhood = rng.normal(0, 1, n)
    med_inc = np.exp(np.log(3.4) + np.log(level) + 0.38 * neighbourhood + 0.10 * np.exp(-coast_km / 15))
    med_inc = np.clip(med_inc, 0.4999, 15.0001)

    house_age = np.clip(np.round(typical_age + rng.normal(0, 11, n) + 4 * (neighbourhood < -1)), 1, 52)
    house_age = house_age.astype(np.int64)

    # Households: bigger homes with income and away from the cores; crowding in poorer areas.
    rooms = np.exp(np.log(5.0) + 0.22 * np.log(med_inc / 3.4) + 0.10 * (premium < 0) + rng.normal(0, 0.13, n))
    occupancy = np.exp(np.log(2.9) - 0.12 * np.log(med_inc / 3.4) + 0.08 * (level < 0.9) + rng.normal(0, 0.16, n))
    # A few special block groups: vacation homes (many rooms, few people), dormitories and
    # institutions (tiny rooms, many people).
    holiday = rng.random(n) < 0.006
    rooms = np.where(holiday, rooms * rng.uniform(2.0, 6.0, n), rooms)
    occupancy = np.where(holiday, occupancy * rng.uniform(0.35, 0.7, n), occupancy)
    institution = rng.random(n) < 0.004
    occupancy = np.where(institution, occupancy * rng.uniform(3.0, 12.0, n), occupancy)
    rooms = np.where(institution, rooms * rng.uniform(0.4, 0.8, n), rooms)
    bedrooms = rooms * np.clip(0.21 - 0.012 * np.log(med_inc / 3.4) + rng.normal(0, 0.018, n), 0.12, 0.5)
    households = np.exp(rng.normal(np.log(430), 0.5, n)) * np.where(premium < -0.2, 0.9, 1.0)
    population = np.clip(np.round(households * occupancy), 3, 35000).astype(np.int64)

    # Value: concave in income, a coastal premium that fades over some 30 km and pays more
    # for high incomes, area premiums, crowding and small homes discount.
    log_value = (np.log(1.45)
                 + 0.62 * np.log(med_inc / 3.4) - 0.05 * np.log(med_inc / 3.4) ** 2
                 + premium
                 + (0.55 + 0.12 * np.log(med_inc / 3.4)) * np.exp(-coast_km / 28)
                 - 0.18 * sigmoid((coast_km - 120) / 40)
                 + 0.10 * np.log(rooms / 5.0) - 0.22 * np.log(np.minimum(occupancy, 8) / 2.9)
                 + 0.004 * np.maximum(house_age - 35, 0) * (premium > 0.2) - 0.002 * np.abs(house_age - 20)
                 + 0.15 * holiday)
    noise = rng.normal(0, 1, n) * (0.16 + 0.08 * sigmoid(premium * 5))
    value = np.exp(log_value + noise)
    value = np.clip(value, 0.14999, 5.00001)

    frame = pd.DataFrame({
        "MedInc": np.round(med_inc, 4), "HouseAge": house_age, "AveRooms": np.round(rooms, 4),
        "AveBedrms": np.round(bedrooms, 4), "Population": population, "AveOccup": np.round(occupancy, 4),
        "Latitude": np.round(lat, 2), "Longitude": np.round(lon, 2), "MedHouseVal": np.round(value, 5),
    })
    return frame[COLUMNS]


if __name__ == "__main__":
    main(build, NAME, SEED, __doc__.splitlines()[0])
