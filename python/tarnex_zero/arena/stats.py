"""The arena's statistics: a player's payoff share, its interval and the early stop.

Unit of measurement: a *cycle* of eight games between A and B. In games 0..3 of
a cycle A sits alone in seat 0, 1, 2, 3 against three copies of B; in games 4..7
B sits alone in each seat against three copies of A. A's share in one game is
the mean payoff of one of A's seats (the four payoffs sum to 1), and a cycle's
value is the mean of its eight game shares. For two equally strong players a
cycle's expected value is exactly 0.25 whatever the seats' own advantages, since
the rotation gives every seat to each side equally often. A's *share* is the
expected cycle value; it is estimated by the mean over the cycles played.

The interval and the early stop: a group-sequential test with a fixed number of
looks, Bonferroni-adjusted. A match of N games is looked at after 1/L, 2/L, ..
L/L of its cycles (L looks, default 4; the first look waits for at least
``MIN_CYCLES`` cycles). At each look the interval is the Student-t interval of
the cycle values at level 1 - alpha/L (two-sided); the match stops at the first
look whose interval lies wholly above or below 0.25. By the union bound the L
intervals cover the true share simultaneously with probability at least
1 - alpha (under the t approximation of a mean of independent bounded cycle
values), so the interval reported at the stop, early or at the end, is a 95%
interval although the data were looked at several times. The price is a
wider interval than a single look's: with L = 4 the t quantile is that of
0.99375 instead of 0.975 (about 2.5 standard errors instead of 1.96).
"""
from __future__ import annotations

import functools
import math

import numpy as np

EQUAL_SHARE = 0.25
ALPHA = 0.05
DEFAULT_LOOKS = 4
MIN_CYCLES = 3
CYCLE = 8  # games per cycle: A alone in each seat, then B alone in each seat
PSEUDO_CYCLE_VARIANCE = EQUAL_SHARE * (1 - EQUAL_SHARE) / CYCLE


def look_points(total_cycles: int, looks: int = DEFAULT_LOOKS) -> list[int]:
    """The cycle counts after which a match of total_cycles is looked at (ascending, distinct)."""
    if total_cycles < 1:
        return []
    looks = max(1, looks)
    points = {max(min(MIN_CYCLES, total_cycles), math.ceil(total_cycles * k / looks)) for k in range(1, looks + 1)}
    return sorted(p for p in points if p <= total_cycles)


@functools.lru_cache(maxsize=1024)
def t_quantile(p: float, df: int) -> float:
    """The p quantile of Student's t with df degrees of freedom (0.5 < p < 1, df >= 1)."""
    if not 0.5 < p < 1.0 or df < 1:
        raise ValueError("t_quantile needs 0.5 < p < 1 and df >= 1")
    low, high = 0.0, 1.0
    while _t_cdf(high, df) < p:
        high *= 2.0
    for _ in range(200):
        mid = 0.5 * (low + high)
        if _t_cdf(mid, df) < p:
            low = mid
        else:
            high = mid
        if high - low < 1e-12 * max(1.0, high):
            break
    return 0.5 * (low + high)


def _t_cdf(t: float, df: int) -> float:
    x = df / (df + t * t)
    tail = 0.5 * _incomplete_beta(0.5 * df, 0.5, x)
    return 1.0 - tail if t >= 0 else tail


def _incomplete_beta(a: float, b: float, x: float) -> float:
    """The regularized incomplete beta function I_x(a, b) (continued fraction, Lentz)."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    log_front = math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x)
    if x > (a + 1.0) / (a + b + 2.0):
        return 1.0 - _incomplete_beta(b, a, 1.0 - x)
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    result = d
    for m in range(1, 500):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            result *= c * d
        if abs(c * d - 1.0) < 1e-15:
            break
    return math.exp(log_front) * result / a


def interval(values, looks: int = DEFAULT_LOOKS, alpha: float = ALPHA) -> tuple[float, float]:
    """The Bonferroni-adjusted t interval (level 1 - alpha/looks) for the mean of values."""
    x = np.asarray(values, dtype=np.float64).reshape(-1)
    if x.size < 2:
        return 0.0, 1.0
    centre = float(x.mean())
    # The sample variance plus one pseudo-cycle of the variance a cycle has at equal
    # strength when every game is won outright (a lone seat's share 0 or 1 with mean
    # 0.25, over the eight games). Without it a few identical cycles (which short
    # matches between unequal players give often) would make the interval a point
    # and stop the match on no evidence; with many cycles it changes nothing.
    squares = float(((x - centre) ** 2).sum()) + PSEUDO_CYCLE_VARIANCE
    spread = math.sqrt(squares / x.size)
    half = t_quantile(1.0 - alpha / (2 * max(1, looks)), x.size - 1) * spread / math.sqrt(x.size)
    # A share lies in [0, 1]: cutting the interval there only drops values it cannot take.
    return max(0.0, centre - half), min(1.0, centre + half)


def clear_of(bounds: tuple[float, float], mean: float = EQUAL_SHARE) -> int:
    """+1 when the interval lies above mean, -1 below, 0 when it holds mean."""
    low, high = bounds
    if low > mean:
        return 1
    if high < mean:
        return -1
    return 0
