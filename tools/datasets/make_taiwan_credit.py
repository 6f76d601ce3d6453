"""Build TaiwanCredit.csv: synthetic credit-card accounts and whether they default next month.

Each row is one card holder with the card's credit limit (NT dollars), the holder's sex,
education, marital status and age, and six months of account history, month 1 being the
most recent (September) and month 6 the oldest (April):

* PAY_k: repayment status in month k: -2 no consumption, -1 paid in full, 0 revolving
  credit (minimum paid), 1..8 payment delayed by that many months;
* BILL_AMTk: amount of the bill statement in month k;
* PAY_AMTk: amount paid in month k (towards the statement of the month before).

The target `FlagDefault` is 1 when the holder defaults on the next payment.  The histories
come from a latent creditworthiness and a monthly account process (spending, interest,
partial payments, delinquency that grows month by month until cured, occasional income
shocks); default then depends non-linearly on the latest statuses, the size of the limit,
the utilisation of the limit, the share of the bill repaid and age, with interactions.
Sex and age act mainly through these channels, so they serve as protected attributes in
fairness tests.
"""
import numpy as np
import pandas as pd

from _common import main, sigmoid

NAME = "TaiwanCredit"
SEED = 20050901
ROWS = 15000
MONTHS = 6
BURN_IN = 6  # months simulated before the six that are kept, so that histories are settled
COLUMNS = (["LIMIT_BAL", "SEX", "EDUCATION", "MARRIAGE", "AGE"]
           + [f"PAY_{k}" for k in range(1, MONTHS + 1)]
           + [f"BILL_AMT{k}" for k in range(1, MONTHS + 1)]
           + [f"PAY_AMT{k}" for k in range(1, MONTHS + 1)]
           + ["FlagDefault"])


def _holders(rng, n):
    female = rng.random(n) < 0.60
    age = 21 + rng.gamma(2.6, 5.6, n) - 1.5 * female
    age = np.clip(np.round(age), 21, 79).astype(np.int64)

    # Education: 1 graduate school, 2 university, 3 high school, 4 others; older holders
    # went less often to university.
    older = np.clip((age - 30) / 30, 0, 1)
    p_grad = 0.38 - 0.12 * older
    p_univ = 0.47 - 0.07 * older
    p_high = 0.13 + 0.18 * older
    u = rng.random(n)
    education = np.where(u < p_grad, 1, np.where(u < p_grad + p_univ, 2, np.where(u < p_grad + p_univ + p_high, 3, 4)))

    # Marriage: 1 married, 2 single, 3 others.
    p_married = 0.08 + 0.72 * sigmoid((age - 33) / 3.5)
    u = rng.random(n)
    marriage = np.where(u < 0.012, 3, np.where(u < 0.012 + p_married, 1, 2))

    # Latent creditworthiness: education and a settled middle age help.
    quality = (rng.normal(0, 1, n) + np.select([education == 1, education == 3], [0.30, -0.25], 0.0)
               + 0.15 * (marriage == 1) - 0.0012 * (age - 45) ** 2 + 0.25 + 0.10 * female)
    log_limit = (11.55 + 0.42 * quality + 0.30 * (education == 1) - 0.20 * (education == 3)
                 + 0.45 * (1 - np.exp(-(age - 21) / 9)) + rng.normal(0, 0.55, n))
    limit = np.clip(np.round(np.exp(log_limit) / 10000) * 10000, 10000, 800000).astype(np.int64)
    return female, age, education, marriage, quality, limit


def _history(rng, n, quality, limit, age):
    """Six months of statuses, bills and payments, simulated from oldest to newest."""
    # Account habits: inactive, transactor (pays in full), revolver.
    habit_u = rng.random(n)
    p_inactive = 0.10
    p_transactor = 0.10 + 0.14 * sigmoid(quality)
    inactive = habit_u < p_inactive
    transactor = (habit_u >= p_inactive) & (habit_u < p_inactive + p_transactor)

    spend_share = np.clip(rng.lognormal(np.log(0.09), 0.6, n), 0.005, 0.6)  # monthly spending / limit
    target_util = np.clip(rng.beta(2.0, 2.5, n) + 0.12 * np.tanh(-quality), 0.02, 0.98)
    repay_share = np.clip(rng.beta(1.2, 4.0, n) + 0.08 * sigmoid(quality), 0.03, 1.0)  # of the last bill
    risk = -quality + 0.25 * (age < 25)
    has_shock = rng.random(n) < 0.10  # an income shock hits some holders once
    shock_month = rng.integers(-BURN_IN, MONTHS, n)

    status = np.zeros((n, MONTHS), dtype=np.int64)   # column 0 = oldest month
    bill = np.zeros((n, MONTHS))
    paid = np.zeros((n, MONTHS))
    balance = limit * target_util * np.where(transactor, 0.15, 1.0) * np.where(inactive, 0.0, 1.0)
    delay = np.where(rng.random(n) < sigmoid(-3.0 + 0.9 * risk), 1, 0)
    last_bill = balance.copy()
    for m in range(-BURN_IN, MONTHS):
        shocked = has_shock & (shock_month == m)
        risk_now = risk + 1.3 * (has_shock & (m >= shock_month))
        active = ~inactive | (rng.random(n) < 0.15)
        spend = limit * spend_share * rng.lognormal(0, 0.35, n) * active
        room = np.maximum(limit * 1.03 - balance, 0)
        spend = np.minimum(spend, room)

        # Payment towards last month's bill.
        full = transactor & (delay == 0) & (rng.random(n) < 0.93)
        minimum = 0.05 * last_bill
        partial = np.maximum(minimum, repay_share * last_bill * rng.lognormal(0, 0.3, n))
        misses = rng.random(n) < sigmoid(-3.4 + 1.05 * risk_now + 1.2 * (balance / limit) + 0.9 * delay + 1.5 * shocked)
        # Collections press harder the longer an account is late, so long delays are rare.
        cure = (delay > 0) & (rng.random(n) < sigmoid(0.3 - 0.8 * risk_now - 0.3 * np.minimum(delay, 2)
                                                      + 0.9 * np.maximum(delay - 2, 0)))
        payment = np.where(full, last_bill, np.where(misses & ~cure, 0.0, partial))
        payment = np.where(cure, np.maximum(payment, minimum * (delay + 1)), payment)
        payment = np.minimum(np.maximum(payment, 0), np.maximum(last_bill, 0))
        payment = np.where(rng.random(n) < 0.02, payment + limit * 0.02 * rng.random(n), payment)  # overpayments

        delay = np.where(cure, 0, np.where(misses & (last_bill > 0), np.minimum(delay + 1, 8), np.where(delay > 0, delay, 0)))
        revolving = np.maximum(balance - payment, 0)
        interest = 0.018 * revolving * (~full)
        late_fee = np.where(delay > 0, 0.01 * limit, 0.0)
        balance = revolving + interest + late_fee + spend
        balance = np.where(rng.random(n) < 0.01, -limit * 0.01 * rng.random(n), balance)  # credit balances
        stmt = np.round(balance)

        code = np.where(delay > 0, delay, np.where(full | (last_bill <= 0) & (stmt > 0), -1, 0))
        code = np.where((stmt <= 0) & (payment <= 0) & (delay == 0), -2, code)
        if m >= 0:
            status[:, m] = code
            bill[:, m] = stmt
            paid[:, m] = np.round(payment)
        last_bill = np.maximum(stmt, 0)
    return status, bill, paid, risk, has_shock & (shock_month >= MONTHS - 2)


def build(seed=SEED, rows=ROWS):
    rng = np.random.default_rng(seed)
    female, age, education, marriage, quality, limit = _holders(rng, rows)
    status, bill, paid, risk, recent_shock = _history(rng, rows, quality, limit, age)

    newest = status[:, -1]
    previous = status[:, -2]
    util = np.clip(bill[:, -1] / limit, -0.1, 1.5)
    repaid = paid[:, -1] / np.maximum(bill[:, -2], 1000)
    status_effect = np.select(
        [newest == -2, newest == -1, newest == 0, newest == 1, newest == 2, newest >= 3],
        [-0.35, -0.55, -0.30, 1.00, 1.85, 2.15])
    logit = (-1.45 + status_effect + 0.45 * (previous >= 2) + 0.25 * np.mean(status[:, :-2] >= 1, axis=1)
             - 0.38 * np.log(limit / 150000.0) * (limit < 300000) - 0.10 * (limit >= 300000)
             + 0.75 * sigmoid((util - 0.85) * 12) - 0.35 * np.tanh(2 * np.minimum(repaid, 2))
             + 0.0005 * (age - 38) ** 2 * (1 + (util > 0.7))
             + 0.35 * risk + 0.45 * recent_shock
             + 0.06 * (~female) + rng.normal(0, 0.35, rows))
    default = (rng.random(rows) < sigmoid(logit)).astype(np.int64)

    frame = pd.DataFrame({"LIMIT_BAL": limit, "SEX": np.where(female, 2, 1), "EDUCATION": education,
                          "MARRIAGE": marriage, "AGE": age})
    for k in range(1, MONTHS + 1):
        frame[f"PAY_{k}"] = status[:, MONTHS - k]
    for k in range(1, MONTHS + 1):
        frame[f"BILL_AMT{k}"] = bill[:, MONTHS - k].astype(np.int64)
    for k in range(1, MONTHS + 1):
        frame[f"PAY_AMT{k}"] = paid[:, MONTHS - k].astype(np.int64)
    frame["FlagDefault"] = default
    return frame[COLUMNS]


if __name__ == "__main__":
    main(build, NAME, SEED, __doc__.splitlines()[0])
