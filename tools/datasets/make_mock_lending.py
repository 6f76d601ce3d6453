"""Build MockLending.csv: synthetic personal-loan applications and whether the loan defaulted.

Each row is one funded loan: the applicant (age, gender, group, income, years employed,
home ownership), the credit file (credit score, years of credit history, open credit
lines, delinquencies in the last two years, revolving utilisation, debt-to-income ratio)
and the loan (amount, term, purpose).  The target `Default` is 1 when the loan defaulted.

Coding: Gender 0 male, 1 female; Race 0 reference group, 1 protected group (an abstract
group label, not a real population); HomeOwnership 0 rent, 1 mortgage, 2 own; LoanTerm in
months (36 or 60); LoanPurpose 0 debt consolidation, 1 credit card, 2 home improvement,
3 small business, 4 other.  Income and LoanAmount are in thousands of dollars.

Default has no direct dependence on Gender or Race.  The groups differ in income, credit
history and home ownership, and the reported credit score understates the protected
group's true standing, so a model that uses those features treats the groups differently:
the set is meant for fairness tests with Gender and Race as protected attributes.  Effects are non-linear (a steep credit-score cliff, a debt-to-income
threshold that bites harder at low income, a U-shaped utilisation effect, a risky first
years of employment, a loan-to-income effect) and interact with the term and purpose.
"""
import numpy as np
import pandas as pd

from _common import main, sigmoid

NAME = "MockLending"
SEED = 424242
ROWS = 15000
COLUMNS = ["Age", "Gender", "Race", "Income", "EmploymentYears", "HomeOwnership", "CreditScore",
           "CreditHistoryYears", "NumCreditLines", "Delinquencies2y", "RevolvingUtilization",
           "DebtToIncome", "LoanAmount", "LoanTerm", "LoanPurpose", "Default"]


def build(seed=SEED, rows=ROWS):
    rng = np.random.default_rng(seed)
    n = rows

    gender = (rng.random(n) < 0.46).astype(np.int64)
    race = (rng.random(n) < 0.28).astype(np.int64)
    age = np.clip(np.round(21 + rng.gamma(3.0, 6.0, n)), 21, 75).astype(np.int64)

    # Income: grows with age to the fifties; lower on average for women and the protected group.
    career = 0.55 * (1 - np.exp(-(age - 21) / 12)) - 0.15 * np.maximum(age - 58, 0) / 10
    log_income = np.log(38) + career - 0.15 * gender - 0.40 * race + rng.normal(0, 0.45, n)
    income = np.clip(np.exp(log_income), 8, 450)

    employment = np.minimum(rng.gamma(1.6, 3.5, n) * (1 + 0.02 * (age - 21)), age - 18)
    employment = np.clip(np.round(employment), 0, 45).astype(np.int64)

    p_own = sigmoid(-3.4 + 0.06 * (age - 21) + 0.9 * np.log(income / 40) - 0.7 * race)
    p_mortgage = sigmoid(-0.9 + 0.05 * (age - 21) + 1.1 * np.log(income / 40) - 0.6 * race)
    u = rng.random(n)
    home = np.where(u < p_own * 0.45, 2, np.where(u < p_own * 0.45 + p_mortgage * 0.7, 1, 0)).astype(np.int64)

    history = np.clip(np.minimum(age - 18, rng.gamma(2.5, 3.2, n) + 0.35 * (age - 21)) - 3.5 * race, 0.5, 55)
    history = np.round(history, 1)

    # Unobserved financial discipline drives the credit file and, partly, the outcome.
    discipline = rng.normal(0, 1, n)
    delinquencies = rng.poisson(np.exp(-1.6 - 0.8 * discipline + 0.35 * race)).clip(0, 12).astype(np.int64)
    lines = np.clip(rng.poisson(3 + 0.6 * np.sqrt(history) * 2 + 1.5 * np.log(income / 30).clip(0)), 1, 40).astype(np.int64)
    utilization = np.clip(rng.beta(1.6, 2.6, n) + 0.16 * np.tanh(-discipline)
                          + np.where(rng.random(n) < 0.07, -1.0, 0.0), 0.0, 1.15)
    utilization = np.round(utilization, 3)
    score = (690 + 38 * discipline + 22 * np.log1p(history) - 45 - 30 * delinquencies.clip(0, 4)
             - 60 * np.maximum(utilization - 0.3, 0) + 8 * (home == 2) + rng.normal(0, 22, n))
    # The reported score understates the protected group's creditworthiness (thinner files at
    # the bureaus); repayment follows the true standing.
    true_score = score
    score = np.clip(np.round(score - 20 * race), 300, 850).astype(np.int64)

    dti = np.clip(rng.gamma(4.0, 4.6, n) * (1.15 - 0.1 * np.tanh(np.log(income / 50))) + 2 * (home == 1), 0, 65)
    dti = np.round(dti, 1)

    purpose_p = np.array([0.46, 0.22, 0.08, 0.06, 0.18])
    purpose = rng.choice(5, size=n, p=purpose_p).astype(np.int64)
    amount = income * rng.lognormal(np.log(0.22), 0.45, n) * np.select([purpose == 3, purpose == 2], [1.5, 1.2], 1.0)
    amount = np.clip(np.round(amount * 4) / 4, 1.0, 40.0)
    p_long = sigmoid(-1.2 + 1.6 * (amount / income - 0.25) * 4 + 0.04 * (amount - 15))
    term = np.where(rng.random(n) < p_long, 60, 36).astype(np.int64)

    loan_to_income = amount / income
    logit = (-3.05
             + 2.4 * sigmoid((640 - true_score) / 22) - 0.006 * np.maximum(true_score - 720, 0)
             + 0.055 * np.maximum(dti - 30, 0) * (1.6 - 0.6 * np.tanh(income / 80))
             + 0.55 * (utilization < 0.03) + 2.2 * np.maximum(utilization - 0.65, 0) ** 1.2 * 2
             + 1.3 * np.log1p(3 * np.maximum(loan_to_income - 0.15, 0))
             + 0.45 * (term == 60) + 0.25 * (term == 60) * (true_score < 660)
             + np.select([purpose == 3, purpose == 1, purpose == 2], [0.55, -0.15, -0.10], 0.0)
             + 0.55 * np.exp(-employment / 2.5)
             + 0.00045 * (age - 45) ** 2 - 0.15
             + 0.28 * np.minimum(delinquencies, 4)
             + np.select([home == 2, home == 1], [-0.25, -0.15], 0.0)
             - 0.35 * discipline + rng.normal(0, 0.35, n))
    default = (rng.random(n) < sigmoid(logit)).astype(np.int64)

    frame = pd.DataFrame({
        "Age": age, "Gender": gender, "Race": race, "Income": np.round(income, 1), "EmploymentYears": employment,
        "HomeOwnership": home, "CreditScore": score, "CreditHistoryYears": history, "NumCreditLines": lines,
        "Delinquencies2y": delinquencies, "RevolvingUtilization": utilization, "DebtToIncome": dti,
        "LoanAmount": amount, "LoanTerm": term, "LoanPurpose": purpose, "Default": default,
    })
    return frame[COLUMNS]


if __name__ == "__main__":
    main(build, NAME, SEED, __doc__.splitlines()[0])
