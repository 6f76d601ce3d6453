"""A straightforward NumPy version of the randomized (conditional) independence tests and of the
forward-backward search built on them: whole-array NumPy and SciPy calls, every test computed afresh.
The tests compare the native implementation with it; bench/rcit_select.py times both."""
import copy

import numpy as np
from momentchi2 import hbe, lpb4
from scipy.spatial import distance_matrix


def normalize(x):
    sd = np.std(x, axis=0)
    sd[sd == 0] = 1
    return (x - x.mean(axis=0)) / sd


def random_fourier_features(x, n_fourier=25, sigma=1, random_state=None):
    if sigma == 0:
        sigma = 1
    x = np.asarray(x)
    n_samples, n_features = x.shape
    rng = np.random.default_rng(random_state)
    w = (1 / sigma) * rng.normal(0, 1, size=(n_fourier, n_features))
    b = 2 * np.pi * rng.uniform(0, 1, size=n_fourier)
    return np.sqrt(2) * np.cos(np.dot(x, w.T) + b)


def _bandwidth(x, r1):
    d = distance_matrix(x[:r1], x[:r1])
    return np.median(d[np.tril_indices(r1, -1)])


def _pvalue(eig_val, stat):
    try:
        p = 1 - lpb4(eig_val, stat)
    except Exception:
        p = 1 - hbe(eig_val, stat)
    return max(p, 0)


def _weights(res_x, res_y, r):
    d1, d2 = np.meshgrid(np.arange(res_x.shape[1]), np.arange(res_y.shape[1]))
    res = res_x[:, d1.ravel()] * res_y[:, d2.ravel()]
    cov = 1 / r * np.dot(res.T, res)
    eig = np.sort(np.linalg.eigh(cov)[0])[::-1]
    return eig[eig > 0]


def rit(x, y, n_fourier2=5, random_state=0):
    r = x.shape[0]
    r1 = r if r < 500 else 500
    x = np.asarray(x).reshape(-1, 1)
    y = np.asarray(y).reshape(-1, 1)
    if not np.var(x) > 0 or not np.var(y) > 0:
        return 1, 0
    x, y = normalize(x), normalize(y)
    sx, sy = _bandwidth(x, r1), _bandwidth(y, r1)
    fx = normalize(random_fourier_features(x, n_fourier=n_fourier2, sigma=sx.item(), random_state=random_state))
    fy = normalize(random_fourier_features(y, n_fourier=n_fourier2, sigma=sy.item(), random_state=random_state))
    cxy = np.cov(fx, fy, rowvar=False)[:n_fourier2, n_fourier2:]
    stat = r * np.sum(cxy ** 2)
    eig = _weights(fx - fx.mean(axis=0), fy - fy.mean(axis=0), r)
    return _pvalue(eig, stat), stat


def rcit(x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
    r = x.shape[0]
    r1 = r if r < 500 else 500
    x = np.asarray(x).reshape(-1, 1)
    y = np.asarray(y).reshape(-1, 1)
    if z is None:
        return rit(x, y, n_fourier2=n_fourier2, random_state=random_state)
    z = np.asarray(z)
    z = z[:, np.std(z, axis=0) > 0]
    if z.shape[1] == 0:
        return rit(x, y, random_state=random_state)
    if not np.var(x) > 0 or not np.var(y) > 0:
        return 1, 0
    x, y, z = normalize(x), normalize(y), normalize(z)
    y = np.hstack([y, z])
    sx, sy, sz = _bandwidth(x, r1), _bandwidth(y, r1), _bandwidth(z, r1)
    fz = normalize(random_fourier_features(z, n_fourier=n_fourier, sigma=sz.item(), random_state=random_state))
    fx = normalize(random_fourier_features(x, n_fourier=n_fourier2, sigma=sx.item(), random_state=random_state))
    fy = normalize(random_fourier_features(y, n_fourier=n_fourier2, sigma=sy.item(), random_state=random_state))
    cxy = np.cov(fx, fy, rowvar=False)[:n_fourier2, n_fourier2:]
    czz = np.cov(fz, rowvar=False)
    i_czz = np.linalg.pinv(czz + 1e-10 * np.eye(n_fourier))
    cxz = np.cov(fx, fz, rowvar=False)[:n_fourier2, n_fourier2:]
    czy = np.cov(fz, fy, rowvar=False)[:n_fourier, n_fourier:]
    z_i_czz = fz.dot(i_czz)
    res_x = fx - z_i_czz.dot(cxz.T)
    res_y = fy - z_i_czz.dot(czy)
    cxy_z = cxy - cxz.dot(i_czz.dot(czy))
    stat = r * np.sum(cxy_z ** 2)
    return _pvalue(_weights(res_x, res_y, r), stat), stat


def forward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
    logs = []
    n_features = x.shape[1]
    candidates = [i for i in range(n_features) if i not in selected]
    while candidates:
        results = np.full((n_features, 3), np.nan)
        cond = x[:, sorted(selected)]
        for c in candidates:
            p, s = rcit(x[:, [c]], y, z=cond, n_fourier=n_fourier, n_fourier2=n_fourier2, random_state=random_state)
            results[c] = (c, p, s)
        pvals, stats = results[:, 1].copy(), results[:, 2].copy()
        kept = results[results[:, 1] <= threshold]
        if len(kept) == 0:
            break
        kept = kept[np.argsort(kept[:, 2], kind="stable")[::-1]]
        selected.append(int(kept[0, 0]))
        logs.append({"selected": copy.copy(selected), "p-value": pvals, "statistic": stats})
        candidates = [int(i) for i in kept[1:, 0]]
    return selected, logs


def backward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
    logs = []
    for fidx in list(reversed(selected)):
        cond = x[:, sorted(s for s in selected if s != fidx)]
        p, s = rcit(x[:, [fidx]], y, z=cond, n_fourier=n_fourier, n_fourier2=n_fourier2, random_state=random_state)
        if p > threshold:
            selected.remove(fidx)
            pv, st = np.full(x.shape[1], np.nan), np.full(x.shape[1], np.nan)
            pv[fidx], st[fidx] = p, s
            logs.append({"selected": copy.copy(selected), "p-value": pv, "statistic": st})
    return selected, logs


def fbedk(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
    selected, logs = [], []
    for _ in range(n_forwards):
        new, recs = forward(x, y, list(selected), n_fourier, n_fourier2, threshold, random_state)
        logs += recs
        if len(new) == len(selected):
            break
        selected = new
    selected, back = backward(x, y, selected, n_fourier, n_fourier2, threshold, random_state)
    return selected, logs + back
