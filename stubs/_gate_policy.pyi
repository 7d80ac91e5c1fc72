"""What a design may ask yosys or Icarus to do with the file system."""



def check_text(text: object | None, bundle_dir: object | None) -> object:
    """
    None when the design text may reach a tool, else the refusal naming the construct and line.
    """

def check_file(path: object | None, bundle_dir: object | None) -> object:
    """
    The same for a design file (and the files it includes); an unreadable file is refused.
    """

def provable_subset_rules(clock: object | None = '', extra_allowed: object | None = '') -> str:
    """
    yosys commands (';'-separated) that stop the run unless the flattened design, memories mapped, lies in the provable subset; clock '' means the one input that clocks every flip-flop.
    """

def provable_subset_cell_rules(extra_allowed: object | None = '') -> str:
    """The cell-type part of those rules alone."""

def provable_subset_clock_rules(clock: object | None = '') -> str:
    """The clocking part of those rules alone."""

def provable_subset_violation(transcript: object | None) -> object:
    """
    The reason naming the construct when a yosys transcript shows a failed rule, else None.
    """

def shiftx_map() -> str:
    """The techmap text that lowers out-of-range selects with an explicit x."""

Z_AS_X: str = 'setundef -undef'

__all__: tuple = ('check_text', 'check_file', 'provable_subset_rules', 'provable_subset_cell_rules', 'provable_subset_clock_rules', 'provable_subset_violation', 'shiftx_map', 'Z_AS_X')
