#!/usr/bin/python3
"""Measures how much stopband a near-perfect-reconstruction prototype can keep for a given
flatness of the bank, with and without the given taps held; it writes no table.

Run by hand from this folder (python3-numpy and python3-scipy):
    /usr/bin/python3 qmf_frontier.py [flatness] [held]
flatness: the bound on every 2M-lag term 2M * g[2Mk] (k = 1..7) of the autocorrelation g of h
(default 1.5e-6); these terms are the only departures of the bank's overall response from a
pure delay, which is 1 + 2 * sum_k 2M g[2Mk] cos(2Mk w).
held: "all" (the given first taps and centre value, as the committed table), "centre", "tails"
or "none" (default: all four, one after the other).
The environment setting PROTO=Q studies the 64-band prototype instead of P0.

Method: sequential linear programming from the committed P0 (QmfPrototypes.cpp): minimise the
largest stopband amplitude over pi/M..pi subject to the linearised lag terms within the bound,
2M g[0] = 1 (unity gain), the held taps fixed and a trust region on the step.
"""
import os
import sys
import numpy as np
from scipy.optimize import linprog

import design_qmf as D


def committed_h(name, M):
    src = open("../QmfPrototypes.cpp").read()
    body = src.split(name + "[")[1].split("{", 1)[1].split("}", 1)[0]
    v = np.array([float(t) for t in body.replace(",", " ").split()])
    return v * (-1.0) ** (np.arange(len(v)) // (2 * M))


def frontier(M, N, fixed, power, h0, flat, iters=12, delta=1e-4, npts=1500):
    H = N // 2
    E = np.vstack([np.eye(H), np.eye(H)[::-1]])
    lags = list(range(0, N, 2 * M))
    Qs = [E.T @ ((np.eye(N, k=L) + np.eye(N, k=-L)) / 2) @ E for L in lags]
    tgt = np.array([power / (2 * M)] + [0.0] * (len(lags) - 1))
    ws = np.concatenate([np.linspace(np.pi / M, 2 * np.pi / M, npts // 2),
                         np.linspace(2 * np.pi / M, np.pi, npts // 2)])
    As = D.amplitude_matrix(N, ws)
    if fixed:
        xp, Z, _ = D.fixed_space(N, fixed)
    else:
        xp, Z = np.zeros(H), np.eye(H)
    y = np.linalg.lstsq(Z, h0[:H] - xp, rcond=None)[0]
    n = len(y)
    Asz, as0 = As @ Z, As @ xp
    Qz = [Z.T @ Q @ Z for Q in Qs]
    qx = [Z.T @ Q @ xp for Q in Qs]
    cx = [xp @ Q @ xp for Q in Qs]

    def terms(y):
        r = np.array([y @ Qz[i] @ y + 2 * qx[i] @ y + cx[i] for i in range(len(Qs))]) - tgt
        J = np.array([2 * (Qz[i] @ y + qx[i]) for i in range(len(Qs))])
        return r * 2 * M / power, J * 2 * M / power

    for _ in range(iters):
        r, J = terms(y)
        s = as0 + Asz @ y
        c = np.zeros(n + 1)
        c[-1] = 1
        ones = np.ones((len(ws), 1))
        zeros = np.zeros((len(r), 1))
        A = np.vstack([np.hstack([Asz, -ones]), np.hstack([-Asz, -ones]),
                       np.hstack([J[1:], zeros[1:]]), np.hstack([-J[1:], zeros[1:]])])
        b = np.concatenate([-s, s, flat - r[1:], flat + r[1:]])
        res = linprog(c, A_ub=A, b_ub=b, A_eq=np.hstack([J[:1], zeros[:1]]), b_eq=-r[:1],
                      bounds=[(-delta, delta)] * n + [(0, None)], method="highs")
        if res.status != 0:
            delta *= 0.5
            continue
        y = y + res.x[:n]
        r, _ = terms(y)
        delta = min(delta * 1.5, 1e-3) if np.abs(r[1:]).max() <= 1.5 * flat else delta * 0.5
    r, _ = terms(y)
    x = xp + Z @ y
    return 20 * np.log10(np.abs(as0 + Asz @ y).max()), np.abs(r[1:]).max(), x[H - 1]


def main():
    flat = float(sys.argv[1]) if len(sys.argv) > 1 else 1.5e-6
    which = sys.argv[2:] or ["all", "centre", "tails", "none"]
    proto = os.environ.get("PROTO", "P0")
    M, N, power, table = ((64, 1024, 8.0 / 7.99888, "kQmfPrototypeQ") if proto == "Q"
                          else (32, 512, 1.0, "kQmfPrototypeP0"))
    F = D.FIXED[proto]
    centre = N // 2 - 1
    sets = {"all": F, "centre": {centre: F[centre]},
            "tails": {i: v for i, v in F.items() if i != centre}, "none": {}}
    h0 = committed_h(table, M)
    for name in which:
        stop, dev, c = frontier(M, N, sets[name], power, h0, flat)
        print(f"{proto}, held {name:6s}: largest lag term {dev:.2e}, stopband from pi/M"
              f" {-stop:.1f} dB, centre tap {c:.11f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
