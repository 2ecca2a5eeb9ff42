#!/usr/bin/python3
"""Designs the prototypes of the 32-band and 64-band polyphase banks and writes QmfPrototypes.cpp.

Run by hand from this folder (needs python3-numpy and python3-scipy; the build never runs it):
    /usr/bin/python3 design_qmf.py > ../QmfPrototypes.cpp

Every prototype is stored as P[n] = h[n] * (-1)^floor(n / 2M), where h is a symmetric low-pass of
N taps, M the band count and 2M the analysis fold: the analysis folds 2M-sample groups with that
alternating sign, so the stored table is antisymmetric (P[N-1-n] = -P[n]).  h has DC gain 1, which
with the analysis gain and the synthesis window scale gives a bank of unity gain.

  P0 (M=32, N=512): near-perfect-reconstruction pseudo-QMF: least squares on the power
     complementarity |H(w)|^2 + |H(pi/M - w)|^2 = 1 (0 <= w <= pi/M) and on the stopband beyond
     STOP0 * pi/M, then a few Lawson reweighting rounds toward equiripple stopband.
  P1 (M=32, N=512): perfect reconstruction: starting from a near-PR design of its centre value,
     least squares drives the polyphase conditions G_k(z)G_k(1/z) + G_{M+k}(z)G_{M+k}(1/z) =
     1/(2M^2) (every pair k < M/2, every lag) to rounding level, with a weak stopband term.
  Q  (M=64, N=1024): as P0; its bank's analysis gain is 7.99888 against a nominal 8, so the
     power sum is held at 8/7.99888 to keep the bank at unity gain.
The centre tap is held exactly during the design; the given values (first taps, centre pair) are
then written exactly. The environment settings (SW, SW_PR, FW, FWSTEP, NFEV, NFEV_PR, CENTRE_ONLY, STOP0)
override the weights and iteration limits below; the committed tables use the defaults.
"""
import sys
import numpy as np
from scipy.optimize import least_squares

FIXED = {
    "P0": {0: -1.390191784e-07, 1: -1.693738625e-07, 2: -2.030677564e-07, 255: 0.01788828894},
    "P1": {0: 1.140033170634188e-10, 1: 7.138742091635584e-11, 2: -8.358679581777409e-09,
           255: 0.01892151640198181},
    "Q": {0: -7.127938986604168e-08, 1: -7.0950903150875e-08, 511: 0.00894515982237636},
}
import os

STOP0 = float(os.environ.get("STOP0", "1.0"))  # stopband edge of the NPR designs, in units of pi/M
SW = float(os.environ.get("SW", "300"))        # stopband weight of the near-PR designs
SW_PR = float(os.environ.get("SW_PR", "30"))   # stopband weight of the PR design
FW = float(os.environ.get("FW", "1e3"))
FWSTEP = float(os.environ.get("FWSTEP", "1"))
CENTRE_ONLY = os.environ.get("CENTRE_ONLY", "0") == "1"
NFEV_PR = int(os.environ.get("NFEV_PR", "500"))
NFEV = int(os.environ.get("NFEV", "400"))


def kaiser_start(M, N, centre, beta):
    n = np.arange(N) - (N - 1) / 2.0
    lo, hi = 0.5, 2.0
    for _ in range(60):  # cutoff that gives the wanted centre value
        fac = (lo + hi) / 2
        wc = np.pi / (2 * M) * fac
        h = np.sin(wc * n) / (np.pi * n) * np.kaiser(N, beta)
        h /= h.sum()
        if h[N // 2 - 1] < centre:
            lo = fac
        else:
            hi = fac
    return h


def amplitude_matrix(N, w):
    n = np.arange(N // 2)
    return 2.0 * np.cos(np.outer(w, (N - 1) / 2.0 - n))


def full(half):
    return np.concatenate([half, half[::-1]])


def fixed_space(N, fixed):
    """x = xp + Z y keeps the given taps of the first half exactly."""
    idx = np.array(sorted(fixed))
    C = np.eye(N // 2)[idx]
    xp = np.zeros(N // 2)
    xp[idx] = [fixed[i] for i in idx]
    free = np.setdiff1d(np.arange(N // 2), idx)
    Z = np.eye(N // 2)[:, free]
    return xp, Z, free


def design_npr(M, N, fixed, power, beta, rounds, sw=None):
    sw = SW if sw is None else sw
    fixed = {i: v for i, v in fixed.items() if i == N // 2 - 1 or not CENTRE_ONLY}
    wf = np.linspace(0, np.pi / M, 301)
    Af = amplitude_matrix(N, wf)
    Ag = amplitude_matrix(N, np.pi / M - wf)
    ws = np.linspace(STOP0 * np.pi / M, np.pi, 8 * N)
    As = amplitude_matrix(N, ws)
    xp, Z, free = fixed_space(N, fixed)
    y0 = kaiser_start(M, N, fixed[N // 2 - 1], beta)[: N // 2][free]
    weight = np.ones(len(ws))
    Afz, Agz, Asz, af0, ag0, as0 = Af @ Z, Ag @ Z, As @ Z, Af @ xp, Ag @ xp, As @ xp

    fw = FW

    def res(y):
        a, b, s = af0 + Afz @ y, ag0 + Agz @ y, as0 + Asz @ y
        return np.concatenate([fw * (a * a + b * b - power), sw * weight * s])

    def jac(y):
        a, b = af0 + Afz @ y, ag0 + Agz @ y
        return np.vstack([fw * (2 * a[:, None] * Afz + 2 * b[:, None] * Agz),
                          sw * weight[:, None] * Asz])

    y = y0
    for r in range(rounds):
        fw = FW * FWSTEP ** r  # flatness weight raised round by round (continuation)
        y = least_squares(res, y, jac=jac, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15,
                          max_nfev=NFEV).x
        env = np.abs(as0 + Asz @ y)  # Lawson step: raise the weight where the stopband is high
        weight = weight * np.sqrt(env / env.max() + 1e-3)
        weight /= weight.mean()
    return xp + Z @ y


def pr_residuals(h, M, N):
    """Perfect-reconstruction conditions of a cosine-modulated bank, with their Jacobian over
    the first half of h: for every polyphase pair G_k, G_{M+k} (k < M/2) the autocorrelation sum
    at lag l equals 1/(2M^2) at l = 0 and 0 elsewhere (the pairs k and M-1-k are mirror images)."""
    m = N // (2 * M)
    g = h.reshape(m, 2 * M)
    rows, jac = [], []
    for k in range(M // 2):
        for l in range(m):
            r = 0.0
            d = np.zeros((m, 2 * M))
            for col in (k, M + k):
                v = g[:, col]
                r += np.dot(v[: m - l], v[l:])
                d[: m - l, col] += v[l:]
                d[l:, col] += v[: m - l]
            rows.append((r - (1.0 / (2 * M * M) if l == 0 else 0.0)) * 2 * M * M)
            dh = d.reshape(-1) * 2 * M * M
            jac.append(dh[: N // 2] + dh[N // 2:][::-1])
    return np.array(rows), np.array(jac)


def design_pr(M, N, fixed, beta):
    centre = {i: v for i, v in fixed.items() if i == N // 2 - 1 or not CENTRE_ONLY}
    ws = np.linspace(np.pi / M, np.pi, 4 * N)
    As = amplitude_matrix(N, ws)
    xp, Z, free = fixed_space(N, centre)
    # 1. a near-perfect-reconstruction design of the same centre value
    x0 = design_npr(M, N, centre, 1.0, beta, 2, SW_PR)
    y0 = x0[free]
    Asz, as0 = As @ Z, As @ xp

    # 2. the perfect-reconstruction conditions as heavily weighted equations, stopband energy
    def res(y):
        r, _ = pr_residuals(full(xp + Z @ y), M, N)
        return np.concatenate([1e4 * r, SW_PR * 1e-2 * (as0 + Asz @ y)])

    def jac(y):
        _, j = pr_residuals(full(xp + Z @ y), M, N)
        return np.vstack([1e4 * j @ Z, SW_PR * 1e-2 * Asz])

    y = least_squares(res, y0, jac=jac, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15,
                      max_nfev=NFEV_PR).x
    return xp + Z @ y


def stored(half, M):
    h = full(half)
    return h * (-1.0) ** (np.arange(len(h)) // (2 * M))


def emit(name, P, M, fixed, note):
    for i, v in fixed.items():  # the given values of h, exactly, with the stored sign
        P[i] = v * (-1.0) ** (i // (2 * M))
        P[len(P) - 1 - i] = -P[i]
    print(f"// {note}")
    print(f"const double {name}[{len(P)}] = {{")
    for i in range(0, len(P), 4):
        print("    " + " ".join(f"{v:.17g}," for v in P[i:i + 4]))
    print("};\n")


def main():
    p0 = stored(design_npr(32, 512, FIXED["P0"], 1.0, 10.0, 4), 32)
    p1 = stored(design_pr(32, 512, FIXED["P1"], 10.0), 32)
    q = stored(design_npr(64, 1024, FIXED["Q"], 8.0 / 7.99888, 10.0, 4), 64)
    print("// Generated by core/tables/design_qmf.py (run by hand; see that file). Do not edit.")
    print('#include "core/internal/QmfPrototypes.h"\n')
    emit("kQmfPrototypeP0", p0, 32, FIXED["P0"], "32-band near-perfect-reconstruction prototype")
    emit("kQmfPrototypeP1", p1, 32, FIXED["P1"], "32-band perfect-reconstruction prototype")
    emit("kQmfPrototypeQ", q, 64, FIXED["Q"], "64-band prototype")


if __name__ == "__main__":
    sys.exit(main())
