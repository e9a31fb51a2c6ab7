"""Feature-interaction mining on Korvan's native layer, with a scikit-learn face.

``InteractionMiner`` searches products of centred features that explain a target and adds
the best as columns; ``OrderedTargetEncoder`` turns categories into leak-free numbers.
Both need the ``mine`` extra (scikit-learn, pandas); ``korvan mine`` is the command line.
"""

import importlib.util
from typing import TYPE_CHECKING

from korvan_cpu import __version__

if TYPE_CHECKING:
    from korvan.encoder import OrderedTargetEncoder
    from korvan.miner import InteractionMiner

__all__ = ["InteractionMiner", "OrderedTargetEncoder", "__version__"]


def __getattr__(name: str) -> object:
    # The estimators import scikit-learn and pandas: loaded on first use, so that
    # `import korvan` needs numpy alone.
    if name in ("InteractionMiner", "OrderedTargetEncoder"):
        missing = [package for module, package in (("pandas", "pandas"), ("sklearn", "scikit-learn"))
                   if importlib.util.find_spec(module) is None]
        if missing:
            raise ImportError(f"korvan.{name} needs {' and '.join(missing)}: pip install \"korvan[mine]\"")
    if name == "InteractionMiner":
        from korvan.miner import InteractionMiner

        return InteractionMiner
    if name == "OrderedTargetEncoder":
        from korvan.encoder import OrderedTargetEncoder

        return OrderedTargetEncoder
    raise AttributeError(f"module 'korvan' has no attribute '{name}'")
