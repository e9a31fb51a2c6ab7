"""Every part of scikit-learn that is private to it, in one place.

The estimators validate their parameters and inputs as scikit-learn's own do, which takes a
few names scikit-learn does not promise to keep. They are imported here alone, for the
versions in SUPPORTED (the range the package declares), so that a release that moves one
breaks one import with a clear message, not the estimators one by one.
"""

from __future__ import annotations

import sklearn

# The scikit-learn releases these names are tested with: at least the first, below the second.
SUPPORTED = ((1, 6), (1, 10))

try:
    from sklearn.base import _fit_context as fit_context
    from sklearn.utils._param_validation import Interval, Options, StrOptions, make_constraint
    from sklearn.utils.validation import _check_feature_names_in as check_feature_names_in
    from sklearn.utils.validation import validate_data
except ImportError as exc:  # pragma: no cover - a release outside SUPPORTED
    raise ImportError(f"korvan needs scikit-learn >={'.'.join(map(str, SUPPORTED[0]))},"
                      f"<{'.'.join(map(str, SUPPORTED[1]))}, found {sklearn.__version__}: {exc}") from exc

__all__ = ["SUPPORTED", "Interval", "Options", "StrOptions", "check_feature_names_in", "fit_context",
           "make_constraint", "validate_data"]
