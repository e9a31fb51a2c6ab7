"""Names of the operator and interaction-type codes of derived columns.

The native core defines what each code computes (and which candidates are defined on a
table); this module only names them, in the order of their codes.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Operator:
    name: str
    label: str  # format of the expression, {} is the column's name


@dataclass(frozen=True)
class InteractionType:
    name: str
    label: str  # format of the expression from the two operands' expressions
    order_free: bool  # the same column (up to its sign) for both orders of the operands


# The code of each entry is its position.
OPERATORS = (
    Operator("identity", "{}"),
    Operator("log1p", "log1p({})"),
    Operator("sqrt", "sqrt({})"),
    Operator("square", "{}^2"),
    Operator("reciprocal", "1/{}"),
)
IDENTITY = 0

INTERACTION_TYPES = (
    InteractionType("product", "({a}-mean)*({b}-mean)", True),
    InteractionType("sum", "{a} + {b}", True),
    InteractionType("ratio", "{a} / {b}", False),
    InteractionType("inverse ratio", "{b} / {a}", False),
    InteractionType("difference", "{a} - {b}", True),
)
PRODUCT = 0


@dataclass(frozen=True)
class Recipe:
    """One derived column: op_a of column a alone (b is None), op_a(a) joined with op_b(b),
    or, with c, the product of three centred columns."""

    a: int
    op_a: int = IDENTITY
    b: int | None = None
    op_b: int = IDENTITY
    interaction: int = PRODUCT
    c: int | None = None

    @property
    def members(self) -> tuple[int, ...]:
        return tuple(j for j in (self.a, self.b, self.c) if j is not None)

    @property
    def kind(self) -> str:
        """What the column is: "operator" (one column under an operator), an interaction type's
        name ("product", "sum", "ratio", "inverse ratio", "difference") or "triple product"."""
        if self.b is None:
            return "operator"
        return "triple product" if self.c is not None else INTERACTION_TYPES[self.interaction].name

    @property
    def operators(self) -> tuple[str, ...]:
        """The operator applied to each member (a triple's are identities)."""
        codes = (self.op_a,) if self.b is None else (self.op_a, self.op_b) if self.c is None else (IDENTITY,) * 3
        return tuple(OPERATORS[code].name for code in codes)

    @property
    def is_product(self) -> bool:
        """A plain product of centred columns (no operator)."""
        return (self.b is not None and self.interaction == PRODUCT
                and self.op_a == IDENTITY and self.op_b == IDENTITY)

    def name(self, names: list[str]) -> str:
        if self.is_product:
            return "*".join(f"({names[k]}-mean)" for k in self.members)
        left = OPERATORS[self.op_a].label.format(names[self.a])
        if self.b is None:
            return left
        right = OPERATORS[self.op_b].label.format(names[self.b])
        return INTERACTION_TYPES[self.interaction].label.format(a=left, b=right)


def product(members: tuple[int, ...]) -> Recipe:
    """The plain product of two or three centred columns."""
    return Recipe(members[0], b=members[1], c=members[2] if len(members) > 2 else None)
