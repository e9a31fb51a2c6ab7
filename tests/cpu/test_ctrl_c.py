"""Every long call of both modules answers Ctrl-C: a SIGINT from outside, as a
terminal sends it, raises KeyboardInterrupt in the call, and the object the
call ran on still works afterwards. Each case runs in a child process, sized
so that the call, left alone, would run far longer than the wait for it."""

import pytest

import child_process

# The aim is a second; the bound only has to tell a call that stopped from
# one that ran on to its end.
GENEROUS_SECONDS = 5

DATA_SET = "import numpy as np\nrng = np.random.default_rng(0)\n"
CPU_DATA = DATA_SET + "import korvan_cpu as kb\n"
CORE_DATA = DATA_SET + "import korvan_core as kc\n"
FEATURES = CPU_DATA + "data = rng.integers(0, 10**6, (100, 10**6)).astype(np.float32)\n" \
                      "small = [[1.0, 2.0, 2.0], [0.5, 0.5, 0.5]]\nanalyzer = kb.DataQualityAnalyzer()\n"
SETS = CPU_DATA + "n = 6 * 10**6\nsets = rng.integers(0, 2000, (n, 3)).astype(np.uint32)\n" \
                  "kinds = np.zeros(n, np.uint32)\ninteractions = np.zeros((n, 2), np.uint32)\n" \
                  "scheduler = kb.BatchScheduler()\n"
ROWS = CPU_DATA + "n = 4 * 10**7\ncategories = np.arange(n, dtype=np.uint32) % 1000\n" \
                  "targets = np.ones(n, np.float32)\n"
SCORING = CORE_DATA + "a = rng.standard_normal((20_000, 50)).astype(np.float32)\n" \
                      "X, y = kc.NativeMatrixBuffer(a), kc.NativeVectorBuffer(a[:, 0])\n" \
                      "pairs = np.array([[i, j] for i in range(50) for j in range(i + 1, 50)])\n"

# name -> (setup, long call, check that the object still works)
CASES = {
    "full_report": (FEATURES, "analyzer.full_report(data)", "analyzer.full_report(small).count('\\n')"),
    "analyze_entropy": (FEATURES, "analyzer.analyze_entropy(data)", "len(analyzer.analyze_entropy(small))"),
    "get_features_to_drop": (FEATURES, "analyzer.get_features_to_drop(data)", "analyzer.get_features_to_drop(small)"),
    "generate_flat_batches": (CPU_DATA + "scheduler = kb.CacheAwareScheduler(320, arity=3)\n",
                              "scheduler.generate_flat_batches()", "scheduler.total_interactions()"),
    "generate_batches": (CPU_DATA + "scheduler = kb.CacheAwareScheduler(320, arity=3)\n",
                         "scheduler.generate_batches()", "scheduler.window_size()"),
    "order_equations": (SETS, "scheduler.order_equations(sets)", "scheduler.order_equations([[2, 3], [1], [3]])"),
    "create_batches": (SETS, "scheduler.create_batches(kinds, sets, sets, interactions)",
                       "len(scheduler.create_batches([0], [[1, 2]], [[0, 0]], [[0]]))"),
    "order_equations from lists": (SETS + "lists = sets[:2 * 10**6].tolist()\n", "scheduler.order_equations(lists)",
                                   "scheduler.order_equations([[2, 3], [1], [3]])"),
    "OTSEncoder.fit_transform": (ROWS + "encoder = kb.OTSEncoder(n_permutations=16)\n"
                                        "encoder.fit_transform([7], [1.0])\n",
                                 "encoder.fit_transform(categories, targets)",
                                 "(encoder.n_categories(), encoder.transform([7, 8]))"),
    "OTSEncoder.transform": (ROWS + "encoder = kb.OTSEncoder()\nencoder.fit_transform(categories[:1000], "
                                    "targets[:1000])\n",
                             "encoder.transform(categories)", "encoder.n_categories()"),
    "score_combos_buffer": (SCORING + "combos = np.tile(pairs, (1000, 1))\n", "kc.score_combos_buffer(X, y, combos)",
                            "len(kc.score_combos_buffer(X, y, [[0, 1]])[0])"),
    "score_combos_buffer, list of combos": (SCORING + "combos = np.tile(pairs, (1000, 1)).tolist()\n",
                                            "kc.score_combos_buffer(X, y, combos, ['r2'])",
                                            "len(kc.score_combos_buffer(X, y, [[0, 0]], ['r2']))"),
    "interaction_matrix": (SCORING + "rows = rng.standard_normal((100_000, 10))\n"
                                     "combos = rng.integers(0, 10, (300, 5))\n",
                           "kc.interaction_matrix(rows, combos)", "kc.interaction_matrix([[1.0, 2.0]], [[0, 1]])"),
    "DerivedScreen.score": (DATA_SET + "import korvan_core as kc\nfrom korvan import _derive\n"
                                       "a = rng.standard_normal((20_000, 50))\n"
                                       "screen = kc.DerivedScreen(a, a[:, 0], kc.operand_facts(a, [])[1])\n"
                                       "units = np.tile(_derive.unrank(1, np.arange(1225)), (20, 1))\n",
                            "screen.score(units, 0, 10**12, 128)", "screen.n_samples"),
    "InteractionMiner.fit": (DATA_SET + "from korvan import InteractionMiner\n"
                                        "a = rng.standard_normal((10**6, 50))\n",
                             "InteractionMiner(n_jobs=2).fit(a, a[:, 0] * a[:, 1])",
                             "InteractionMiner(n_interactions=0).fit(a[:9, :2], a[:9, 0]).n_features_in_"),
}

EXPECTED_AFTER = {
    "full_report": "18",
    "analyze_entropy": "2",
    "get_features_to_drop": "[1]",
    "generate_flat_batches": "21640960",
    "generate_batches": "4",
    "order_equations": "[2, 0, 1]",
    "create_batches": "1",
    "order_equations from lists": "[2, 0, 1]",
    "OTSEncoder.fit_transform": "(1, [0.75, 0.5])",  # the earlier fit, kept
    "OTSEncoder.transform": "1000",
    "score_combos_buffer": "4",
    "score_combos_buffer, list of combos": "1",
    "interaction_matrix": "[[0.0]]",
    "DerivedScreen.score": "20000",
    "InteractionMiner.fit": "2",
}


@pytest.mark.parametrize("name", CASES)
def test_ctrl_c_stops_a_long_call_and_leaves_its_object_usable(name):
    setup, call, after = CASES[name]
    lines = child_process.run_interrupted(
        setup=setup,
        call="import time\n"
             "try:\n"
             f"    {call}\n"
             "    print('finished')\n"
             "except KeyboardInterrupt:\n"
             "    stopped = time.monotonic()\n"
             f"    print('interrupted', stopped - signal_sent() < {GENEROUS_SECONDS})\n"
             f"print({after})",
        delay=0.3)
    assert lines == ["interrupted True", EXPECTED_AFTER[name]]
