"""Operator and interaction-type codes: the one table of what each derived column is and how it is named.

A derived column applies an operator to each of one or two prepared columns and, for two,
joins them by an interaction type. The pair enumerator hands out the codes; only this
module gives them meaning.
"""

from __future__ import annotations

from collections.abc import Callable, Collection
from dataclasses import dataclass

import numpy as np


def _identity(x: np.ndarray) -> np.ndarray:
    return x


def _signed_log1p(x: np.ndarray) -> np.ndarray:
    return np.sign(x) * np.log1p(np.abs(x))


def _signed_sqrt(x: np.ndarray) -> np.ndarray:
    return np.sign(x) * np.sqrt(np.abs(x))


def _reciprocal(x: np.ndarray) -> np.ndarray:
    with np.errstate(divide="ignore"):
        return 1.0 / x


def _always(x: np.ndarray) -> bool:
    return True


def _one_signed(x: np.ndarray) -> bool:
    # A column that reaches or crosses zero has no bounded reciprocal.
    return bool((x > 0).all() or (x < 0).all())


@dataclass(frozen=True)
class Operator:
    name: str
    label: str  # format of the expression, {} is the column's name
    apply: Callable[[np.ndarray], np.ndarray]
    defined: Callable[[np.ndarray], bool]  # on the training values


@dataclass(frozen=True)
class InteractionType:
    name: str
    label: str  # format of the expression from the two operands' expressions
    order_free: bool  # as the pair enumerator treats it
    centred: bool  # operands minus their training means


# The code of each entry is its position.
OPERATORS = (
    Operator("identity", "{}", _identity, _always),
    Operator("log1p", "log1p({})", _signed_log1p, _always),
    Operator("sqrt", "sqrt({})", _signed_sqrt, _always),
    Operator("square", "{}^2", np.square, _always),
    Operator("reciprocal", "1/{}", _reciprocal, _one_signed),
)
IDENTITY, RECIPROCAL = 0, 4

# Codes 0, 1 and 4 are the order-free ones of the pair enumerator; it walks a < b only,
# so the quotient in the other direction has a code of its own.
INTERACTION_TYPES = (
    InteractionType("product", "({a}-mean)*({b}-mean)", True, True),
    InteractionType("sum", "{a} + {b}", True, False),
    InteractionType("ratio", "{a} / {b}", False, False),
    InteractionType("inverse ratio", "{b} / {a}", False, False),
    InteractionType("difference", "{a} - {b}", True, False),
)
PRODUCT, SUM, RATIO, INVERSE_RATIO, DIFFERENCE = range(len(INTERACTION_TYPES))


@dataclass(frozen=True)
class Recipe:
    """One derived column: op_a of column a alone (b is None), or joined with op_b of column b."""

    a: int
    op_a: int
    b: int | None = None
    op_b: int = IDENTITY
    interaction: int = PRODUCT

    @property
    def members(self) -> tuple[int, ...]:
        return (self.a,) if self.b is None else (self.a, self.b)

    def name(self, names: list[str]) -> str:
        left = OPERATORS[self.op_a].label.format(names[self.a])
        if self.b is None:
            return left
        right = OPERATORS[self.op_b].label.format(names[self.b])
        return INTERACTION_TYPES[self.interaction].label.format(a=left, b=right)

    def operands(self, X: np.ndarray) -> tuple[np.ndarray, np.ndarray | None]:
        left = OPERATORS[self.op_a].apply(X[:, self.a])
        return left, None if self.b is None else OPERATORS[self.op_b].apply(X[:, self.b])

    def centres(self, X: np.ndarray) -> tuple[float, float]:
        """The training means that centre a product's operands (zeros for other kinds)."""
        if self.b is None or not INTERACTION_TYPES[self.interaction].centred:
            return 0.0, 0.0
        left = OPERATORS[self.op_a].apply(X[:, self.a])
        right = OPERATORS[self.op_b].apply(X[:, self.b])
        return float(left.mean()), float(right.mean())

    def column(self, X: np.ndarray, centres: tuple[float, float]) -> np.ndarray:
        """The derived column over X's rows; a quotient by zero gives an infinity or NaN."""
        left, right = self.operands(X)
        if right is None:
            return np.array(left, dtype=np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            if self.interaction == PRODUCT:
                return (left - centres[0]) * (right - centres[1])
            if self.interaction == SUM:
                return left + right
            if self.interaction == DIFFERENCE:
                return left - right
            if self.interaction == RATIO:
                return left / right
            return right / left


@dataclass(frozen=True)
class ColumnFacts:
    """Per prepared column and operator, learned once on the training values: whether the
    operator applies, and whether its result keeps one sign (so it may divide)."""

    usable: list[list[bool]]
    one_signed: list[list[bool]]


def column_facts(X: np.ndarray, encoded: Collection[int] = ()) -> ColumnFacts:
    """On a column of two values every operator is an affine map of the column itself, so
    only identity is kept there; so it is on target encodings, whose training rows hold
    ordered (noisier) encodings that an operator would distort differently from new rows'."""
    usable, one_signed = [], []
    for j in range(X.shape[1]):
        column = X[:, j]
        several = j not in encoded and np.unique(column).size > 2
        usable.append([code == IDENTITY or (several and op.defined(column)) for code, op in enumerate(OPERATORS)])
        one_signed.append([_one_signed(op.apply(column)) for op in OPERATORS])
    return ColumnFacts(usable, one_signed)


def adds_information(recipe: Recipe) -> bool:
    """False for derived columns that are linear in the raw ones (a sum or difference of two
    untransformed columns, a column alone without an operator) and for a quotient by a
    reciprocal, which is a product."""
    if recipe.b is None:
        return recipe.op_a != IDENTITY
    linear = recipe.op_a == IDENTITY and recipe.op_b == IDENTITY
    divisor_op = {RATIO: recipe.op_b, INVERSE_RATIO: recipe.op_a}.get(recipe.interaction)
    return not (linear and recipe.interaction in (SUM, DIFFERENCE)) and divisor_op != RECIPROCAL


def defined_on(recipe: Recipe, facts: ColumnFacts) -> bool:
    """Whether the recipe's operators apply to its columns and a quotient's divisor keeps one sign."""
    if not facts.usable[recipe.a][recipe.op_a]:
        return False
    if recipe.b is None:
        return True
    if not facts.usable[recipe.b][recipe.op_b]:
        return False
    if recipe.interaction == RATIO:
        return facts.one_signed[recipe.b][recipe.op_b]
    if recipe.interaction == INVERSE_RATIO:
        return facts.one_signed[recipe.a][recipe.op_a]
    return True
