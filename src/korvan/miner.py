"""The interaction search as a scikit-learn transformer."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from numbers import Integral, Real
from typing import Any, Literal

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.utils.validation import check_is_fitted
from threadpoolctl import threadpool_limits

from korvan import _boosted, _dates, _derive, _groups, _native, _prepare, _progress, _rules, _search
from korvan._operators import product
from korvan._sklearn import Interval, Options, StrOptions, check_feature_names_in, fit_context
from korvan.encoder import OrderedTargetEncoder

# Folds of the cross-fitted encodings of the training rows. Each fold is encoded from 90% of
# the rows, close to the totals that held-out rows get: with 5 folds the folds' encodings of one
# category spread enough to mix with a neighbouring category's, which a boosted model then
# splits on (about -0.03 R² on a 54,000-row table of three categories).
ENCODING_FOLDS = 10
# The products a ranking by R² adds when left to choose.
AUTO_R2_COLUMNS = 5
# Rows that transform prepares and builds at a time.
TRANSFORM_ROWS = 65_536


@dataclass
class TrainingRows:
    """What fit keeps of the training rows for fit_transform's output."""

    frame: pd.DataFrame  # as checked, before the date columns are expanded
    target: _prepare.Target
    codes: np.ndarray  # of the encoded columns (rows x encoded columns)
    folds: np.ndarray | None  # of the cross-fitted encodings and target means, where drawn


def expression(combo: tuple[int, ...], names: list[str]) -> str:
    if len(combo) == 1:
        return names[combo[0]]
    return product(combo).name(names)


class InteractionMiner(TransformerMixin, BaseEstimator):
    """Adds the new columns that add most to the raw features in explaining the target.

    ``fit`` prepares X (numbers as they are, booleans as 0/1, date and datetime
    columns, and text columns whose every value reads as a date of one common
    format (ISO, month or day first, month names, year and month; the format is
    learned in fit and read in transform), as five numeric parts ``NAME.year``, ``NAME.month``,
    ``NAME.dayofweek``, ``NAME.dayofyear`` and ``NAME.days`` since the earliest
    training date, missing and non-finite values filled with the training
    column's mean, strings, categories and the columns named in ``categorical``
    target-encoded by :class:`OrderedTargetEncoder` as ``NAME[ots]``), then
    searches new columns. The output names are unique: fit refuses (ValueError) a
    table in which a column has the name of another or of another's encoding or
    date part (``city[ots]`` beside an encoded ``city``, ``t.year`` beside a date
    column ``t``), naming both.

    A classification target (strings, booleans, categories, integers of at most 10
    values, or any target with ``task="classification"``) is explained by the 0/1
    indicator of its second sorted class (binary) or by the one-vs-rest indicators
    of every class (multi-class): the search ranks a candidate by the share of their
    summed variance it adds to a linear model of them, and the encodings are class
    frequencies, ``NAME[ots:CLASS]`` (one column per class for multi-class, that of
    the second class for binary).

    With ``rank_by="gain"`` the candidates are every prepared feature under an
    operator (signed log1p, signed square root, square, reciprocal), and, up to
    ``max_arity``, every pair of features under the operators (identity
    included) joined by a product of centred operands, a sum, a difference or a
    ratio either way (``log1p(cement) / water``), and every product of three
    centred features. Beside them are the candidates of category groups, whose
    grouping columns are the encoded columns and the numeric columns of at most
    64 values: each such column's share of the rows (``freq(city)``, three or more
    categories), the encoding of a numeric one (``zip[ots]``) and of two grouping
    columns combined (``city&type[ots]``, cross-fitted on the training rows as the
    encoded columns are), and each feature's mean (shrunk towards its overall mean
    by 10 rows, as encodings are towards the prior), deviation from that mean and
    rank within a grouping column (``mean(area|city)``, ``area-mean(area|city)``,
    ``rank(area|city)``), all learned as per-category tables of the training rows;
    a category not seen in fit gets share 0, the prior, the feature's mean or rank
    1/2. The native core builds and scores each, on a sample of up
    to 20,000 rows, by its R² against the residual of a least-squares fit of y
    on the prepared features, keeping the best 128; those are picked greedily
    (on up to 20,000 rows) against the residual that includes the picks so far,
    each pick significant on its values, on their ranks and without the rows
    where it is most extreme; of those picks the first few are kept whose
    number minimises the leave-one-out error of a least-squares fit on the
    prepared features and the picks, with an allowance per pick for its being
    the best of every candidate searched, so that fewer than ``n_interactions``
    columns, or none, may be added (by default as many as that rule keeps). With ``rank_by="r2"`` every
    feature and product is scored against y with Pearson, Spearman, mutual
    information and R² and ranked by R², then mutual information, and the best
    ``n_interactions`` products are added.

    ``transform`` returns the prepared columns followed by the new columns, the derived ones
    centred by the *training* means and clipped to the 0.5-99.5 percentiles of
    their training values. The training rows' encodings, which the search and
    ``fit_transform`` use, are cross-fitted: the rows of each of 10 shuffled folds
    encoded from the other folds, as ``transform`` encodes held-out rows from all
    training rows, so that a model sees encodings of one kind on both.

    Parameters
    ----------
    n_interactions : int or "auto", default="auto"
        Most new columns added; 0 returns the prepared features alone (no search).
        "auto": with ``rank_by="gain"``, as many as the leave-one-out rule keeps
        (at most its shortlist of candidates); with ``rank_by="r2"``, which has no
        such rule, the best 5.
    rank_by : {"gain", "r2"}, default="gain"
        What ranks the candidates: the added value beyond the prepared features,
        or R² against the target (products of centred features only).
    model : {"linear", "boosted"}, default="linear"
        The model family the new columns are for, with ``rank_by="gain"``.
        "linear": ranked, gated and counted by what they add to a least-squares
        fit of the prepared features (above). "boosted": ranked by what one
        boosted step on the candidate adds, on rows it was not fitted on, to
        the out-of-fold predictions of a gradient-boosted model of the prepared
        features (a piecewise-constant Newton step on the candidate's quantile
        bins, less what such steps on its members alone add), and counted by
        the held-out loss of a gradient-boosted model on the search's rows
        with and without each (the best variant of each set of members tried
        in turn): a column that such a model cannot use is not added. The
        default is "linear": on the mining bench's 18 tables (five folds,
        twice) its columns lift a ridge or logistic regression by +0.70 in
        all (up to +0.18 on one table) against +0.01, in a tenth of the time
        (the boosted count fits boosted models). For a boosted model the
        "boosted" columns add +0.027 in all against -0.001: the linear ones
        help it on some tables (mpg, diamonds) and cost it up to 0.035 on
        others (Fishing's ratios, the noisy targets of Tobacco and Star),
        where "boosted" costs it at most 0.007; so choose "boosted" for
        gradient-boosted trees.
    max_candidates : int or None, default=None
        Stop the gain search after this many candidates (None: all). The search
        walks the pairs (and triples) evenly spread over the whole table, so a
        cut samples every column alike.
    budget : float or None, default=None
        Stop the gain search after about this many seconds (None: no limit);
        the features under each operator alone are always searched.
    max_arity : int, default=2
        Largest number of features in a combination (1 to 3); a group candidate's
        are its grouping columns and its feature.
    categorical : list of column labels or positions, default=None
        Numeric columns to target-encode too.
    mi_bins : int, default=96
        Requested mutual information bins (at least 2).
    score_all : bool, default=True
        Compute all four scores of every combination. False computes what the
        choice of the interactions needs (R² of every combination of two or
        more features, mutual information where R² ties) and leaves the other
        scores NaN in ``candidates_``; the chosen columns are the same.
    n_jobs : int or None, default=None
        Threads of the scoring and of the linear algebra beside it; None is 1,
        -1 every processor this process may run on (its affinity mask).
    random_state : int, RandomState instance or None, default=None
        Seed of the target encoding's folds; None takes a fixed seed.
    task : {"auto", "regression", "classification"}, default="auto"
        What the target is; "auto" reads strings, booleans, categories and integers
        of at most 10 values (and at least two rows per value on average) as classes,
        other numbers as a regression target. A classification target is refused
        (ValueError) when it has more than 100 classes or fewer than two rows per
        class on average, as a measurement or an identifier would be (each class
        costs an encoding per category column and a target to explain), or when a
        row has no class (None, NaN).
        ``rank_by="r2"`` takes a regression or binary target.
    chunk_size : int or None, default=None
        Combinations per scoring call (default: up to 256, at least 8 chunks per thread).
    verbose : bool, default=False
        Show a progress bar of each long step (screening, picking; the scoring
        with ``rank_by="r2"``) with an estimate of the time left, on the
        standard error stream.
    client : dask.distributed.Client or None, default=None
        With ``rank_by="gain"``, screen the candidates on the workers of this
        Dask cluster (the sampled rows are sent once); the picks are those of
        one process. Cloning shares the client; pickling drops it. A cluster without
        workers, or one that loses them while screening, raises a RuntimeError saying so.

    Attributes
    ----------
    candidates_ : DataFrame
        The candidates kept, best first (the added columns first):
        ``expression`` (for display), ``members`` (tuple of prepared column names),
        ``positions`` (the same as positions of prepared columns), ``kind`` (what the
        column is: "raw", "operator", "product", "sum", "ratio", "inverse ratio",
        "difference", "triple product", or of a group "frequency", "target mean",
        "group mean", "deviation from group mean", "rank in group"), ``operators`` (the
        operator applied to each member: "identity", "log1p", "sqrt", "square",
        "reciprocal"; none for a group's), ``pearson``,
        ``spearman``, ``mutual_info``, ``r2`` against y, and with ``rank_by="gain"``
        ``gain``, the R² against the residual of the prepared features. With
        ``rank_by="r2"`` every combination is listed; with ``rank_by="gain"`` the
        best of the search, at most 128 derived and 32 group candidates (its scores
        against y taken on the screened rows).
        For a classification target the scores are against the class indicator,
        with several classes against that of the class each candidate explains best
        (named in ``class``).
    n_candidates_ : int
        With ``rank_by="gain"``, the number of candidates searched.
    interactions_ : list of tuple of int
        The members of each added column, as positions of prepared columns.
    new_columns_ : list
        The added columns: derived ones with their centring means and training
        bounds, group ones with their per-category tables.
    gains_ : list of float
        With ``rank_by="gain"``, the share of y's variance that each added column
        adds on the training rows.
    date_columns_ : list of int
        Positions of the input columns expanded into date parts.
    date_readings_ : list
        Per date column, how its text is read (the format learned in fit and its
        note, when the order of day and month was left open), or None for a
        column of datetimes or dates.
    means_ : ndarray
        The training means of the prepared columns in double precision (zeros
        when ``n_interactions`` is 0); each new column keeps the means of its own
        operands in ``new_columns_``.
    column_plan_ : DataFrame
        One row per input column: ``column`` (its name), ``fate`` ("number", "boolean",
        "date parts" or "target-encoded"), ``outputs`` (the names of the prepared columns it
        gives) and ``positions`` (theirs among the prepared columns).
    fill_values_ : ndarray
        Per prepared column, the training mean that replaces missing values (NaN for encoded columns).
    encoder_ : OrderedTargetEncoder or None
        The encoder of the categorical columns.
    categorical_columns_ : list of int
        Positions of the encoded columns among the input columns (date columns expanded).
    grouping_columns_ : list
        The grouping columns of the group candidates (with ``rank_by="gain"``).
    target_type_ : {"continuous", "binary", "multiclass"}
        The kind of target seen in fit.
    classes_ : ndarray or None
        The sorted classes of a classification target (None for regression).
    n_features_in_, feature_names_in_ : as in scikit-learn.
    """

    # The mutual information bins reach the core as a 32-bit int.
    _parameter_constraints: dict = {
        "n_interactions": [Interval(Integral, 0, None, closed="left"), StrOptions({"auto"})],
        "max_arity": [Interval(Integral, 1, 3, closed="both")],
        "categorical": ["array-like", None],
        "mi_bins": [Interval(Integral, 2, 2**31 - 1, closed="both")],
        "score_all": ["boolean"],
        "n_jobs": [Interval(Integral, 1, None, closed="left"), Options(Integral, {-1}), None],
        "random_state": ["random_state"],
        "chunk_size": [Interval(Integral, 1, None, closed="left"), None],
        "verbose": ["verbose"],
        "rank_by": [StrOptions({"gain", "r2"})],
        "model": [StrOptions({"linear", "boosted"})],
        "max_candidates": [Interval(Integral, 1, None, closed="left"), None],
        "budget": [Interval(Real, 0, None, closed="neither"), None],
        # A dask.distributed.Client: used only through its submit and scatter.
        "client": "no_validation",
        "task": [StrOptions(set(_prepare.TASKS))],
    }

    def __init__(self, n_interactions: int | Literal["auto"] = "auto", max_arity: int = 2, categorical: Any = None, mi_bins: int = 96,
                 score_all: bool = True, n_jobs: int | None = None, random_state: Any = None,
                 chunk_size: int | None = None, verbose: bool = False, rank_by: str = "gain",
                 max_candidates: int | None = None, budget: float | None = None, client: Any = None,
                 task: str = "auto", model: str = "linear") -> None:
        self.n_interactions = n_interactions
        self.rank_by = rank_by
        self.model = model
        self.max_candidates = max_candidates
        self.budget = budget
        self.max_arity = max_arity
        self.categorical = categorical
        self.mi_bins = mi_bins
        self.score_all = score_all
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.chunk_size = chunk_size
        self.verbose = verbose
        self.client = client
        self.task = task

    def __sklearn_clone__(self) -> InteractionMiner:
        # A cluster's client is shared, not copied (it cannot be).
        params = self.get_params(deep=False)
        client = params.pop("client")
        return type(self)(**{name: clone(value, safe=False) for name, value in params.items()}, client=client)

    def __getstate__(self) -> dict[str, Any]:
        # A fitted miner travels without the client of the cluster it was fitted on.
        return {**super().__getstate__(), "client": None}

    # ---- fitting ----

    @fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any) -> InteractionMiner:
        self._fit(X, y)
        return self

    @fit_context(prefer_skip_nested_validation=True)
    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> np.ndarray:
        """Fits, then returns the training rows with their cross-fitted encodings and the interactions."""
        out = self._fit(X, y, training_rows=True)
        assert out is not None  # _fit returns the training rows when asked for them
        return out

    def _fit(self, X: Any, y: Any, training_rows: bool = False) -> np.ndarray | None:
        """Fits; with training_rows, returns them as fit_transform does."""
        # A bar from the start: preparing a large table takes seconds before the search's own bars.
        progress = _progress.Bar() if self.verbose and self._most_new_columns() > 0 else None
        if progress is not None:
            progress.start("preparing", 2, "step")
        try:
            rows = self._fit_with(X, y, progress)
            if not training_rows:
                return None
            # The new columns over every training row take seconds of their own on a large table.
            if progress is not None:
                progress.start("building", len(self.new_columns_), "column")
            out = self._training_output(rows)
            if progress is not None:
                progress.update(len(self.new_columns_))
            return out
        finally:
            if progress is not None:
                progress.close()

    def _fit_with(self, X: Any, y: Any, progress: _progress.Bar | None) -> TrainingRows:
        frame = _prepare.table(self, X, reset=True)
        target = _prepare.read_target(y, len(frame), self.task)
        most = self._most_new_columns()
        if target.kind == "multiclass" and self.rank_by == "r2" and most > 0:
            raise ValueError(f"rank_by='r2' ranks by R² against one target, and this one has {target.n_classes} "
                             f"classes: rank_by='gain' explains them all")
        self.target_type_, self.classes_ = target.kind, target.classes
        values = target.search_values
        prepared, codes, folds = self._fit_prepare(frame, target)
        self.grouping_columns_: list[_groups.GroupingColumn] = []
        groups = None
        if most > 0 and self.rank_by == "gain":
            groups = self._fit_grouping(prepared, codes, target, folds)
        if progress is not None:
            progress.update(1)
        if most > 0:
            self._check_search_size(len(prepared), prepared.shape[1])
        self.means_ = np.zeros(prepared.shape[1])
        self.interactions_: list[tuple[int, ...]] = []
        self.new_columns_: Sequence[_derive.NewColumn | _groups.NewGroupColumn] = []
        self.gains_: list[float] = []
        self.n_candidates_ = 0
        self.candidates_ = pd.DataFrame({"expression": [], "members": [], "positions": [], "kind": [], "operators": [],
                                         **{metric: [] for metric in _search.METRICS}})
        if most > 0:
            # The search's threads are the BLAS's too: n_jobs bounds both.
            with threadpool_limits(self._threads(), user_api="blas"):
                self.means_, flags = _native.operand_facts(prepared, self._layout()[1])
                if progress is not None:
                    progress.update(1)
                if self.rank_by == "gain":
                    assert groups is not None  # fitted above for a gain search
                    self._search_gain(prepared, values, flags, progress, groups)
                else:
                    self._search(_native.matrix(prepared), _native.vector(values), progress)
                    self.new_columns_ = _derive.learned(prepared, [product(c) for c in self.interactions_])
        return TrainingRows(frame, target, codes, folds if groups is None else groups.folds)

    def _most_new_columns(self) -> int:
        if self.n_interactions != "auto":
            return self.n_interactions
        # The gain search's own rule chooses among its shortlist; a ranking by R² has no such rule.
        return _derive.SHORTLIST + _groups.GROUP_SHORTLIST if self.rank_by == "gain" else AUTO_R2_COLUMNS

    def _check_search_size(self, n_rows: int, n_features: int) -> None:
        """Refuses a search of n_rows x n_features that cannot fit in memory (the command asks
        before it loads the rest)."""
        held = self._estimate(n_rows, n_features).bytes
        _search.check_search_size(n_features, self.max_arity, self.rank_by == "r2", held)

    def _estimate(self, n_rows: int, n_features: int) -> _derive.Estimate:
        """What a gain search of n_rows x n_features prepared columns is expected to cost."""
        return _derive.estimate(n_rows, n_features, self.max_arity, self._threads())

    def _threads(self) -> int:
        return _rules.threads(self.n_jobs)

    def _fit_prepare(self, frame: pd.DataFrame,
                     target: _prepare.Target) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
        """The prepared training columns, the encoded columns' category codes (rows x encoded
        columns) and, where encodings were cross-fitted, the folds they were fitted by."""
        dates = [(j, reading) for j, reading in _dates.find(frame) if not self._named_categorical(frame, j)]
        self.date_columns_ = [j for j, _reading in dates]
        self.date_readings_ = [reading for _j, reading in dates]
        self.date_origins_ = [_dates.earliest(frame.iloc[:, j], reading) for j, reading in dates]
        inputs = frame
        categorical = self.categorical
        if self.date_columns_:
            # Columns are then known by position alone, as the parts have no input labels.
            categorical = self._expanded_categorical(frame)
            frame = _dates.expand(frame, self.date_columns_, self.date_origins_, self.date_readings_)
            frame.columns = range(frame.shape[1])
        names = self._expanded_names()
        self.categorical_columns_ = _prepare.categorical_positions(frame, categorical)
        # Refuses names that would repeat, before any work.
        self.column_plan_ = self._column_plan(inputs)
        numeric = [j for j in range(frame.shape[1]) if j not in self.categorical_columns_]
        numeric_at, encoded_at = self._layout()
        prepared = np.empty((frame.shape[0], len(numeric_at) + len(encoded_at)))
        self.fill_values_ = np.full(prepared.shape[1], np.nan)
        self.fill_values_[numeric_at] = _prepare.fill_numeric(prepared, frame, numeric, names, at=numeric_at)
        self.encoder_ = None
        codes = np.empty((len(frame), 0), dtype=np.int64)
        folds = None
        if self.categorical_columns_:
            # The task as read here, so that the encoder sees the same classes.
            task = "classification" if target.is_classification else "regression"
            self.encoder_ = OrderedTargetEncoder(random_state=self.random_state, cv=ENCODING_FOLDS,
                                                 task=task).set_output(transform="default")
            encoded = _prepare.table(self.encoder_, frame.iloc[:, self.categorical_columns_], reset=True)
            folds = self._encoding_folds(target)
            prepared[:, encoded_at], codes = self.encoder_._fit_rows(encoded, target, folds)
        return prepared, codes, folds

    def _encoding_folds(self, target: _prepare.Target) -> np.ndarray:
        """The folds of every cross-fitted encoding of the training rows, drawn once per fit."""
        return _prepare.folds(len(target.values), ENCODING_FOLDS, _prepare.seed(self.random_state), target.codes)

    def _fit_grouping(self, prepared: np.ndarray, codes: np.ndarray, target: _prepare.Target,
                      folds: np.ndarray | None) -> _groups.GroupRows:
        """The grouping columns (the encoded ones, then the numeric ones of few values) and the
        training rows' codes, targets and encoding folds."""
        numeric_at, encoded_at = self._layout()
        width = self._encoded_width()
        self.grouping_columns_ = [
            _groups.GroupingColumn(encoded_at[c * width], c, None, len(categories) + 1)
            for c, categories in enumerate(self.encoder_.categories_ if self.encoder_ is not None else [])
        ] + _groups.numeric_grouping(prepared, numeric_at)
        folds = self._encoding_folds(target) if folds is None else folds
        return _groups.GroupRows(self._group_reader(prepared, codes), self._group_levels(),
                                 target.search_values.reshape(len(prepared), -1), folds)

    def _group_reader(self, prepared: np.ndarray, codes: np.ndarray) -> _groups.CodeReader:
        def categories(rows: np.ndarray | None, column: int) -> np.ndarray:
            return codes[:, column] if rows is None else codes[rows, column]

        return _groups.reader(self.grouping_columns_, prepared, categories)

    def _group_levels(self) -> np.ndarray:
        return np.array([column.levels for column in self.grouping_columns_], dtype=np.int64)

    def _encoded_width(self) -> int:
        """Prepared columns of each encoded column: one per class of a multi-class target, else one."""
        return len(self.classes_) if self.classes_ is not None and self.target_type_ == "multiclass" else 1

    def _column_plan(self, frame: pd.DataFrame) -> pd.DataFrame:
        """What becomes of each input column: its fate and the prepared columns it gives."""
        dates, encoded = set(self.date_columns_), set(self.categorical_columns_)
        names = self._prepared_names()
        width = {j: len(_dates.PARTS) if j in dates else self._encoded_width()
                 if self._expanded_position(j) in encoded else 1 for j in range(frame.shape[1])}
        rows, at = [], 0
        for j, name in enumerate(self._input_names()):
            expanded = self._expanded_position(j)
            if j in dates:
                fate = "date parts"
            elif expanded in encoded:
                fate = "target-encoded"
            else:
                fate = "boolean" if pd.api.types.is_bool_dtype(frame.iloc[:, j].dtype) else "number"
            positions = tuple(range(at, at + width[j]))
            rows.append((name, fate, tuple(names[k] for k in positions), positions))
            at += width[j]
        return pd.DataFrame(rows, columns=["column", "fate", "outputs", "positions"])

    def _layout(self) -> tuple[list[int], list[int]]:
        """The prepared positions of the numeric columns, and those of the encoded columns' outputs
        (each encoded column's outputs side by side, where the column is)."""
        encoded = set(self.categorical_columns_)
        width = self._encoded_width()
        numeric_at: list[int] = []
        encoded_at: list[int] = []
        at = 0
        for j in range(len(self._expanded_names())):
            if j in encoded:
                encoded_at.extend(range(at, at + width))
                at += width
            else:
                numeric_at.append(at)
                at += 1
        return numeric_at, encoded_at

    def _search(self, X: Any, y: Any, bar: _progress.Bar | None) -> None:
        combos = _native.enumerate_combos(X.n_features, self.max_arity)
        scores = np.full((len(combos), len(_search.METRICS)), np.nan)
        if bar is not None:
            bar.start("scoring", len(combos) if self.score_all else len(combos) - X.n_features, "combo")
        try:
            if self.score_all:
                scores[:] = self._score(X, y, combos, range(4), bar)
            else:
                # R² decides; mutual information only where R² ties within reach of the chosen.
                first = X.n_features
                r2 = self._score(X, y, combos[first:], [_search.R2], bar)[:, 0]
                scores[first:, _search.R2] = r2
                tied = _search.tied_at_head(r2, self._most_new_columns())
                mutual_info = self._score(X, y, [combos[first + k] for k in tied], [_search.MUTUAL_INFO], None)
                scores[first + tied, _search.MUTUAL_INFO] = mutual_info[:, 0]
        finally:
            if bar is not None:
                bar.close()
        ranked = _search.ranking(np.nan_to_num(scores[:, _search.R2], nan=-np.inf),
                                 np.nan_to_num(scores[:, _search.MUTUAL_INFO], nan=-np.inf))
        names = self._prepared_names()
        ranked_combos = [tuple(combos[k]) for k in ranked]
        self.candidates_ = pd.DataFrame({
            "expression": [expression(combo, names) for combo in ranked_combos],
            "members": [tuple(names[j] for j in combo) for combo in ranked_combos],
            "positions": ranked_combos,
            "kind": ["raw" if len(combo) == 1 else "product" if len(combo) == 2 else "triple product"
                     for combo in ranked_combos],
            "operators": [("identity",) * len(combo) for combo in ranked_combos],
            **{metric: scores[ranked, m] for m, metric in enumerate(_search.METRICS)},
        })
        self.interactions_ = [combo for combo in ranked_combos if len(combo) >= 2][:self._most_new_columns()]

    def _search_gain(self, prepared: np.ndarray, y: np.ndarray, flags: np.ndarray,
                     progress: _progress.Bar | None, groups: _groups.GroupRows) -> None:
        # Numbers of more than two values (those an operator applies to) are grouped.
        features = [j for j in self._layout()[0] if flags[j, 1] & 1]
        group_keys = [key for key in _groups.candidates(self.grouping_columns_, features, self._output_labels(),
                                                        len(prepared)) if len(key.members) <= self.max_arity]
        if self.model == "boosted":
            found = _boosted.search(prepared, y, self.target_type_, flags, self.max_arity, self._most_new_columns(),
                                    self._threads(), self.max_candidates, self.budget, progress, self.client,
                                    (groups, group_keys), _prepare.seed(self.random_state))
        else:
            found = _derive.search(prepared, y, flags, self.max_arity, self._most_new_columns(), self._threads(),
                                   self.max_candidates, self.budget, progress, self.client, (groups, group_keys))
        self.new_columns_ = found.columns
        self.gains_ = found.gains
        self.interactions_ = [column.members for column in found.columns]
        self.n_candidates_ = found.n_searched
        names = self._prepared_names()
        # The scores against y of the shortlist, on the sample of rows its columns are built on.
        scores, best = np.empty((0, len(_search.METRICS))), np.empty(0, dtype=np.int64)
        if found.keys:
            scores, best = self._shortlist_scores(found.sample_columns, y[found.sample_rows])
        self.candidates_ = pd.DataFrame({
            "expression": [key.name(names) for key in found.keys],
            "members": [tuple(names[j] for j in key.members) for key in found.keys],
            "positions": [key.members for key in found.keys],
            "kind": [key.kind for key in found.keys],
            "operators": [key.operators for key in found.keys],
            **{metric: scores[:, m] for m, metric in enumerate(_search.METRICS)},
            "gain": found.scores,
            **({"class": self.classes_[best]} if self.target_type_ == "multiclass" and self.classes_ is not None
               else {}),
        })

    def _shortlist_scores(self, columns: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The four scores of each column against y; against several class indicators, those
        against the class that the column explains best (by R²), and that class's position."""
        matrix = _native.float32_matrix(columns)
        combos = [[k] for k in range(columns.shape[1])]
        per_target = np.stack([_native.score_combos(matrix, _native.float32_vector(target), combos, list(range(4)),
                                                    self.mi_bins, self._threads())
                               for target in y.reshape(len(y), -1).T])
        best = np.nan_to_num(per_target[:, :, _search.R2], nan=-np.inf).argmax(axis=0)
        return per_target[best, np.arange(len(combos))], best

    def _score(self, X: Any, y: Any, combos: list[list[int]],
               metric_ids: Any, bar: Any) -> np.ndarray:
        return _native.score_combos(X, y, combos, list(metric_ids), self.mi_bins, self._threads(), self.chunk_size,
                                    None if bar is None else bar.update)

    # ---- transforming ----

    def transform(self, X: Any) -> np.ndarray:
        """X's prepared columns, then the interaction columns centred by the training means."""
        check_is_fitted(self, "means_")
        frame = _prepare.table(self, X, reset=False)
        width = len(self._layout()[0]) + len(self._layout()[1])
        out = np.empty((len(frame), width + len(self.new_columns_)))
        # Block by block, straight into the output: beyond it, only a block's arrays are held.
        settled = np.zeros(len(self.categorical_columns_), dtype=bool)
        for start in range(0, len(frame), TRANSFORM_ROWS):
            rows = out[start:start + TRANSFORM_ROWS]
            codes, seen = self._prepare_rows(frame.iloc[start:start + len(rows)], rows[:, :width])
            settled |= seen
            groups = _groups.GroupRows(self._group_reader(rows[:, :width], codes), self._group_levels())
            _derive.build(rows[:, :width], self.new_columns_, groups, training=False, out=rows[:, width:])
        if self.encoder_ is not None and not settled.all():
            self._warn_if_retyped(frame, np.flatnonzero(~settled))
        return out

    def _prepare_rows(self, frame: pd.DataFrame, out: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Writes the prepared columns of some rows of a checked input frame into out; returns
        their category codes (rows x encoded columns) and, per encoded column, whether these rows
        leave nothing to warn of (a value seen in fit, or none present)."""
        frame = self._fill_rows(frame, out)
        if self.encoder_ is None:
            return np.empty((len(frame), 0), dtype=np.int64), np.empty(0, dtype=bool)
        codes, seen = self.encoder_._code_rows(frame.iloc[:, self.categorical_columns_],
                                               range(len(self.categorical_columns_)))
        out[:, self._layout()[1]] = self.encoder_._encode(codes)
        return codes, seen

    def _fill_rows(self, frame: pd.DataFrame, out: np.ndarray) -> pd.DataFrame:
        """Writes the numeric prepared columns of some rows of a checked input frame into out;
        returns the rows with each date column expanded into its parts."""
        if self.date_columns_:
            frame = _dates.expand(frame, self.date_columns_, self.date_origins_, self.date_readings_)
            frame.columns = range(frame.shape[1])
        numeric = [j for j in range(frame.shape[1]) if j not in self.categorical_columns_]
        numeric_at = self._layout()[0]
        _prepare.fill_numeric(out, frame, numeric, self._expanded_names(), self.fill_values_[numeric_at],
                              at=numeric_at)
        return frame

    def _warn_if_retyped(self, frame: pd.DataFrame, columns: np.ndarray) -> None:
        """The encoder's warning for encoded columns none of whose values was seen in fit."""
        dates = set(self.date_columns_)
        original = {self._expanded_position(j): j for j in range(frame.shape[1]) if j not in dates}
        assert self.encoder_ is not None  # only encoded columns are retyped
        for c in columns:
            self.encoder_._codes(frame.iloc[:, [original[self.categorical_columns_[c]]]], [c])

    def _training_output(self, rows: TrainingRows) -> np.ndarray:
        """fit_transform's rows: prepared again straight into the output (as fit prepared them:
        the fit's own copy is gone by then, so the two are never held together), then the new
        columns over them, the encodings and target means cross-fitted."""
        numeric_at, encoded_at = self._layout()
        width = len(numeric_at) + len(encoded_at)
        out = np.empty((len(rows.frame), width + len(self.new_columns_)))
        prepared = out[:, :width]
        for start in range(0, len(rows.frame), TRANSFORM_ROWS):
            self._fill_rows(rows.frame.iloc[start:start + TRANSFORM_ROWS], prepared[start:start + TRANSFORM_ROWS])
        if self.encoder_ is not None:
            per_column = self._encoded_width()
            for j in range(rows.codes.shape[1]):
                prepared[:, encoded_at[j * per_column:(j + 1) * per_column]] = self.encoder_._fold_encodings(
                    rows.codes[:, j], j, rows.target, rows.folds)
        groups = None
        if rows.folds is not None:
            groups = _groups.GroupRows(self._group_reader(prepared, rows.codes), self._group_levels(),
                                       rows.target.search_values.reshape(len(prepared), -1), rows.folds)
        _derive.build(prepared, self.new_columns_, groups, training=True, out=out[:, width:])
        return out

    # ---- names ----

    def _input_names(self) -> list[str]:
        return [str(name) for name in check_feature_names_in(self, None)]

    def _expanded_names(self, input_features: Any = None) -> list[str]:
        """Input names with each date column replaced by the names of its parts."""
        dates = set(self.date_columns_)
        names = []
        for j, name in enumerate(check_feature_names_in(self, input_features)):
            names.extend(_dates.part_names(str(name)) if j in dates else [str(name)])
        return names

    def _expanded_position(self, j: int) -> int:
        return j + (len(_dates.PARTS) - 1) * sum(1 for d in self.date_columns_ if d < j)

    def _named_categorical(self, frame: pd.DataFrame, j: int) -> bool:
        labels = list(frame.columns)
        return any(item == labels[j] if item in labels else (isinstance(item, (int, np.integer))
                                                             and not isinstance(item, bool) and item == j)
                   for item in self.categorical or ())

    def _expanded_categorical(self, frame: pd.DataFrame) -> list[Any]:
        """The columns of the input frame named in ``categorical``, as positions after the date
        expansion (anything that names no column is passed on, to be refused)."""
        labels = list(frame.columns)
        named = []
        for item in self.categorical or ():
            if item in labels:
                named.append(self._expanded_position(labels.index(item)))
            elif isinstance(item, (int, np.integer)) and not isinstance(item, bool) and 0 <= item < len(labels):
                named.append(self._expanded_position(int(item)))
            else:
                named.append(item)
        return named

    def _output_labels(self) -> list[str]:
        """The suffix of each output of an encoding: "ots", or "ots:CLASS" per class explained."""
        return _prepare.output_labels(self.classes_, self.target_type_)

    def _prepared_names(self, input_features: Any = None) -> list[str]:
        """The prepared columns' names; fit refuses inputs that would repeat one."""
        inputs = [str(name) for name in check_feature_names_in(self, input_features)]
        encoded, dates = set(self.categorical_columns_), set(self.date_columns_)
        # A date column is never encoded: its parts are numbers.
        encoded_inputs = [j for j in range(len(inputs)) if j not in dates and self._expanded_position(j) in encoded]
        return _prepare.prepared_names(inputs, self.date_columns_, encoded_inputs, self._output_labels())

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        check_is_fitted(self, "means_")
        names = self._prepared_names(input_features)
        return np.asarray(names + [column.name(names) for column in self.new_columns_], dtype=object)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        tags.target_tags.required = True
        return tags
