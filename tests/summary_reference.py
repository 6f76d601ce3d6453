"""Plain pandas/numpy statement of the type detection, data checks and column
statistics, written step by step from their definitions.  The tests compare
the native modules with it value for value."""
import numpy as np
import pandas as pd

from velkor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL


def check_nan(data):
    return pd.DataFrame(data).isna().values


def check_inf(data):
    return pd.DataFrame(data).isin([np.inf, -np.inf]).values


def check_duplicate(data):
    data = pd.DataFrame(data)
    return data.loc[data.duplicated(keep=False)]


def is_numeric(value):
    try:
        float(value)
        return True
    except ValueError:
        return False


def is_date_column(series):
    if pd.api.types.is_datetime64_any_dtype(series):
        return True
    if pd.api.types.is_numeric_dtype(series):
        return False
    return bool(pd.to_datetime(series, errors="coerce").notna().all())


def check_type(df, max_categories=5):
    column_type_map = {}
    for col in df.columns:
        column = df[col]
        if isinstance(column.dtype, pd.CategoricalDtype):  # typed by its values in their own dtype
            column = pd.Series(np.asarray(column), index=column.index, name=column.name)
        if is_date_column(column):
            kind = DATE
        else:
            k = pd.to_numeric(column, errors="coerce").isna().sum()
            if k == 0:
                kind = CATEGORICAL if column.nunique() <= max_categories else NUMERICAL
            elif column.dtype == "object":
                kind = MIXED if 0 < k < len(df) else CATEGORICAL
            else:
                kind = NUMERICAL
        column_type_map[col] = kind
    ordered = [column_type_map[col] for col in df.columns]
    mixed = {}
    for col, kind in column_type_map.items():
        if kind == MIXED:
            flags = df[col].apply(lambda x: bool(pd.notna(x)) and not is_numeric(x))
            if flags.any():
                mixed[col] = df[col][flags].unique().tolist()
    return ordered, mixed


def _numbers(values):
    values = np.asarray(values, dtype=float)
    q = np.quantile(values, [0.0, 0.25, 0.5, 0.75, 1.0])
    return {
        "unique": len(np.unique(values)),
        "mean": np.mean(values),
        "std": np.std(values),
        "min": q[0],
        "25%": q[1],
        "median": q[2],
        "75%": q[3],
        "max": q[4],
    }


def analyze_numerical(name, data):
    is_inf = check_inf(data).ravel()
    is_nan = check_nan(data).ravel()
    valid = np.asarray(data)[~(is_nan | is_inf)].astype(float)
    return {"type": NUMERICAL, "name": name, "missing": int(is_nan.sum()), "inf": int(is_inf.sum()), **_numbers(valid)}


def _categories(values):
    category, counts = np.unique(values, return_counts=True)
    return category, counts, counts / counts.sum()


def analyze_categorical(name, data):
    isnan = check_nan(data).ravel()
    category, counts, share = _categories(np.asarray(data)[~isnan])
    order = np.argsort(counts, kind="stable")[::-1]
    out = {
        "type": CATEGORICAL, "name": name, "missing": int(isnan.sum()), "unique": len(category),
        "categories": category, "counts": counts, "percentage": share,
    }
    for k in range(min(3, len(category))):
        out[f"top{k + 1}"] = category[order[k]]
        out[f"top{k + 1}-counts"] = counts[order[k]]
    return out


def analyze_mixed(name, data):
    df = pd.DataFrame(data.reshape(-1, 1), columns=[name])
    is_inf = check_inf(df).ravel()
    is_nan = check_nan(df).ravel()
    df_notna = df[~(is_nan | is_inf)]
    indicator = df_notna[name].apply(lambda x: bool(pd.notna(x)) and not is_numeric(x)).astype(bool)
    numerical = df_notna[~indicator.values][name].astype(float).to_numpy()
    categorical = df_notna[indicator.values][name].to_numpy()
    category, counts, share = _categories(categorical)
    return {
        "type": MIXED, "name": name, "missing": int(is_nan.sum()), "inf": int(is_inf.sum()), **_numbers(numerical),
        "categories": category, "counts": counts, "percentage": share,
    }


def analyze_date(name, data):
    if isinstance(data, (np.ndarray, pd.DataFrame)):
        data = pd.Series(np.asarray(data).ravel(), name=name)
    parsed = pd.to_datetime(data, errors="coerce")
    is_nan = pd.isna(parsed)
    valid = parsed[~is_nan]
    out = {"type": DATE, "name": name, "missing": int(np.sum(is_nan))}
    if valid.empty:
        return {**out, "unique": 0, "min": None, "max": None, "range_days": None}
    lo, hi = valid.min(), valid.max()
    return {**out, "unique": len(pd.unique(valid)), "min": lo, "max": hi, "range_days": (hi - lo).days}


def analyze_overview(data, feature_types):
    is_nan, is_inf, dup = check_nan(data), check_inf(data), check_duplicate(data)
    return {
        "samples": data.shape[0],
        "features": data.shape[1],
        "numerical": sum(t == NUMERICAL for t in feature_types),
        "categorical": sum(t == CATEGORICAL for t in feature_types),
        "mixed": sum(t == MIXED for t in feature_types),
        "date": sum(t == DATE for t in feature_types),
        "duplicated": dup.shape[0],
        "missing cells": int(is_nan.sum()),
        "missing cells (%)": is_nan.mean(),
        "infinite cells": int(is_inf.sum()),
        "infinite cells (%)": is_inf.mean(),
    }
