"""Build BikeSharing.csv: synthetic hourly rentals of a city bike-sharing scheme over two years.

Every hour of 2011 and 2012 gets its calendar (season, year, month, hour, weekday, public
holiday, working day) and simulated weather (weather situation, temperature, felt
temperature, humidity, wind speed); the target `cnt` is the number of bikes rented in that
hour.  Demand is the sum of two groups of riders:

* registered riders commute: sharp peaks at 8h and 17-18h on working days, a broad midday
  hump on other days, moderately sensitive to weather;
* casual riders ride for leisure: mostly afternoons of non-working days, strongly driven by
  warmth and put off by rain, humidity and wind.

Temperature acts as a bell (too cold and too hot both hurt), the scheme grows from the first
year to the second, days carry a common random shock (events, local news), and counts are
overdispersed (negative binomial), with more spread in bad weather, and the fleet saturates
at peak demand.  A few hours are missing,
as when the system was down.
"""
import numpy as np
import pandas as pd
from pandas.tseries.holiday import USFederalHolidayCalendar

from _common import main, sigmoid

NAME = "BikeSharing"
SEED = 20110101
COLUMNS = ["season", "yr", "mnth", "hr", "holiday", "weekday", "workingday", "weathersit",
           "temp", "atemp", "hum", "windspeed", "cnt"]


def _weather(rng, hours, days):
    """Hourly weather situation (1 clear .. 4 heavy rain) and temperature, humidity, wind."""
    n = len(hours)
    doy = hours.dayofyear.to_numpy()
    hr = hours.hour.to_numpy()
    month = hours.month.to_numpy()

    # Weather situation: a sticky Markov chain, wetter in winter and spring.
    wet = 0.6 + 0.4 * np.cos(2 * np.pi * (doy - 60) / 365)  # 1.0 early March, 0.2 early September
    sit = np.empty(n, dtype=np.int64)
    sit[0] = 1
    u = rng.random(n)
    for t in range(1, n):
        s = sit[t - 1]
        if s == 1:
            p = (0.972 - 0.016 * wet[t], 0.025 + 0.011 * wet[t], 0.003 + 0.005 * wet[t], 0.0)
        elif s == 2:
            p = (0.07, 0.90 - 0.02 * wet[t], 0.03 + 0.02 * wet[t], 0.0)
        elif s == 3:
            p = (0.07, 0.16, 0.75, 0.02 * wet[t])
        else:
            p = (0.0, 0.10, 0.35, 0.55)
        sit[t] = 1 + np.searchsorted(np.cumsum(p) / sum(p), u[t])

    # Temperature (deg C): seasonal curve + persistent daily anomaly + daily cycle.
    day_index = (hours.normalize() - hours[0].normalize()).days.to_numpy()
    anomaly = np.empty(days)
    anomaly[0] = 0.0
    shocks = rng.normal(0.0, 3.2, days)
    for d in range(1, days):
        anomaly[d] = 0.72 * anomaly[d - 1] + shocks[d]
    seasonal = 14.5 + 11.5 * np.sin(2 * np.pi * (doy - 110) / 365)
    daily_cycle = (4.0 + 1.5 * np.sin(2 * np.pi * (doy - 110) / 365)) * np.cos(2 * np.pi * (hr - 15) / 24)
    wet_cooling = np.select([sit == 2, sit == 3, sit == 4], [-0.8, -2.2, -3.5], 0.0)
    temp = seasonal + anomaly[day_index] + daily_cycle * np.where(sit == 1, 1.0, 0.6) + wet_cooling
    temp = np.clip(temp + rng.normal(0.0, 0.7, n), -8.0, 39.0)

    # Relative humidity (%): higher at night, in wet weather and in the cold half of the year.
    hum = (62 - 0.55 * (temp - 15) - 7 * np.cos(2 * np.pi * (hr - 4) / 24)
           + np.select([sit == 2, sit == 3, sit == 4], [9.0, 22.0, 28.0], 0.0) + rng.normal(0.0, 8.0, n))
    hum = np.clip(hum, 8.0, 100.0)

    # Wind speed (km/h): gusty in spring and in storms, calm at night.
    spring = np.isin(month, [3, 4, 5])
    scale = 4.2 * (1 + 0.25 * spring) * (1 + 0.35 * (sit >= 3)) * (0.75 + 0.25 * np.sin(np.pi * hr / 24) * 2)
    wind = np.clip(rng.gamma(2.4, scale), 0.0, 57.0)
    return sit, temp, hum, wind


def _felt_temperature(temp, hum, wind):
    """Felt temperature: wind chill when cold, a humidity penalty when hot."""
    chill = (13.12 + 0.6215 * temp - 11.37 * np.power(np.maximum(wind, 4.8), 0.16)
             + 0.3965 * temp * np.power(np.maximum(wind, 4.8), 0.16))
    felt = np.where((temp < 10) & (wind > 4.8), chill, temp)
    hot = temp > 24
    felt = np.where(hot, temp + 0.09 * (temp - 24) * (hum - 35) * 0.4, felt)
    return np.clip(felt, -16.0, 50.0)


def build(seed=SEED):
    rng = np.random.default_rng(seed)
    hours = pd.date_range("2011-01-01 00:00", "2012-12-31 23:00", freq="h")
    days = len(pd.date_range("2011-01-01", "2012-12-31", freq="D"))
    n = len(hours)

    month = hours.month.to_numpy()
    hr = hours.hour.to_numpy()
    yr = hours.year.to_numpy() - 2011
    weekday = ((hours.dayofweek.to_numpy() + 1) % 7)  # 0 = Sunday .. 6 = Saturday
    season = np.select([np.isin(month, [12, 1, 2]), np.isin(month, [3, 4, 5]), np.isin(month, [6, 7, 8])],
                       [1, 2, 3], 4)
    holiday_dates = USFederalHolidayCalendar().holidays("2011-01-01", "2012-12-31")
    holiday = hours.normalize().isin(holiday_dates).astype(np.int64)
    workingday = ((weekday >= 1) & (weekday <= 5) & (holiday == 0)).astype(np.int64)

    sit, temp, hum, wind = _weather(rng, hours, days)
    felt = _felt_temperature(temp, hum, wind)

    # Registered riders: commuting profile on working days, a leisure hump otherwise.
    commute = (0.04 + 1.00 * np.exp(-0.5 * ((hr - 8.0) / 0.8) ** 2) + 1.25 * np.exp(-0.5 * ((hr - 17.6) / 1.1) ** 2)
               + 0.32 * np.exp(-0.5 * ((hr - 12.5) / 2.0) ** 2) + 0.18 * sigmoid((hr - 6.0) * 1.5) * sigmoid((21.5 - hr) * 1.2))
    leisure = 0.03 + 0.62 * np.exp(-0.5 * ((hr - 14.0) / 3.3) ** 2)
    profile_reg = np.where(workingday == 1, commute, leisure)
    profile_cas = np.where(workingday == 1, 0.03 + 0.22 * np.exp(-0.5 * ((hr - 16.5) / 2.6) ** 2),
                           0.02 + 1.00 * np.exp(-0.5 * ((hr - 14.0) / 2.8) ** 2))
    profile_cas = profile_cas * np.where(holiday == 1, 1.3, 1.0)

    # Weather: warmth helps up to about 29 deg C felt, then hurts; rain, humidity and wind hurt.
    warm = np.exp(-0.5 * ((felt - 29.0) / 10.0) ** 2)
    rain_reg = np.select([sit == 2, sit == 3, sit == 4], [0.92, 0.52, 0.22], 1.0)
    rain_cas = np.select([sit == 2, sit == 3, sit == 4], [0.80, 0.28, 0.08], 1.0)
    muggy = np.exp(-2.2 * np.maximum(hum / 100 - 0.65, 0.0))
    windy = np.exp(-0.025 * np.maximum(wind - 18.0, 0.0))
    weather_reg = (0.30 + 0.70 * warm) * rain_reg * muggy * windy
    weather_cas = (0.04 + 0.96 * warm ** 1.6) * rain_cas * muggy ** 1.5 * windy ** 1.5

    # Growth of the scheme: a step at the new year and a steady rise within each year.
    frac_year = (hours.dayofyear.to_numpy() - 1) / 366
    growth = (1.0 + 0.62 * yr) * (0.86 + 0.22 * frac_year)

    # One shock per day (events, news), shared by all its hours.
    day_index = (hours.normalize() - hours[0].normalize()).days.to_numpy()
    day_shock = np.exp(rng.normal(0.0, 0.16, days))[day_index]

    demand = growth * day_shock * (600.0 * profile_reg * weather_reg + 330.0 * profile_cas * weather_cas)
    # The fleet saturates: at peak demand riders find empty docks.
    mu = 1100.0 * np.tanh(demand / 1100.0)
    dispersion = np.where(sit >= 3, 5.0, 25.0)  # variance = mu + mu^2 / dispersion
    cnt = rng.negative_binomial(dispersion, dispersion / (dispersion + mu))
    cnt = np.maximum(cnt, 1)

    frame = pd.DataFrame({
        "season": season, "yr": yr, "mnth": month, "hr": hr, "holiday": holiday, "weekday": weekday,
        "workingday": workingday, "weathersit": sit, "temp": np.round(temp, 1), "atemp": np.round(felt, 1),
        "hum": np.round(hum).astype(np.int64), "windspeed": np.round(wind, 1), "cnt": cnt.astype(np.int64),
    })

    # Some hours are missing: the system was down, more often in quiet night hours.
    drop = rng.random(n) < np.where((hr >= 1) & (hr <= 5), 0.025, 0.004)
    frame = frame.loc[~drop].reset_index(drop=True)
    return frame[COLUMNS]


if __name__ == "__main__":
    main(build, NAME, SEED, __doc__.splitlines()[0])
