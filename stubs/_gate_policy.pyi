"""What a design may ask yosys or Icarus to do with the file system."""

import os


def check_text(text: str, bundle_dir: str | os.PathLike[str], *, gate: bool = False) -> str | None:
    """
    None when the design text may reach a tool, else the refusal naming the construct and line. With gate, the text is a proposed gate and the gate rules apply as well.
    """

def check_file(path: str | os.PathLike[str], bundle_dir: str | os.PathLike[str], *, gate: bool = False) -> str | None:
    """
    The same for a design file (and the files it includes); an unreadable file is refused. With gate, the file is a gate file (the gold's headers, then the proposed gate) and the gate rules apply.
    """

def provable_subset_rules(clock: str = '', extra_allowed: str = '', *, allow_async: bool = False) -> str:
    """
    yosys commands (';'-separated) that stop the run unless the flattened design, memories mapped, lies in the provable subset; clock '' means the one input that clocks every flip-flop. Flip-flops with an asynchronous reset, set or load are refused unless allow_async (for an engine that models events between clock edges).
    """

def provable_subset_cell_rules(extra_allowed: str = '', *, allow_async: bool = False) -> str:
    """The cell-type part of those rules alone."""

def provable_subset_clock_rules(clock: str = '') -> str:
    """The clocking part of those rules alone."""

def provable_subset_violation(transcript: str) -> str | None:
    """
    The reason naming the construct when a yosys transcript shows a failed rule, else None.
    """

def shiftx_map() -> str:
    """
    The techmap text that gives out-of-range selects and division by zero an explicit x.
    """

def lower_x_commands(map_path: str, module: str = '') -> str:
    """
    yosys commands (';'-separated) applying the shiftx_map() text, saved at map_path, to the module (every module when '').
    """

def simulation_referee(gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], gold_module: str, gate_module: str, *, dep_files: list[str | os.PathLike[str]] | None = None, include_dirs: list[str | os.PathLike[str]] | None = None, param_overrides: dict[str, object] | None = None, clock: str = '', reset: str = '', reset_active_low: bool = True, seed: int | None = None, timeout_sec: int | float = 60, env: dict[str, str] | None = None, confirm: bool = False, replay: list[dict[str, str]] | None = None, replay_outputs: list[str] | None = None, gate_start: dict[str, str] | None = None) -> dict[str, object]:
    """
    Icarus simulates gold and gate from their source texts on one stimulus and compares the outputs: {'verdict': 'agree' | 'refuted' | 'differs' | 'unreadable', 'agree', 'reason', 'trace', 'cached'}. Only 'agree' lets a proof of the pair count. Without a seed, the stimulus is seeded from the texts; without a reset, an input named like one drives the stimulus only. The tools run with `env` as their whole environment (None: the core's own allow-list from the process environment). With confirm, an engine's refutation is judged: where neither design holds state, only the engine's input vectors (replay, input name to '0'/'1' bits; None: the one yosys's SAT miter of the pair finds) are simulated, and only 'refuted' lets the refutation stand; replay_outputs names the outputs the engine saw differ. gate_start (register name below the gate's top to '0'/'1' bits) starts the gate's registers where an engine's counterexample starts them, in a clocked run with a named reset; the gold's stay x.
    """

def plain_case_file(path: str | os.PathLike[str], dir: str | os.PathLike[str]) -> str:
    """
    The design file the proving engines read for the gold at path: path itself, or a copy below dir in which unique, unique0, priority and full_case/parallel_case directives mean nothing (yosys reads them as an x a simulator never shows), its includes and $readmem files linked beside it.
    """

def reset_name_active_low(name: str) -> bool | None:
    """
    None when the port name does not read as a reset (a name part split at '_' that is rst, reset, arst, srst, areset or sreset, with an optional leading n and trailing n or b: never letters inside another word), else whether the name says it is active low. The rule the simulation referee reads.
    """

def trace_value(bits: str) -> str:
    """
    A value (bits, most significant first) as every trace writes it: a Verilog sized constant, hex when every bit is 0 or 1 (8'h12), else bit by bit (4'b01x0).
    """

def trace_line(word: str, failing: int, inputs: list[list[object]], differences: list[list[str]]) -> str:
    """
    One trace line from cycle 0 to `failing`: "<word> N: inputs (<word>s 0..N) a v0,...; ...; y: gold V, gate V". inputs: [name, [value of each cycle, written]]; differences: [output, gold value, gate value].
    """

Z_AS_X: str = 'setundef -undef'

__all__: tuple = ('check_text', 'check_file', 'provable_subset_rules', 'provable_subset_cell_rules', 'provable_subset_clock_rules', 'provable_subset_violation', 'shiftx_map', 'lower_x_commands', 'simulation_referee', 'plain_case_file', 'reset_name_active_low', 'trace_value', 'trace_line', 'Z_AS_X')
