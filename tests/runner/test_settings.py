"""The stages' settings: each check refuses a bad value with its one line, word for word, and the
settings keep the forms they have in records and in loop.json."""
from pathlib import Path

import pytest
from runner_helpers import cli
from tarnex_zero.arena import ArenaError, ArenaSettings, PlayerError
from tarnex_zero.base import RayOptions, SettingsError
from tarnex_zero.base.checks import machine_memory_mib
from tarnex_zero.loop import LoopError, LoopSettings
from tarnex_zero.play import SearchSettings
from tarnex_zero.selfplay import RunSettings


@pytest.mark.parametrize("changes, text", [
    (dict(players=("random",)), "give two players for a match or at least four for a rating table"),
    (dict(players=("random", "greedy", "uniform")), "give two players for a match or at least four for a rating table"),
    (dict(players=("uniform@2", "uniform@3")),
     "the searching players must share one simulation count (the games' search settings are per game), not 2, 3"),
    (dict(players=("random", "greedy", "random", "uniform")), "a player is named twice"),
    (dict(search=SearchSettings(sims_per_move=0)), "--sims must be at least 1, not 0"),
    (dict(search=SearchSettings(sample_moves=-1)), "--sample-moves must be at least 0, not -1"),
    (dict(games=0), "--games must be at least 1, not 0"),
    (dict(looks=0), "--looks must be at least 1, not 0"),
    (dict(in_flight=-5), "--in-flight must be between 1 and 4096, not -5"),
    (dict(in_flight=0), "--in-flight must be between 1 and 4096, not 0"),  # 0 is not "the default"
    (dict(threads=-5), "--threads must be between 1 and 4096, not -5"),
    (dict(threads=0), "--threads must be between 1 and 4096, not 0"),
    (dict(backend="cloud"), "--backend must be one of local, ray, not 'cloud'"),
    (dict(ray=RayOptions(workers=2)), "--workers needs --backend ray"),
    (dict(ray=RayOptions(cpus_per_worker=2)), "--cpus-per-worker needs --backend ray"),
    (dict(backend="ray", ray=RayOptions(workers=0)), "--workers must be at least 1, not 0"),
    (dict(backend="ray", ray=RayOptions(cpus_per_worker=0)), "--cpus-per-worker must be at least 1, not 0"),
])
def test_arena_settings_refuse_a_bad_value_with_its_line(changes, text):
    settings = ArenaSettings(**{"players": ("random", "greedy"), **changes})
    with pytest.raises(ArenaError) as refused:
        settings.check()
    assert str(refused.value) == text


def test_arena_settings_refuse_an_unusable_player_and_a_json_folder(tmp_path):
    with pytest.raises(PlayerError, match="^random does not search, so it takes no simulation count$"):
        ArenaSettings(players=("random@4", "greedy")).check()
    with pytest.raises(ArenaError, match=r"^--json '.*' is a folder$"):
        ArenaSettings(players=("random", "greedy"), json_path=tmp_path).check()
    net = tmp_path / "net.pt"
    net.write_bytes(b"")
    ArenaSettings(players=("random", "greedy", "uniform", str(net)), looks=0).check()  # a league takes no looks


@pytest.mark.parametrize("changes, text", [
    (dict(sims_per_move=0), "--sims-per-move must be at least 1, not 0"),
    (dict(sample_moves=-1), "--sample-moves must be at least 0, not -1"),
    (dict(sims_per_move=2**64), "--sims-per-move must be at most 18446744073709551615 (a 64-bit number), "
                                "not 18446744073709551616"),
])
def test_a_bound_of_the_number_type_is_not_offered_as_a_range(changes, text):
    with pytest.raises(SettingsError) as refused:
        SearchSettings(**changes).check()
    assert str(refused.value) == text


@pytest.mark.parametrize("changes, text", [
    (dict(seed=-1), "--seed must be at least 0, not -1"),
    (dict(game_seed=-2), "--game-seed must be at least 0, not -2"),
    (dict(games=0), "--games must be between 1 and 1000000, not 0"),  # a bound of the setting's own stays a range
])
def test_run_settings_name_the_bound_that_is_passed(tmp_path, changes, text):
    with pytest.raises(SettingsError) as refused:
        RunSettings(out=tmp_path / "run", **changes).check()
    assert str(refused.value) == text


@pytest.mark.parametrize("changes, text", [
    (dict(games=0), "--games must be a whole number of at least 1, not 0"),
    (dict(batch_size=2.5), "--batch-size must be a whole number of at least 1, not 2.5"),
    (dict(first_games=0), "--first-games must be a whole number of at least 1, not 0"),
    (dict(window_min=10, window_max=5), "--window-max must be at least --window-min"),
    (dict(threads=0), "--threads must be at least 1, not 0"),
    (dict(in_flight=100000), "--in-flight must be at most 4096, not 100000"),  # before a generation starts
    (dict(threads=5000), "--threads must be at most 4096, not 5000"),
    (dict(ray=RayOptions(address="auto")), "--address needs --backend ray"),
    (dict(train_cpus=2), "--train-cpus needs --backend ray"),
    (dict(backend="ray", train_cpus=2), "--train-cpus needs --train-on-worker"),
    (dict(backend="ray", ray=RayOptions(workers=0)), "--workers must be a whole number of at least 1, not 0"),
    (dict(backend="ray", ray=RayOptions(cpus_per_worker=0)),
     "--cpus-per-worker must be a whole number of at least 1, not 0"),
    (dict(first_play="best"), "--first-play must be one of loss, parent, not 'best'"),
    (dict(policy_head="wide"), "--policy-head must be one of dense, conv, not 'wide'"),
    (dict(lr=20.0), "--lr must be above 0 and at most 10, not 20.0"),
    (dict(root="alpha"), "--root must be one of puct, gumbel, not 'alpha'"),
    (dict(root="gumbel"), "--root gumbel trains on the search's improved policy: give --policy-target improved "
                          "(its visits are spent by sequential halving, no policy to learn)"),
    (dict(root="gumbel", policy_target="improved", gumbel_k=0),
     "--gumbel-k must be between 1 and 400, not 0"),
    (dict(playout_cap=1.5), "--playout-cap must be between 0 and 1, not 1.5"),
])
def test_loop_settings_refuse_a_bad_value_with_its_line(tmp_path, changes, text):
    with pytest.raises(LoopError) as refused:
        LoopSettings(out=tmp_path / "loop", **changes).check()
    assert str(refused.value) == text


@pytest.mark.parametrize("changes, text", [
    (dict(ray=RayOptions(workers=2)), "--workers needs --backend ray"),
    (dict(backend="ray", ray=RayOptions(workers=0)), "--workers must be between 1 and 100000, not 0"),
    (dict(backend="ray", ray=RayOptions(address=" ")),
     "--address must name a Ray cluster (auto, HOST:PORT or ray://HOST:PORT), not ' '"),
    (dict(backend="ray", transport="mp"),
     "--backend ray runs each worker's games as threads: use another --transport than mp"),
    (dict(transport="pigeon"), "--transport must be one of native, inproc, mp, not 'pigeon'"),
    (dict(transport="inproc", search=SearchSettings(root="gumbel", gumbel_k=8)),
     "--root gumbel, --gumbel-k 8 need --transport native (the self-play module's own searches have none of "
     "these options: a PUCT root, every move fully searched, an unvisited child valued at 0)"),
    (dict(transport="mp", search=SearchSettings(playout_cap=0.25, gumbel_k=8)),
     "--playout-cap 0.25 needs --transport native (the self-play module's own searches have none of these "
     "options: a PUCT root, every move fully searched, an unvisited child valued at 0)"),
])
def test_run_settings_refuse_a_bad_value_with_its_line(tmp_path, changes, text):
    with pytest.raises(SettingsError) as refused:
        RunSettings(out=tmp_path / "run", **changes).check()
    assert str(refused.value) == text


def test_the_cache_is_bounded_by_half_of_the_machine_s_memory(tmp_path):
    memory = machine_memory_mib()
    assert memory is not None and memory > 0
    RunSettings(out=tmp_path / "run", cache_mb=memory // 2).check()
    with pytest.raises(SettingsError) as refused:
        RunSettings(out=tmp_path / "run", cache_mb=1048576).check()
    assert str(refused.value) == (f"--cache-mb must be between 0 and {memory // 2} (half of this machine's {memory} "
                                  "MiB of memory), not 1048576")


@pytest.mark.parametrize("args, text", [
    (["arena", "greedy", "random", "--threads", "-5"], "tarnex-zero arena: error: --threads must be between 1 and "
                                                       "4096, not -5"),
    (["arena", "greedy", "random", "--in-flight", "0"], "tarnex-zero arena: error: --in-flight must be between 1 "
                                                        "and 4096, not 0"),
    (["loop", "--in-flight", "100000"], "tarnex-zero loop: error: --in-flight must be at most 4096, not 100000"),
])
def test_games_at_once_out_of_range_are_refused_before_anything_starts(tmp_path, args, text):
    res = cli(*args, *(["--out", tmp_path / "loop"] if args[0] == "loop" else []))
    assert (res.returncode, res.stderr.strip().splitlines()) == (2, [text])
    assert not (tmp_path / "loop").exists()


@pytest.mark.parametrize("make", [
    lambda **kw: ArenaSettings(players=("greedy", "random"), **kw),
    lambda **kw: LoopSettings(out=Path("loop"), **kw),
])
def test_games_at_once_default_to_sixteen_a_pipeline_here_and_a_worker_on_ray(make):
    from tarnex_zero.base.cpus import usable_cpus

    assert make().games_at_once == 16 * usable_cpus()  # every pipeline gets a batch, whatever the cores
    assert make(threads=3).games_at_once == 48
    assert make(threads=4000).games_at_once == 4096  # within the bound, which --in-flight keeps
    assert make(backend="ray", threads=3).games_at_once == 16  # a worker's own games
    assert make(in_flight=5, threads=3).games_at_once == 5


RUNNER_KEYS = ["games", "in_flight", "batch_size", "batch_wait_ms", "transport", "network", "checkpoint", "device",
               "seed", "pin_games", "threads", "game_seed", "cache_mb", "network_threads", "allow_mixed", "precision",
               "search"]


def test_the_records_keep_the_ray_options_flat_and_only_for_a_ray_run():
    assert list(RunSettings().as_dict()) == RUNNER_KEYS
    on_ray = RunSettings(backend="ray", ray=RayOptions("auto", 3, 2)).as_dict()
    keys = RUNNER_KEYS[:13] + ["backend", "ray_address", "workers", "cpus_per_worker"] + RUNNER_KEYS[13:]
    assert list(on_ray) == keys
    assert [on_ray[k] for k in keys[13:17]] == ["ray", "auto", 3, 2]


def test_loop_json_keeps_the_settings_it_always_kept():
    """A loop folder made before the Ray options were nested continues: the same keys and values."""
    on_ray = LoopSettings(out=Path("loop"), backend="ray", ray=RayOptions("auto", 4, 2), train_on_worker=True)
    assert on_ray.fixed() == LoopSettings(out=Path("elsewhere")).fixed() == {
        "games": 64, "first_games": None, "teacher": None, "teacher_target": "cell", "sims": 32, "blocks": 4,
        "channels": 32, "policy_head": "dense", "global_pool": False, "steps": 200, "first_steps": None, "batch_size": 256, "window_min": 100_000, "window_max": 500_000, "lr": None,
        "policy_target": "visits", "first_play": "loss", "gate": True, "gate_games": 200, "anchor_games": 200,
        "seed": 0, "input_format": 2}
    # A loop kept before the input formats goes on with the networks it made: format 1.
    before = {k: v for k, v in on_ray.fixed().items() if k != "input_format"}
    assert LoopSettings.continuing(before, {}, out=Path("loop")).input_format == 1


def test_the_search_options_name_only_what_differs_from_the_module_s_search():
    """Records and results of a default search hold the keys they always held; the native runner's
    options appear once given, and a cheap search takes a quarter of the full one by default."""
    assert set(SearchSettings().as_dict()) == {"sims_per_move", "sample_moves", "c_base", "c_init",
                                               "dirichlet_alpha", "exploration_fraction", "first_play"}
    levers = SearchSettings(sims_per_move=16, root="gumbel", playout_cap=0.25)
    assert levers.as_dict()["root"] == "gumbel" and levers.as_dict()["playout_cap"] == 0.25
    assert "gumbel_k" not in levers.as_dict() and levers.fast_sims_per_move == 4
    assert SearchSettings(sims_per_move=2, playout_cap=0.5).fast_sims_per_move == 1
    assert SearchSettings(**levers.as_dict()) == levers


def test_a_gumbel_loop_trains_on_the_improved_policy_and_keeps_its_options(tmp_path):
    from tarnex_zero.cli.main import build_parser
    from tarnex_zero.cli.loop import settings_from

    args = build_parser().parse_args(["loop", "--out", str(tmp_path / "loop"), "--root", "gumbel",
                                      "--playout-cap", "0.25", "--fast-sims", "4"])
    settings = settings_from(args)
    settings.check()
    assert settings.policy_target == "improved"
    assert (settings.search.root, settings.search.gumbel_k, settings.search.playout_cap,
            settings.search.fast_sims_per_move) == ("gumbel", 16, 0.25, 4)
    # The arena's matches search every move fully, with the same root.
    assert (settings.arena_search.root, settings.arena_search.playout_cap) == ("gumbel", 1.0)
    assert settings.fixed()["root"] == "gumbel" and settings.fixed()["playout_cap"] == 0.25
    # A loop folder of the defaults continues one of its own settings with these given: refused.
    plain = LoopSettings(out=tmp_path / "loop")
    assert plain.differences(plain.fixed()) == []
    assert settings.differences(plain.fixed()) == ["fast_sims", "playout_cap", "policy_target", "root"]
