"""The runner's base services, written once and used by every stage: atomic files, the run log
and where the module's output goes, the one progress display, stop signals, error texts and
exit statuses, setting checks, usable CPUs, free memory given back, optional libraries and the plot style.

Imports nothing of the runner (only the engine module ``tarnex`` for the players' colours).
"""
from .checks import (FLOAT32_MAX, UINT64_MAX, check_at_least, check_choice, check_file, check_float, check_folder,
                     check_int, check_number, check_unset, check_whole, check_whole_between, check_within, refusals_as)
from .cpus import default_network_threads, game_core, pin_process, solo_network_threads, usable_cpu_ids, usable_cpus
from .errors import SettingsError, WriteFailed, error_text
from .exits import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, EXIT_TERMINATED, EXIT_USAGE, stopped_status
from .memory import release_free_memory
from .files import (AppendFile, atomic_write, check_output_file, fsync_dir, remove_stale_temporaries, write_json,
                    write_text)
from .optional import (INSTALL_HINTS, ONNX_INSTALL_HINT, RAY_INSTALL_HINT, TORCH_INSTALL_HINT, MissingDependency,
                       optional, required)
from .output import RunLog, module_output_to, new_log_path, point_fds_at, program, wins_text
from .progress import GamesBar, ProgressLine, clock, progress_bar
from .ray_options import BACKENDS, RayOptions
from .signals import SignalStopped, StopSignals, signal_name

__all__ = [
    "FLOAT32_MAX", "UINT64_MAX", "check_at_least", "check_choice", "check_file", "check_float", "check_folder",
    "check_int", "check_number", "check_unset", "check_whole", "check_whole_between", "check_within", "refusals_as",
    "default_network_threads", "game_core", "pin_process", "solo_network_threads", "usable_cpu_ids", "usable_cpus",
    "SettingsError", "WriteFailed", "error_text",
    "EXIT_FAILED", "EXIT_INTERRUPTED", "EXIT_OK", "EXIT_TERMINATED", "EXIT_USAGE", "stopped_status",
    "AppendFile", "atomic_write", "check_output_file", "fsync_dir", "remove_stale_temporaries", "write_json",
    "write_text",
    "INSTALL_HINTS", "ONNX_INSTALL_HINT", "RAY_INSTALL_HINT", "TORCH_INSTALL_HINT", "MissingDependency", "optional",
    "required",
    "RunLog", "module_output_to", "new_log_path", "point_fds_at", "program", "wins_text",
    "GamesBar", "ProgressLine", "clock", "progress_bar", "BACKENDS", "RayOptions", "SignalStopped", "StopSignals",
    "signal_name",
]
