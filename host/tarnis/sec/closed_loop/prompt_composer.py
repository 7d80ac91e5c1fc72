"""Stand-in for the host's system-prompt composer: serves the stored "proposer_system" prompt."""

from tarnis.sec.closed_loop import prompts


def compose_system_prompt(*, gold_sv, sig, synth_report, prior_attempts):
    """Return the system prompt for one proposal request.

    The real composer tailors the prompt to the design and its history; this stand-in has
    nothing to tailor with and returns the stored base prompt. It raises what `load_prompt`
    raises when the prompt store is missing or holds no such prompt.
    """
    if not isinstance(gold_sv, str):
        raise TypeError("gold_sv must be str")
    if not isinstance(sig, dict):
        raise TypeError("sig must be dict")
    if synth_report is not None and not isinstance(synth_report, str):
        raise TypeError("synth_report must be str or None")
    if prior_attempts is not None and not isinstance(prior_attempts, list):
        raise TypeError("prior_attempts must be list or None")
    return prompts.load_prompt("proposer_system")
