import logging
import subprocess
import types

import pytest

import tarnis.llm_routing as llm_routing
import tarnis.model_client._backoff as backoff
import tarnis.model_client.subagent_proposer as subagent
import tarnis.observe as observe
import tarnis.sec.closed_loop._umbrast as umbrast
from tarnis.rtl_sanitize import strip_rtl_comments
from tarnis.sec.closed_loop import diff_proposer, prompt_composer, prompts
from tarnis.sec.closed_loop.diff_proposer import DiffApplyError, apply_diff, extract_diff_from_response


@pytest.fixture(autouse=True)
def clean_endpoints():
    backoff.reset()
    subagent.reset()
    yield
    backoff.reset()
    subagent.reset()


# ---------------------------------------------------------------- scripted model client


def _direct_call(**overrides):
    kwargs = dict(primary_model="anthropic/m", system_prompt="S", user_prompt="U",
                  tools=[{"type": "function"}], timeout_sec=120)
    kwargs.update(overrides)
    return backoff.call_with_backoff(**kwargs)


def test_backoff_answers_in_order_and_records_calls():
    backoff.script("first", backoff.tool_answer({"proposals": []}, prompt_tokens=7, completion_tokens=3),
                   backoff.error_answer("rate limited 429"))
    first = _direct_call()
    assert (first.content, first.error, first.tool_calls) == ("first", None, [])
    second = _direct_call(user_prompt="U2")
    assert second.tool_calls == [{"name": "submit_proposals", "arguments": {"proposals": []}}]
    assert (second.content, second.prompt_tokens, second.completion_tokens) == ("", 7, 3)
    third = _direct_call()
    assert (third.content, third.error) == (None, "rate limited 429")
    assert [c["user_prompt"] for c in backoff.calls] == ["U", "U2", "U"]
    assert backoff.calls[0] == {"primary_model": "anthropic/m", "system_prompt": "S", "user_prompt": "U",
                                "tools": [{"type": "function"}], "timeout_sec": 120}
    assert backoff.pending() == 0


def test_backoff_records_response_format_only_when_passed():
    backoff.script("a", "b")
    _direct_call(tools=None, response_format={"type": "json_object"})
    _direct_call()
    assert backoff.calls[0]["response_format"] == {"type": "json_object"}
    assert backoff.calls[0]["tools"] is None
    assert "response_format" not in backoff.calls[1]


def test_backoff_raises_queued_exceptions_and_passes_objects_through():
    odd = types.SimpleNamespace(content="x", error=None)  # no token attributes
    backoff.script(TimeoutError("model timed out"), ConnectionError, odd)
    with pytest.raises(TimeoutError, match="model timed out"):
        _direct_call()
    with pytest.raises(ConnectionError):
        _direct_call()
    assert _direct_call() is odd
    assert len(backoff.calls) == 3


def test_empty_queue_says_no_model_is_configured_and_still_records():
    with pytest.raises(backoff.NoModelConfiguredError, match="no language model is configured"):
        _direct_call()
    assert len(backoff.calls) == 1
    with pytest.raises(subagent.NoModelConfiguredError, match="call_subagent_proposer"):
        subagent.call_subagent_proposer(system_prompt="S", user_prompt="U", timeout_sec=1)


def test_backoff_rejects_unknown_or_missing_keywords():
    backoff.script("a")
    with pytest.raises(TypeError):
        backoff.call_with_backoff(primary_model="m", system_prompt="S", user_prompt="U", timeout_sec=1)
    with pytest.raises(TypeError):
        _direct_call(temperature=0.2)
    with pytest.raises(TypeError):
        backoff.call_with_backoff("m", "S", "U", None, 1)
    assert backoff.calls == [] and backoff.pending() == 1


def test_reset_clears_queue_and_calls_in_place():
    calls = backoff.calls
    backoff.script("a", "b")
    _direct_call()
    backoff.reset()
    assert calls is backoff.calls and calls == [] and backoff.pending() == 0


def test_subagent_route_queue_is_separate_and_recorded():
    subagent.script("answer text", RuntimeError("429 Too Many Requests"))
    backoff.script("direct")
    assert subagent.call_subagent_proposer(system_prompt="S", user_prompt="U", timeout_sec=360) == "answer text"
    with pytest.raises(RuntimeError, match="429"):
        subagent.call_subagent_proposer(system_prompt="S", user_prompt="U", timeout_sec=360)
    assert subagent.calls[0] == {"system_prompt": "S", "user_prompt": "U", "timeout_sec": 360}
    assert backoff.calls == [] and backoff.pending() == 1


@pytest.mark.parametrize("model,expected", [
    ("subagent/opus", True),
    ("anthropic/claude-opus-4-6", False),
    ("openai/gpt-5", False),
    ("", False),
    (None, False),
])
def test_is_subagent_model(model, expected):
    assert subagent.is_subagent_model(model) is expected


def test_subagent_mode_switch():
    assert llm_routing.is_subagent_mode() is False
    assert llm_routing.set_subagent_mode(True) is False
    try:
        assert llm_routing.is_subagent_mode() is True
    finally:
        llm_routing.set_subagent_mode(False)


def test_observe_context_accumulates_tokens_and_defaults_to_none():
    assert observe._CURRENT_CONTEXT.get(None) is None
    assert observe._CURRENT_CONTEXT.get() is None
    with observe.run_context() as ctx:
        assert observe._CURRENT_CONTEXT.get(None) is ctx
        ctx.accumulate_tokens(10, 4)
        ctx.accumulate_tokens(1, 0)
    assert (ctx.prompt_tokens, ctx.completion_tokens) == (11, 4)
    assert observe._CURRENT_CONTEXT.get(None) is None


# ---------------------------------------------------------------- prompts


def test_load_prompt_serves_the_installed_store():
    assert prompts.load_prompt("proposer_system") == umbrast.get_prompt("proposer_system")


def test_load_prompt_missing_name_is_file_not_found():
    with pytest.raises(FileNotFoundError):
        prompts.load_prompt("no_such_prompt_anywhere")


def test_compose_system_prompt_returns_stored_prompt():
    text = prompt_composer.compose_system_prompt(gold_sv="module m; endmodule", sig={"gold_sv": "g.sv"},
                                                 synth_report=None, prior_attempts=None)
    assert text == umbrast.get_prompt("proposer_system")
    with pytest.raises(TypeError):
        prompt_composer.compose_system_prompt("module m; endmodule", {}, None, None)


def test_compose_system_prompt_raises_when_store_lacks_prompt(monkeypatch, tmp_path):
    monkeypatch.setattr(umbrast, "__file__", str(tmp_path / "_umbrast.so"))
    monkeypatch.setattr(umbrast, "_PROMPT_CACHE", {})
    with pytest.raises(FileNotFoundError):
        prompt_composer.compose_system_prompt(gold_sv="", sig={}, synth_report="x", prior_attempts=[])


# ---------------------------------------------------------------- comment stripping


@pytest.mark.parametrize("text,expected", [
    ("", ""),
    ("assign y = a; // trailing\n", "assign y = a;\n"),
    ("assign y = a;\t/* note */  \nwire b;", "assign y = a;\nwire b;"),
    ("a/*x*/b", "a b"),
    ("a /* one\n two\n three */ b;\nc;", "a\n\n b;\nc;"),
    ('$display("// not a comment /* either */"); // gone', '$display("// not a comment /* either */");'),
    ('s = "esc \\" // still string"; // gone', 's = "esc \\" // still string";'),
    ("// whole line\nx;", "\nx;"),
    ("/* // inside block */ y;", "  y;"),
    ("// /* inside line\nz;", "\nz;"),
    ("wire \\odd//name ; // c", "wire \\odd//name ;"),
    ("x; /* never closed\nmore\n", "x;\n\n"),
    ("a; // c\r\nb;\r\n", "a;\r\nb;\r\n"),
    ("a / b; c * d;", "a / b; c * d;"),
    ("(* keep *) reg r;", "(* keep *) reg r;"),
])
def test_strip_rtl_comments(text, expected):
    assert strip_rtl_comments(text) == expected


def test_strip_rtl_comments_keeps_line_count_and_parses(tmp_path):
    src = (
        "// header\n"
        "module m(input [3:0] a, /* in */ output [3:0] y);\n"
        "  /* multi\n"
        "     line */ assign y = a + 4'd1; // add\n"
        "endmodule // m\n"
    )
    out = strip_rtl_comments(src)
    assert out.count("\n") == src.count("\n")
    assert "//" not in out and "/*" not in out
    assert out.splitlines()[3] == " assign y = a + 4'd1;"
    path = tmp_path / "m.v"
    path.write_text(out)
    run = subprocess.run(["yosys", "-q", "-p", f"read_verilog {path}; hierarchy -top m"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr


def test_strip_rtl_comments_type_check():
    with pytest.raises(TypeError):
        strip_rtl_comments(None)


# ---------------------------------------------------------------- diff extraction

_DIFF = "--- a/gold.sv\n+++ b/gold.sv\n@@ -1,2 +1,2 @@\n module m;\n-wire a;\n+wire b;\n"


@pytest.mark.parametrize("answer,expected", [
    (None, None),
    ("", None),
    ("no diff here, just prose", None),
    ('```json\n{"proposals": []}\n```\n```diff\n' + _DIFF + "```\nDone.", _DIFF.rstrip("\n")),
    ("```patch\n" + _DIFF + "```", _DIFF.rstrip("\n")),
    ("Here is the change:\n" + _DIFF + "\nThat is all.", _DIFF.rstrip("\n")),
    ("Hunk only:\n@@ -2 +2 @@\n-wire a;\n+wire b;\n```", "@@ -2 +2 @@\n-wire a;\n+wire b;"),
    ("```diff\nnot really a diff\n```", None),
])
def test_extract_diff_from_response(answer, expected):
    assert extract_diff_from_response(answer) == expected


def test_extracted_diff_applies():
    answer = '```json\n{"proposals": [{"gate_sv": "DIFF_MODE"}]}\n```\n\n```diff\n' + _DIFF + "```\n"
    assert apply_diff("module m;\nwire a;\nendmodule", extract_diff_from_response(answer)) == \
        "module m;\nwire b;\nendmodule"


def test_diff_addendum_starts_apart_and_names_placeholder():
    text = diff_proposer.DIFF_MODE_SYSTEM_ADDENDUM
    assert text.startswith("\n\n")
    assert '"DIFF_MODE"' in text and "```diff" in text
    assert diff_proposer.DIFF_MODE_PLACEHOLDER == "DIFF_MODE"


# ---------------------------------------------------------------- strict diff application

GOLD = "\n".join(f"line {n}" for n in range(1, 13)) + "\n"


@pytest.mark.parametrize("diff,expected", [
    # one hunk replacing a line
    ("@@ -2,3 +2,3 @@\n line 2\n-line 3\n+LINE 3\n line 4\n",
     GOLD.replace("line 3\n", "LINE 3\n")),
    # two hunks, the second after a length change in the first
    ("--- a/x\n+++ b/x\n@@ -1,2 +1,3 @@\n line 1\n+new 1b\n line 2\n@@ -10,3 +11,2 @@\n line 10\n-line 11\n line 12\n",
     GOLD.replace("line 1\n", "line 1\nnew 1b\n", 1).replace("line 11\n", "")),
    # header numbers off by two: applied where the lines match
    ("@@ -7,2 +7,2 @@\n line 5\n-line 6\n+six\n", GOLD.replace("line 6\n", "six\n")),
    # both hunks off by two lines
    ("@@ -4,2 +4,2 @@\n line 2\n-line 3\n+three\n@@ -10,2 +10,2 @@\n-line 8\n+eight\n line 9\n",
     GOLD.replace("line 3\n", "three\n").replace("line 8\n", "eight\n")),
    # pure insertion at the top and removal of everything at the end
    ("@@ -0,0 +1 @@\n+top\n", "top\n" + GOLD),
    ("@@ -11,2 +10,0 @@\n-line 11\n-line 12\n", GOLD.replace("line 11\nline 12\n", "")),
    # blank lines after a complete hunk are not part of it
    ("@@ -1 +1 @@\n-line 1\n+one\n \n\n", GOLD.replace("line 1\n", "one\n", 1)),
    # an empty line in a hunk is a blank context line
    ("@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n", None),
])
def test_apply_diff_cases(diff, expected):
    if expected is None:
        assert apply_diff("a\n\nb\n", diff) == "a\n\nc\n"
    else:
        assert apply_diff(GOLD, diff) == expected


@pytest.mark.parametrize("diff,message", [
    ("@@ -2,3 +2,3 @@\n line 2\n-line 99\n+x\n line 4\n", "line 3 does not match"),
    ("@@ -2,3 +2,3 @@\n line 2\n-line 3\n+x\n line 44\n", "line 4 does not match"),
    ("@@ -2,2 +2,2 @@\n line 2 \n-line 3\n+x\n", "does not match"),   # trailing blank counts
    ("@@ -2,3 +2,3 @@\n line 2\n-line 3\n+x\n", "ends early"),
    ("@@ -2,1 +2,1 @@\n-line 2\n+x\n+y\n", "more lines than its header"),
    ("@@ -2,1 +2,1 @@\n-line 2\n+x\nstray prose\n", "not part of a hunk"),
    ("@@ -2,1 +2,1 @@\n-line 2\n+x\n?weird\n", "not part of a hunk"),
    ("just words\n", "not part of a hunk"),
    ("--- a/x\n+++ b/x\n", "no hunk"),
    ("@@ -3,1 +3,1 @@\n-line 3\n+x\n@@ -3,1 +3,1 @@\n-line 3\n+y\n", "overlaps"),
    ("@@ -5,1 +5,1 @@\n-line 5\n+x\n@@ -2,1 +2,1 @@\n-line 2\n+y\n", "overlaps"),
    ("@@ -40,0 +41 @@\n+tail\n", "out of range"),
    ("@@ -12 +12 @@\n-line 12\n\\ No newline at end of file\n+x\n", "ends with a line feed"),
    ("@@ -1,2 +1,2 @@\n-line 1\n+x\n\\ No newline at end of file\n line 2\n", "not the last"),
    ("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-line 1\n+x\n--- a/y\n+++ b/y\n@@ -1 +1 @@\n-q\n+r\n", "more than one file"),
])
def test_apply_diff_refuses(diff, message):
    with pytest.raises(DiffApplyError, match=message):
        apply_diff(GOLD, diff)


def test_apply_diff_ambiguous_offset_raises():
    text = "x\nend\ny\nz\nend\n"
    # Stated at line 3 ("y"); "end" sits one line before and two after: nearest wins.
    assert apply_diff(text, "@@ -3 +3 @@\n-end\n+END\n") == "x\nEND\ny\nz\nend\n"
    # Stated at line 3 of "a end b end": equally near on both sides.
    with pytest.raises(DiffApplyError, match="equally well"):
        apply_diff("a\nend\nb\nend\n", "@@ -3 +3 @@\n-end\n+END\n")


def test_mismatch_is_a_value_error_with_a_type_name():
    # The proposer reports the exception's type name in its halt reason.
    with pytest.raises(ValueError) as info:
        apply_diff("a\n", "@@ -1 +1 @@\n-b\n+c\n")
    assert type(info.value).__name__ == "DiffApplyError"


@pytest.mark.parametrize("original,diff,expected", [
    # text without a final line feed, diff written as if it had one: the state is kept
    ("a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\nc"),
    # markers on both sides
    ("a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n", "a\nc"),
    # the diff adds the final line feed
    ("a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+c\n", "a\nc\n"),
    # the diff removes the final line feed
    ("a\nb\n", "@@ -2 +2 @@\n-b\n+c\n\\ No newline at end of file\n", "a\nc"),
    # context line without a final line feed
    ("a\nb", "@@ -1,2 +1,3 @@\n a\n+x\n b\n\\ No newline at end of file\n", "a\nx\nb"),
    # empty text and deleting everything
    ("", "@@ -0,0 +1,2 @@\n+p\n+q\n", "p\nq\n"),
    ("a\n", "@@ -1 +0,0 @@\n-a\n", ""),
])
def test_apply_diff_final_line_feed(original, diff, expected):
    assert apply_diff(original, diff) == expected


def test_apply_diff_result_parses_with_yosys(tmp_path):
    gold = ("module add1(input [3:0] a, output [3:0] y);\n"
            "  wire [3:0] t;\n"
            "  assign t = a + 4'd1;\n"
            "  assign y = t;\n"
            "endmodule")
    diff = extract_diff_from_response(
        "```diff\n--- a/gold.sv\n+++ b/gold.sv\n@@ -2,4 +2,2 @@\n"
        "-  wire [3:0] t;\n-  assign t = a + 4'd1;\n-  assign y = t;\n+  assign y = a + 4'd1;\n endmodule\n```"
    )
    patched = apply_diff(gold, diff)
    assert patched == "module add1(input [3:0] a, output [3:0] y);\n  assign y = a + 4'd1;\nendmodule"
    path = tmp_path / "gate.v"
    path.write_text(patched)
    run = subprocess.run(["yosys", "-q", "-p", f"read_verilog {path}; hierarchy -top add1"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("args", [(None, "@@ -1 +1 @@\n-a\n+b\n"), ("a\n", None)])
def test_apply_diff_type_checks(args):
    with pytest.raises(TypeError):
        apply_diff(*args)
