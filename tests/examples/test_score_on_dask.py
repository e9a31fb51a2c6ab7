import korvan_core as kc


def reference(dask_example, args):
    X, y = dask_example.make_data(args.samples, args.features, args.seed)
    combos = [[a, b] for a in range(args.features) for b in range(a + 1, args.features)]
    return kc.score_combos_buffer(X, y, combos)


def test_thread_pool_gives_the_scores_of_one_call(dask_example, capsys):
    args = dask_example.parse_args(["--samples", "3000", "--features", "14", "--chunk", "7", "--threads", "3"])
    assert dask_example.run(args) == reference(dask_example, args)
    assert "on 3 thread(s)" in capsys.readouterr().out


def test_local_cluster_gives_the_scores_of_one_call(dask_example, capsys):
    args = dask_example.parse_args(["--samples", "3000", "--features", "14", "--chunk", "10", "--workers", "2"])
    assert dask_example.run(args) == reference(dask_example, args)
    assert "on 2 Dask worker(s)" in capsys.readouterr().out


def test_bad_option(dask_example, capsys):
    assert dask_example.main(["--threads", "0"]) == 2
    assert capsys.readouterr().err == "score_on_dask.py: error: --threads must be at least 1\n"
