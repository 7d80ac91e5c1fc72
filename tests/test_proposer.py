"""The proposer's records, halt rules, answer parser, prompts and data-path helpers."""

import dataclasses
import os
import json
import pathlib
import pickle

import pytest

import tarnis.sec.closed_loop._proposer as P
from tarnis.sec.closed_loop._proposer import ProposalRunResult, TransformationClass, TransformationProposal

FIX = pathlib.Path(__file__).parent / "fixtures" / "proposer"
UMBRAST_PROMPT = pathlib.Path(__file__).parent.parent / "src" / "umbrast" / "prompts" / "proposer_system.txt"


def proposal(delta=-5.0, gate="module m; endmodule", **kw):
    return TransformationProposal(TransformationClass.STRUCTURAL, gate, "why", delta, "m", **kw)


# ---- records ----------------------------------------------------------------------------

def test_transformation_class_is_text():
    assert [c.value for c in TransformationClass] == ["parameterization", "structural", "impl_swap"]
    assert TransformationClass.IMPL_SWAP == "impl_swap" and isinstance(TransformationClass.STRUCTURAL, str)
    assert TransformationClass("structural") is TransformationClass.STRUCTURAL
    assert json.dumps({"c": TransformationClass.PARAMETERIZATION}) == '{"c": "parameterization"}'
    assert TransformationClass.__module__ == "tarnis.sec.closed_loop._proposer"


def test_proposal_record_is_frozen_value():
    a = proposal()
    b = TransformationProposal(transformation_class="structural", gate_sv="module m; endmodule", rationale="why",
                               claimed_area_delta_pct=-5.0, target_module="m")
    assert a == b and hash(a) == hash(b)
    assert a.proof_invariants == ()
    assert [f.name for f in dataclasses.fields(a)] == [
        "transformation_class", "gate_sv", "rationale", "claimed_area_delta_pct", "target_module", "proof_invariants"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.gate_sv = "x"
    assert pickle.loads(pickle.dumps(a)) == a
    with pytest.raises(TypeError):
        TransformationProposal(TransformationClass.STRUCTURAL, "g", "r", -1.0)


def test_run_result_defaults_are_not_shared_and_best_keeps_order():
    r1, r2 = ProposalRunResult("m"), ProposalRunResult("m")
    assert (r1.proposals, r1.halt_reason, r1.halt_reason_class, r1.raw_llm_text, r1.stage_timings) == ([], "", "", "", {})
    assert r1.proposals is not r2.proposals and r1.stage_timings is not r2.stage_timings
    assert r1.best() is None
    a, b = proposal(-1.0), proposal(-30.0)
    assert ProposalRunResult("m", [a, b]).best() is a
    with pytest.raises(dataclasses.FrozenInstanceError):
        r1.halt_reason = "ok"
    assert pickle.loads(pickle.dumps(ProposalRunResult("m", [a], "ok"))) == ProposalRunResult("m", [a], "ok")


@pytest.mark.parametrize("cls,expected", [("auth", True), ("", False), ("timeout", False), ("AUTH", False)])
def test_is_auth_error_is_an_exact_property(cls, expected):
    assert ProposalRunResult("m", halt_reason_class=cls).is_auth_error is expected


def test_sv_parse_result_and_constants():
    assert P._SvParseResult(True) == P._SvParseResult(valid=True, diagnostic="")
    assert P._AUTH_KEYWORDS == ("authenticationerror", "401", "403", "invalid_api_key", "invalid api key")
    assert P._log.name == "tarnis.proposer"
    # The embedded system prompt and the prompt store's file are one text.
    assert P._PROPOSER_SYSTEM_PROMPT == UMBRAST_PROMPT.read_text(encoding="utf-8")
    assert P._PROPOSER_SYSTEM_PROMPT.endswith("escalates\n  to human review.\n")
    assert "use \\n line breaks" in P._PROPOSER_SYSTEM_PROMPT


def test_proposer_tool_schema():
    tool = P._PROPOSER_TOOL
    assert list(tool) == ["type", "function"] and tool["type"] == "function"
    fn = tool["function"]
    assert fn["name"] == "submit_proposals"
    assert fn["description"] == "Submit area-optimization proposals for the target RTL block."
    params = fn["parameters"]
    assert params["required"] == ["proposals"]
    items = params["properties"]["proposals"]["items"]
    assert list(items) == ["type", "properties", "required"]
    assert list(items["properties"]) == ["transformation_class", "gate_sv", "rationale", "transformation_description",
                                         "claimed_area_delta_pct", "target_module", "proof_invariants"]
    assert items["required"] == list(items["properties"])[:6]
    assert items["properties"]["transformation_class"] == {
        "type": "string", "enum": ["parameterization", "structural", "impl_swap"]}
    assert items["properties"]["proof_invariants"] == {"type": "array", "items": {"type": "string"}}


# ---- halt rules -------------------------------------------------------------------------

@pytest.mark.parametrize("text,cls", [
    ("", ""), ("ok", ""),
    ("HTTP 401 Unauthorized", "auth"), ("openai.AuthenticationError: bad", "auth"), ("Invalid API Key given", "auth"),
    ("request TIMED OUT", "timeout"), ("ReadTimeoutError", "timeout"),
    ("status 429", "rate_limit"), ("rate-limit hit", "rate_limit"),
    ("401 and timed out", "auth"), ("timeout after 429", "timeout"),
    ("took 14012 ms", "auth"),  # plain substring test, by design
    ("connection reset by peer", ""),
])
def test_builtin_halt_rule(text, cls):
    assert P._classify_halt_reason_builtin(text) == cls
    assert P._classify_halt_reason(text) == cls


def test_classifier_is_the_builtin_without_native_module():
    assert P._classify_halt_reason is P._classify_halt_reason_builtin
    with pytest.raises(TypeError, match="error_str"):
        P._classify_halt_reason_builtin(None)


@pytest.mark.parametrize("model,default,expected", [
    ("azure/o1-preview", 120, 360), ("openai/o3", 600, 600), ("azure/gpt-5", 360, 360),
    ("anthropic/claude-opus-4-6", 120, 120), ("Azure/o1", 120, 120), ("openai/o1", 100.7, 360), ("x", 99.9, 99),
])
def test_reasoning_model_timeout(model, default, expected):
    assert P._reasoning_model_timeout(model, default) == expected


def test_reasoning_model_timeout_types():
    with pytest.raises(TypeError, match="default"):
        P._reasoning_model_timeout("x", "120")
    with pytest.raises(TypeError, match="model"):
        P._reasoning_model_timeout(None, 1)


# ---- answer parser ----------------------------------------------------------------------

GATE = "module fifo_gate(input a, output y);\n  assign y = a;\nendmodule"


def entry(**kw):
    base = {"transformation_class": "structural", "gate_sv": GATE, "rationale": "shares logic",
            "claimed_area_delta_pct": -5.0, "target_module": "fifo"}
    base.update(kw)
    return {k: v for k, v in base.items() if v is not ...}


def parse(obj_or_text, target="fifo"):
    text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text)
    return P._parse_proposer_response(text, target)


def fenced(obj, lang="json"):
    return f"Here you go:\n```{lang}\n{json.dumps(obj)}\n```\nthanks"


NO_JSON = "parse_failure: no fenced JSON block and no bare JSON object found"
NO_LIST = "parse_failure: no proposals list (tried proposals/changes/optimizations keys)"


@pytest.mark.parametrize("text", [fenced({"proposals": [entry()]}), fenced({"proposals": [entry()]}, lang=""),
                                  "prose " + json.dumps({"proposals": [entry()]}) + " more prose",
                                  json.dumps([entry()]), json.dumps(entry()), json.dumps({"changes": [entry()]}),
                                  json.dumps({"proposals": [], "optimizations": [entry()]}),
                                  json.dumps({"proposals": [], "code": GATE, "rationale": "r"})])
def test_parser_accepts_every_shape(text):
    props, halt = P._parse_proposer_response(text, "fifo")
    assert halt == "ok" and len(props) == 1 and props[0].gate_sv == GATE


@pytest.mark.parametrize("text,halt_start", [
    ("```json\n{not json}\n```\n" + json.dumps({"proposals": [entry()]}), "parse_failure: JSON decode "),
    ("```json\n   \n```", "parse_failure: JSON decode "),
    (json.dumps({"proposals": [entry()]}) + " and " + json.dumps({"x": 1}), "parse_failure: JSON decode Extra data"),
    ("no braces here", NO_JSON), ("} backwards {", NO_JSON),
    ("[]", NO_JSON),
    (json.dumps({"proposals": {"a": entry()}}), NO_LIST),
    (json.dumps({"proposals": [], "x": []}), NO_LIST),
])
def test_parser_shape_failures(text, halt_start):
    props, halt = P._parse_proposer_response(text, "fifo")
    assert props == [] and halt.startswith(halt_start)
    if halt_start in (NO_JSON, NO_LIST):
        assert halt == halt_start


@pytest.mark.parametrize("word", ["NaN", "Infinity", "-Infinity"])
def test_non_json_number_words_are_decode_errors_at_their_place(word):
    # The same word inside a string before it is text and does not move the reported place.
    text = ('{"proposals": [{"gate_sv": "module m; endmodule", "rationale": "NaN \\" -Infinity Infinity", '
            '"claimed_area_delta_pct": ' + word + '}]}')
    at = text.index(": " + word) + 2
    assert parse(text) == ([], f"parse_failure: JSON decode {word} is not a JSON value: line 1 column {at + 1} "
                               f"(char {at})")


def test_top_level_empty_list_fails_as_no_list():
    assert parse("```json\n[]\n```") == ([], NO_LIST)


def test_one_bad_entry_discards_the_whole_answer():
    props, halt = parse({"proposals": [entry(), 7, entry()]})
    assert (props, halt) == ([], "parse_failure: proposal 1 not an object")


GATE_FAIL = "missing/empty gate_sv (tried gate_sv/code/optimized_code/sv)"
RAT_FAIL = "missing/empty rationale (tried rationale/description/reason/detail)"


@pytest.mark.parametrize("kw,halt", [
    (dict(gate_sv=["module x;", "endmodule"], code=GATE), "parse_failure: proposal 0 " + GATE_FAIL),
    (dict(gate_sv=" \n\t "), "parse_failure: proposal 0 " + GATE_FAIL),
    (dict(gate_sv=...), "parse_failure: proposal 0 " + GATE_FAIL),
    (dict(rationale=...), "parse_failure: proposal 0 " + RAT_FAIL),
    (dict(rationale=5), "parse_failure: proposal 0 " + RAT_FAIL),
    (dict(target_module="fifo_v2"), "parse_failure: proposal 0 target_module 'fifo_v2' != asked 'fifo'"),
    (dict(target_module="FIFO"), "parse_failure: proposal 0 target_module 'FIFO' != asked 'fifo'"),
    (dict(target_module=""), "parse_failure: proposal 0 target_module '' != asked 'fifo'"),
    (dict(target_module=None), "parse_failure: proposal 0 target_module None != asked 'fifo'"),
    (dict(target_module=["fifo"]), "parse_failure: proposal 0 target_module ['fifo'] != asked 'fifo'"),
    # A lone surrogate (from a JSON "\\ud800" escape) is no text a file or yosys could take.
    (dict(gate_sv=GATE + "\ud800"), "parse_failure: proposal 0 " + GATE_FAIL),
    (dict(rationale="why\udfff"), "parse_failure: proposal 0 " + RAT_FAIL),
])
def test_entry_failures(kw, halt):
    assert parse({"proposals": [entry(**kw)]}) == ([], halt)


def test_undecodable_class_and_description_do_not_crash():
    props, halt = parse({"proposals": [entry(transformation_class="impl_swap\ud800",
                                             transformation_description="d\ud800")]})
    assert halt == "ok"
    assert props[0].transformation_class == "structural"
    assert props[0].rationale.startswith("d\ud800\n\n")


def test_mismatch_text_names_the_index():
    props, halt = parse({"proposals": [entry(), entry(target_module="fifo_v2")]})
    assert halt == "parse_failure: proposal 1 target_module 'fifo_v2' != asked 'fifo'"


@pytest.mark.parametrize("kw,cls", [
    (dict(transformation_class="Structural"), "structural"), (dict(transformation_class="impl-swap"), "structural"),
    (dict(transformation_class=3), "structural"), (dict(transformation_class=...), "structural"),
    (dict(transformation_class="", type="impl_swap"), "impl_swap"),
    (dict(transformation_class=..., **{"class": "parameterization"}), "parameterization"),
    (dict(transformation_class=["impl_swap"]), "structural"),
])
def test_class_reading(kw, cls):
    props, halt = parse({"proposals": [entry(**kw)]})
    assert halt == "ok" and props[0].transformation_class is TransformationClass(cls)


@pytest.mark.parametrize("kw,delta", [
    (dict(claimed_area_delta_pct=None, area_delta_pct=-4), -4.0),
    (dict(claimed_area_delta_pct=0, area_delta_pct=-4), 0.0),
    (dict(claimed_area_delta_pct=" -8.5 "), -8.5),
    (dict(claimed_area_delta_pct="-5%", area_delta_pct=-9), -1.0),
    (dict(claimed_area_delta_pct=...), -1.0),
    (dict(claimed_area_delta_pct=True), 1.0),
    (dict(claimed_area_delta_pct=[1]), -1.0),
    (dict(claimed_area_delta_pct=..., estimated_reduction="12"), 12.0),
    (dict(claimed_area_delta_pct=10 ** 400), -1.0),
    (dict(claimed_area_delta_pct="nan"), -1.0),
    # An infinite claim would rank ahead of (or behind) every finite one.
    (dict(claimed_area_delta_pct="-inf"), -1.0),
    (dict(claimed_area_delta_pct=" Infinity "), -1.0),
    (dict(claimed_area_delta_pct="-1e999"), -1.0),
])
def test_claim_reading(kw, delta):
    text = json.dumps({"proposals": [entry(**kw)]}) if kw.get("claimed_area_delta_pct") != 10 ** 400 else (
        '{"proposals": [{"gate_sv": "module m; endmodule", "rationale": "r", "claimed_area_delta_pct": 1'
        + "0" * 400 + "}]}")
    props, halt = P._parse_proposer_response(text, "fifo")
    assert halt == "ok" and props[0].claimed_area_delta_pct == delta
    assert type(props[0].claimed_area_delta_pct) is float


def test_a_claim_number_too_large_for_a_float_is_unreadable():
    text = json.dumps({"proposals": [entry(gate_sv="A", claimed_area_delta_pct=-3), entry(gate_sv="B")]})
    props, halt = parse(text.replace('"claimed_area_delta_pct": -5.0', '"claimed_area_delta_pct": -1e999'))
    assert halt == "ok" and [(p.gate_sv, p.claimed_area_delta_pct) for p in props] == [("A", -3.0), ("B", -1.0)]


def test_fields_target_rationale_and_invariants():
    e = entry(target_module="fifo_gate", gate_sv="  " + GATE + "\n\n",
              proof_invariants=["", "   ", 3, "count <= 4", " wr != rd "])
    props, halt = parse({"proposals": [e]})
    p = props[0]
    assert halt == "ok" and p.target_module == "fifo"
    assert p.gate_sv == "  " + GATE + "\n\n"
    assert p.rationale == "shares logic\n\nshares logic"
    assert p.proof_invariants == ("count <= 4", " wr != rd ")
    assert parse({"proposals": [entry(proof_invariants="x > 0")]})[0][0].proof_invariants == ()
    p = parse({"proposals": [entry(transformation_description=42)]})[0][0]
    assert p.rationale == "42\n\nshares logic"
    p = parse({"proposals": [entry(rationale=..., description="only desc")]})[0][0]
    assert p.rationale == "only desc\n\nonly desc"
    assert parse({"proposals": [entry(target_module=...)]})[1] == "ok"


def test_claims_sort_stably_most_negative_first():
    es = [entry(claimed_area_delta_pct=-3, rationale="a"), entry(claimed_area_delta_pct=-10, rationale="b"),
          entry(claimed_area_delta_pct=..., rationale="c"), entry(claimed_area_delta_pct=-5, rationale="d"),
          entry(claimed_area_delta_pct=-5, rationale="e"), entry(claimed_area_delta_pct=-0.5, rationale="f")]
    props, halt = parse({"proposals": es})
    assert [p.claimed_area_delta_pct for p in props] == [-10.0, -5.0, -5.0, -3.0, -1.0, -0.5]
    assert [p.rationale[-1] for p in props] == ["b", "d", "e", "a", "c", "f"]


def test_parser_types():
    with pytest.raises(TypeError, match="target_module"):
        P._parse_proposer_response("{}", None)
    with pytest.raises(TypeError, match="text"):
        P._parse_proposer_response(b"{}", "m")


# ---- prompts ----------------------------------------------------------------------------

@pytest.mark.parametrize("text,expected", [
    ("", ""), ("a\n", "a"), ("a\r\nb\rc", "a\nb\nc"), ("a\n\nb", "a\n\nb"),
    ("x: assert property (a);\ny", "x: assert property (a);\ny"),
    ("assert (a);", "assert (a);"), ("ASSERT property (a);", "ASSERT property (a);"),
    ("assertproperty (a);", "assertproperty (a);"), ("wire w; assert property (a);", "wire w; assert property (a);"),
    ("a\n  assert property (x &&\n    y\n  );\nb", "a\nb"),
    ("assume property (a);\nkeep", "keep"),
    ("cover property (a) // no semicolon\n x;\nkeep", "keep"),
    ("restrict property (a)\nrest of file", ""),
])
def test_strip_sva(text, expected):
    assert P._strip_sva_assertions(text) == expected


def test_sequential_addendum_needs_a_clock():
    base = "SYS"
    for sig in ({}, {"clock_port": None}, {"clock_port": ""}):
        assert P._append_sequential_prompt_constraints(base, sig, True) == base
    strict = P._append_sequential_prompt_constraints(base, {"clock_port": "clk"})
    relaxed = P._append_sequential_prompt_constraints(base, {"clock_port": "clk"}, allow_register_restructuring=1)
    assert strict.startswith("SYS\n\nSEQUENTIAL DESIGN CONSTRAINTS (this block has a clock):\n")
    assert strict.endswith("keep the register structure identical between gold and gate.\n")
    assert relaxed.startswith("SYS\n\nSEQUENTIAL DESIGN (this block has a clock):\nRegister restructuring is ALLOWED")


def test_lock_block_frames_the_lines():
    block = P._build_datapath_lock_block(["  assign a = b;", "x"])
    assert block.startswith("\n\n## CRITICAL — DATA-PATH PRESERVATION + ENCODING LOCK\n")
    assert "rewrite these lines:\n\n```\n  assign a = b;\nx\n```\n\n2. ENCODING LOCK:" in block
    assert block.endswith("WITHOUT changing the pointer/memory architecture.\n")


def test_user_prompt_minimal_matches_fixture():
    sig = {"top_module": "fifo", "note": "ü"}
    prompt = P._build_proposer_user_prompt("module other(input a);\nendmodule", sig, "fifo", 3)
    assert prompt == (FIX / "user_prompt_minimal.txt").read_text(encoding="utf-8")


def test_user_prompt_full_matches_fixture():
    sig = {"gate_module": "fifo_opt", "clock_port": "clk"}
    gold = "module fifo_ctrl(input x);\nendmodule\nmodule   fifo #(parameter W = 8) (\n  input clk,\n  output y\n);\nendmodule"
    failures = [{"prior_outcome": "failed", "outcome_reason": f"r{i}", "analyst_explanation": "why" if i % 2 else ""}
                for i in range(7)]
    failures[3] = {"outcome_reason": "no outcome key"}
    failures[4] = {"prior_outcome": "Success", "outcome_reason": "case differs"}
    successes = [{"prior_outcome": "success", "outcome_reason": f"s{i}"} for i in range(3)] + [{"prior_outcome": "success"}]
    toggles = [{"signal": f"s{i}", "width": i, "toggles_per_cycle": 1 / (i + 1), "cycles": 5000} for i in range(25)]
    prompt = P._build_proposer_user_prompt(gold, sig, "fifo", 2, synth_report="Number of cells: 10",
                                           prior_optimized_gate="module fifo_gate; endmodule",
                                           prior_measured_delta_pct=-12.34, toggle_activity=toggles,
                                           prior_failures=successes[:1] + failures + successes[1:])
    assert prompt == (FIX / "user_prompt_full.txt").read_text(encoding="utf-8")


def test_user_prompt_header_is_the_whole_identifier():
    # fifo_ctrl comes first and starts with the target name: its header must not be taken.
    gold = "module fifo_ctrl(input x);\nendmodule\nmodule fifo(input a,\n output y);\nendmodule"
    prompt = P._build_proposer_user_prompt(gold, {}, "fifo", 1)
    assert "```verilog\nmodule fifo_gate(input a,\n output y);\n```" in prompt
    assert "module fifo_gate_ctrl" not in prompt
    only_prefix = P._build_proposer_user_prompt("module fifo_ctrl(input x);\nendmodule", {}, "fifo", 1)
    assert "MANDATORY" not in only_prefix


def test_user_prompt_small_sections():
    p = P._build_proposer_user_prompt("g", {}, "m", 1, prior_optimized_gate="gate", prior_measured_delta_pct=5)
    assert "already achieved +5.0% area reduction" in p
    p = P._build_proposer_user_prompt("g", {}, "m", 1, prior_optimized_gate="gate")
    assert "already achieved unknown area reduction" in p
    p = P._build_proposer_user_prompt("g", {}, "m", 1, prior_optimized_gate="", prior_measured_delta_pct=1.0)
    assert "Prior optimization" not in p
    p = P._build_proposer_user_prompt("g", {}, "m", 1, prior_failures=[{"prior_outcome": "success", "outcome_reason": "x"}])
    assert "## Prior SUCCESSES" in p and "AVOID" not in p
    p = P._build_proposer_user_prompt("g", {}, "m", 1, toggle_activity=[{"signal": "a", "width": 1, "toggles_per_cycle": 2}])
    assert "(verilator, 1000 cycles)" in p and "| a | 1 | 2.00 |" in p


@pytest.mark.parametrize("kwargs,exc", [
    (dict(toggle_activity=[{"signal": "a", "width": 1}]), KeyError),
    (dict(toggle_activity=[{"signal": "a", "width": 1, "toggles_per_cycle": "x"}]), ValueError),
    (dict(prior_failures=["not a map"]), AttributeError),
    (dict(prior_measured_delta_pct="1.0", prior_optimized_gate="g"), TypeError),
    (dict(toggle_activity=({"signal": "a"},)), TypeError),
])
def test_user_prompt_errors_reach_the_caller(kwargs, exc):
    with pytest.raises(exc):
        P._build_proposer_user_prompt("g", {}, "m", 1, **kwargs)


# ---- data path --------------------------------------------------------------------------

def fifo_sig():
    return json.loads((FIX / "fifo" / "signature.json").read_text())


def fifo_gold():
    return (FIX / "fifo" / "fifo.sv").read_text()


def test_extract_fifo_datapath():
    lines = P._extract_datapath_lines(fifo_gold(), fifo_sig())
    assert lines == [
        "    assign fifo_dout_y = fifo_dout;",
        "    always @(*) begin",
        "        fifo_dout = {DATA_WIDTH{1'b0}};",
        "        for (i = 0; i < 4; i = i + 1)",
        "            if (rd_oh[i]) fifo_dout = fifo_data[i];",
        "    end",
    ]


def ports(*spec):
    return {"ports": [{"name": n, "direction": d} for n, d in spec]}


@pytest.mark.parametrize("gold,sig,expected", [
    # no data-named outputs: every output is a data port for extraction
    ("assign q = r;\nassign ready = 1;\nassign x = q;", ports(("q", "output"), ("ready", "Output")),
     ["assign q = r;", "assign ready = 1;", "assign x = q;"]),
    ("assign FIFO_DOUT = a ? 8'hFF : b;  ", ports(("FIFO_DOUT", "OUTPUT")), ["assign FIFO_DOUT = a ? 8'hFF : b;"]),
    ("assign dout_a = 0; assign dout_b = 1;", ports(("dout_a", "output"), ("dout_b", "output")),
     ["assign dout_a = 0; assign dout_b = 1;"]),
    ("assign y = DATA_WIDTH;\nalways @(*) begin\n  z = 1;\nend", ports(("data_y", "output"), ("y", "output")), []),
    ("", {}, []),
    ("assign d = m;\nalways @(*) begin\n  m = 1;\n", ports(("d", "output")), ["assign d = m;"]),
])
def test_extract_cases(gold, sig, expected):
    assert P._extract_datapath_lines(gold, sig) == expected


def test_extract_block_rules():
    gold = "\n".join([
        "assign dout = m;",
        "always_ff @(posedge clk) m = 1;",     # not a block opener
        "always@(*) m = 2;",                     # not a block opener
        "always @(*)",                           # opener without begin
        "begin",
        "  if (s) begin",
        "    m = a;",
        "  end else begin",
        "    m = b;",
        "  end",
        "end",
        "always @(posedge clk) begin",           # only header/closing touch m: not taken
        "  q <= 1;",
        "end",
        "always_comb m2 = 1;",
        "  x = m;",
        "end;",
    ])
    lines = P._extract_datapath_lines(gold, ports(("dout", "output")))
    assert lines == ["assign dout = m;", "always @(*)", "begin", "  if (s) begin", "    m = a;", "  end else begin",
                     "    m = b;", "  end", "end", "always_comb m2 = 1;", "  x = m;", "end;"]


def test_extract_keeps_repeated_lines_inside_a_block():
    gold = "assign dout = m;\nalways @(*) begin\n  if (a) begin\n    m = 1;\n  end\n  if (b) begin\n    m = 2;\n  end\nend\n"
    lines = P._extract_datapath_lines(gold, ports(("dout", "output")))
    assert lines.count("  end") == 2 and lines[-1] == "end"


def test_datapath_errors():
    with pytest.raises(KeyError):
        P._extract_datapath_lines("x", {"ports": [{"direction": "output"}]})
    with pytest.raises(TypeError):
        P._extract_datapath_lines("x", {"ports": [{"name": "a", "direction": 1}]})
    with pytest.raises(TypeError):
        P._extract_datapath_lines("x", {"ports": 5})
    with pytest.raises(TypeError, match="preserve_lines"):
        P._validate_datapath_preserved("x", ["a", 1])


BLOCK = "    assign fifo_dout_y = GOLD;"


@pytest.mark.parametrize("gate,expected", [
    ("module g;\nalways @(*) begin\n  t = 1;\nend\nassign fifo_dout_y = t;\nassign e = 1;\nendmodule\n",
     "module g;\n" + BLOCK + "\nassign e = 1;\nendmodule\n"),
    ("module g;\nalways @(posedge clk) q <= d;\nwire w;\n  assign fifo_dout_y = t;\nendmodule",
     "module g;\n" + BLOCK + "\nendmodule"),
    ("module g;\nassign fifo_dout_y = t;\nendmodule\n",
     "module g;\nassign fifo_dout_y = t;\n\n" + BLOCK + "\nendmodule\n"),
    ("module g;\nassign fifo_dout_y = t;\n", "module g;\nassign fifo_dout_y = t;\n"),
])
def test_inject(gate, expected):
    assert P._inject_gold_datapath(gate, BLOCK, fifo_sig()) == expected


def test_inject_without_data_ports_is_identity():
    gate = "module g;\nassign q = 1;\nendmodule\n"
    assert P._inject_gold_datapath(gate, "X", ports(("q", "output"), ("ready", "output"))) == gate


def test_inject_fifo_then_preserved():
    gold_lines = P._extract_datapath_lines(fifo_gold(), fifo_sig())
    gate = ("module fifo(input clk, output [7:0] fifo_dout_y);\nreg [7:0] mem [0:3];\nreg [1:0] rp;\n"
            "always @(*) begin\n  t = mem[rp];\nend\nassign fifo_dout_y = t;\nendmodule\n")
    out = P._inject_gold_datapath(gate, "\n".join(gold_lines), fifo_sig())
    assert P._validate_datapath_preserved(out, gold_lines) == []
    assert out.startswith("module fifo(input clk, output [7:0] fifo_dout_y);\nreg [7:0] mem [0:3];\nreg [1:0] rp;\n")
    # The gate's own "always @(*) begin" and "end" lines count as present; the rest is missing.
    assert P._validate_datapath_preserved(gate, gold_lines) == [gold_lines[0]] + gold_lines[2:5]


def test_validate_preserved_normalizes_whitespace():
    gate = "module g;\n   assign  a = b;\nalways @(*) x = 1;\nendmodule"
    assert P._validate_datapath_preserved(gate, []) == []
    assert P._validate_datapath_preserved(gate, ["   ", "assign a  =  b;   "]) == []
    assert P._validate_datapath_preserved(gate, ["  always_comb x = 1;   "]) == ["  always_comb x = 1;"]


# ---- module load ------------------------------------------------------------------------

def load_in_child(tmp_path, files, code="import tarnis.sec.closed_loop._proposer as P\n"):
    """Import the module in a fresh interpreter with extra host modules in front of the path."""
    import subprocess
    import sys
    extra = tmp_path / "extra"
    for name, text in files.items():
        (extra / name).parent.mkdir(parents=True, exist_ok=True)
        (extra / name).write_text(text)
    host = pathlib.Path(__file__).parent.parent / "host"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(extra), str(host)]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)


def test_native_classifier_is_used_when_present(tmp_path):
    native = "def classify_halt_reason(s):\n    return 'auth' if s == 'x' else (None if s == 'n' else 7)\n"
    r = load_in_child(tmp_path, {"tarnis_halt_reason.py": native},
                      "import tarnis.sec.closed_loop._proposer as P\n"
                      "assert P._classify_halt_reason is not P._classify_halt_reason_builtin\n"
                      "assert P._classify_halt_reason('x') == 'auth' and P._classify_halt_reason('n') is None\n"
                      "try:\n    P._classify_halt_reason('other')\nexcept TypeError:\n    print('typeerror')\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "typeerror"
    r = load_in_child(tmp_path, {"tarnis_halt_reason.py": "OTHER = 1\n"},
                      "import tarnis.sec.closed_loop._proposer as P\n"
                      "assert P._classify_halt_reason is P._classify_halt_reason_builtin\n")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("files,error", [
    ({"tarnis_halt_reason.py": "raise RuntimeError('broken native classifier')\n"}, "broken native classifier"),
    ({"tarnis/model_presets.py": "DEFAULT_SEC_PROPOSER_MODEL = 5\n"}, "TypeError: DEFAULT_SEC_PROPOSER_MODEL must be str"),
    ({"tarnis/model_presets.py": "OTHER = 1\n"}, "DEFAULT_SEC_PROPOSER_MODEL"),
])
def test_module_load_failures(tmp_path, files, error):
    r = load_in_child(tmp_path, files)
    assert r.returncode != 0 and error in r.stderr
