"""Ordinary Verilog the gate rules admit because yosys and Icarus read it alike: each form is
admitted by check_text, and its text, simulated in Icarus, agrees with yosys's netlist of it
(read_verilog -sv; hierarchy; proc; opt; write_verilog) on every input vector, each input bit
changing alone (so a stale read shows), or on random sequences from reset. Forms that read apart
stay refused, with the difference shown the same way."""

import random
import shutil
import subprocess
import time

import pytest

from tarnis.sec.closed_loop import _gate_policy as gp

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")

NOT_ALLOWED = " is not allowed in a proposed gate: "


def differences(folder, text, inputs, outputs, clock=None, reset=None, cycles=300, seed=1):
    """Where Icarus's reading of `text` (top `m`) and yosys's netlist of it differ: lines
    "step: output source netlist", any difference counted (x against 0/1 too). Combinational
    texts get every input vector in Gray-code order; clocked ones random inputs from reset."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "gate.v").write_text(text)
    script = ("read_verilog -sv gate.v; hierarchy -check -top m; proc; flatten; opt; hierarchy -top m; "
              "rename m m_net; write_verilog -noattr net.v")
    run = subprocess.run(["yosys", "-q", "-p", script], cwd=folder, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    regs = "".join(f"  reg [{w - 1}:0] {n};\n" for n, w in inputs)  # x until the first vector: a change
    wires = "".join(f"  wire [{w - 1}:0] s_{n}, n_{n};\n" for n, w in outputs)
    ports = [(n, n) for n, _ in inputs]
    if clock:
        regs += f"  reg {clock} = 0;\n"
        ports.append((clock, clock))
    if reset:
        regs += f"  reg {reset} = 1;\n"
        ports.append((reset, reset))
    conn = lambda side: ", ".join([f".{p}({s})" for p, s in ports] + [f".{n}({side}_{n})" for n, _ in outputs])  # noqa: E731
    check = "".join(f'    if (s_{n} !== n_{n}) $display("%0d: {n} %b %b", step, s_{n}, n_{n});\n' for n, _ in outputs)
    bits = sum(w for _, w in inputs)
    rnd = random.Random(seed)
    steps = []
    if clock is None:
        # Gray code: one input bit changes at each step.
        vectors = [k ^ (k >> 1) for k in range(1 << bits)] if bits <= 12 else [rnd.getrandbits(bits) for _ in range(3000)]
        for v in vectors:
            assign = f"{{{', '.join(n for n, _ in inputs)}}} = {bits}'d{v};" if inputs else ""
            steps.append(f"    {assign} #1;\n    step = step + 1;\n{check}")
    else:
        for c in range(cycles):
            v = rnd.getrandbits(bits) if bits else 0
            assign = f"{{{', '.join(n for n, _ in inputs)}}} = {bits}'d{v};" if inputs else ""
            rst = f" {reset} = {int(c < 2)};" if reset else ""
            # Compared from the first edge on: before it the registers are x to both.
            steps.append(f"    {assign}{rst} #1;\n{check if c else ''}    {clock} = 1; #1; {clock} = 0; step = step + 1;\n")
    tb = (f"module tb;\n{regs}{wires}  integer step = 0;\n  m src({conn('s')});\n  m_net net({conn('n')});\n"
          f"  initial begin\n{''.join(steps)}    $display(\"DONE\");\n  end\nendmodule\n")
    (folder / "tb.v").write_text(tb)
    comp = subprocess.run(["iverilog", "-g2012", "-o", "sim.out", "tb.v", "gate.v", "net.v"], cwd=folder,
                          capture_output=True, text=True, timeout=120)
    assert comp.returncode == 0, comp.stdout + comp.stderr
    out = subprocess.run(["vvp", "-n", "sim.out"], cwd=folder, capture_output=True, text=True, timeout=120).stdout
    assert "DONE" in out, out
    return [line for line in out.splitlines() if line != "DONE" and not line.startswith("VCD")]


# name: (gate text with top `m`, inputs, outputs, clock, reset)
ADMITTED = {
    # ---- indexed part selects: constant and signal bases, read and written
    "part_select_constant_base": (
        "module m(input [15:0] x, output [7:0] y);\n  assign y = x[8 +: 8];\nendmodule\n",
        [("x", 12)], [("y", 8)], None, None),
    "part_select_signal_base": (
        "module m(input [31:0] x, input [1:0] i, output [7:0] y, output [3:0] z);\n"
        "  assign y = x[i*8 +: 8];\n  assign z = x[i*8+7 -: 4];\nendmodule\n",
        [("x", 32), ("i", 2)], [("y", 8), ("z", 4)], None, None),
    "part_select_written": (
        "module m(input clk, input [1:0] i, input [7:0] d, output reg [31:0] q);\n"
        "  always @(posedge clk) q[i*8+7 -: 8] <= d;\nendmodule\n",
        [("i", 2), ("d", 8)], [("q", 32)], "clk", None),
    "part_select_in_a_generate_loop": (
        "module m #(parameter N = 4)(input [8*N-1:0] x, output [8*N-1:0] y);\n  genvar k;\n"
        "  for (k = 0; k < N; k = k + 1) begin : g\n    assign y[k*8 +: 8] = x[(N-1-k)*8 +: 8];\n  end\nendmodule\n",
        [("x", 32)], [("y", 32)], None, None),
    # ---- string parameters compared in generate conditions, by default and as instances set them
    "string_parameter_condition": (
        'module s #(parameter TARGET = "GENERIC")(input [3:0] a, output [3:0] y);\n'
        '  if (TARGET == "XILINX") begin : x\n    assign y = ~a;\n  end else if (TARGET != "") begin : g\n'
        '    assign y = a + 4\'d1;\n  end else begin : e\n    assign y = a;\n  end\nendmodule\n'
        'module m(input [3:0] a, output [3:0] y, z, w);\n  s u(.a(a), .y(y));\n'
        '  s #(.TARGET("XILINX")) v(.a(a), .y(z));\n  s #("") e(.a(a), .y(w));\nendmodule\n',
        [("a", 4)], [("y", 4), ("z", 4), ("w", 4)], None, None),
    # ---- event lists that leave out the block's temporaries, written whole before each read
    "event_list_without_temporaries": (
        "module m(input [3:0] a, b, input s, output reg [3:0] y, output reg [1:0] z);\n  reg [3:0] t;\n"
        "  integer i;\n  always @(a or b or s) begin\n    t = a + b;\n    if (s) t = t + 1;\n    y = t;\n  end\n"
        "  always @(a, s) begin\n    if (s) begin t2 = a[1:0]; z = t2 ^ 2'd1; end\n"
        "    else begin t2 = a[3:2]; z = ~t2; end\n  end\n  reg [1:0] t2;\nendmodule\n",
        [("a", 4), ("b", 4), ("s", 1)], [("y", 4), ("z", 2)], None, None),
    # ---- replications counted zero, each an item beside items that have bits
    "zero_replication_in_a_concatenation": (
        "module s #(parameter IN_W = 4, OUT_W = 4)(input [IN_W-1:0] a, output [OUT_W-1:0] y);\n"
        "  assign y = {{(OUT_W-IN_W){1'b0}}, a};\nendmodule\n"
        "module m #(parameter B = 0)(input [3:0] a, output [3:0] y, w, output [5:0] z, output [9:0] v);\n"
        "  localparam [3:0] P = {{0{1'b1}}, 4'd3};\n  localparam Q = {{B{1'b1}}, 3'd5};\n"
        "  s u(.a(a), .y(y));\n  s #(.IN_W(4), .OUT_W(6)) e(.a(a), .y(z));\n"
        "  assign w = {a[3:B], {B{1'b0}}} ^ P;\n  assign v = {Q, {2{{0{a}}, a[1:0]}}, {B{a}}, a[3:2]};\nendmodule\n",
        [("a", 4)], [("y", 4), ("w", 4), ("z", 6), ("v", 10)], None, None),
    # ---- shifts by loop variables, over the values each loop gives them
    "shift_by_a_loop_counting_down": (
        "module m(input [7:0] v, output reg [7:0] y);\n  integer j;\n  always @* begin\n    y = 0;\n"
        "    for (j = 7; j > 0; j = j - 1) y = y | ((~v) >> j);\n  end\nendmodule\n",
        [("v", 8)], [("y", 8)], None, None),
    "shift_by_arithmetic_on_a_loop_variable": (
        "module m #(parameter K = 4)(input [7:0] a, input [3:0] s, output reg [7:0] y, output reg [3:0] z,\n"
        "    output reg [7:0] w);\n  integer i;\n  always @* begin\n    y = 0;\n"
        "    for (i = 0; i < 4; i = i + 1) y = y ^ (a >> (i + 1));\n  end\n  always @* begin\n    z = 0;\n"
        "    for (i = 0; i < K; i = i + 1) if (s[i]) z = {K{1'b1}} >> (K - i);\n  end\n  always @* begin\n"
        "    w = 0;\n    for (int k = 3; k >= 0; k--) w = w + ($signed(a) >>> (3 - k)) + (a << (k * 2));\n  end\nendmodule\n",
        [("a", 8), ("s", 4)], [("y", 8), ("z", 4), ("w", 8)], None, None),
    "shift_by_arithmetic_on_a_vector_loop_variable": (
        "module m(input [7:0] a, output reg [7:0] y, z);\n  reg [2:0] j;\n  reg signed [3:0] k;\n"
        "  always @* begin\n    y = 0;\n    for (j = 7; j > 0; j = j - 1) y = y ^ (a >> (j - 1)) ^ (a << (3'd7 - j));\n"
        "  end\n  always @* begin\n    z = 0;\n    for (k = 6; k >= 0; k = k - 1) z = z + (a >> (k + 4'sd1));\n  end\nendmodule\n",
        [("a", 8)], [("y", 8), ("z", 8)], None, None),
    "barrel_rotate_in_a_loop": (
        "module m #(parameter W = 8)(input [W-1:0] a, input [2:0] sh, output reg [W-1:0] y);\n  integer s;\n"
        "  always @* begin\n    y = a;\n    for (s = 0; s < 3; s = s + 1)\n"
        "      if (sh[s]) y = (y >> (1 << s)) | (y << (W - (1 << s)));\n  end\nendmodule\n",
        [("a", 8), ("sh", 3)], [("y", 8)], None, None),
    "shift_by_a_genvar_expression": (
        "module m(input [7:0] a, output [31:0] y);\n  genvar k;\n  generate\n"
        "    for (k = 0; k < 4; k = k + 1) begin : g\n      assign y[k*8 +: 8] = a >> (8 - k);\n    end\n"
        "  endgenerate\nendmodule\n",
        [("a", 8)], [("y", 32)], None, None),
    "shift_by_a_loop_variable_in_a_function": (
        "module m(input [7:0] a, output [7:0] y);\n  function [7:0] f(input [7:0] x);\n    integer q;\n"
        "    begin\n      f = 0;\n      for (q = 0; q < 4; q = q + 1) f = f | (x >> (q + 2));\n    end\n"
        "  endfunction\n  assign y = f(a);\nendmodule\n",
        [("a", 8)], [("y", 8)], None, None),
    # ---- an indexed part select in a function, called with a signal
    "part_select_in_a_function": (
        "module m(input [3:0] a, output [1:0] y);\n  function [1:0] f(input [3:0] p);\n"
        "    f = p[p[3:2] * 2 +: 2];\n  endfunction\n  assign y = f(a);\nendmodule\n",
        [("a", 4)], [("y", 2)], None, None),
    # ---- enums: their items are constants, variables of their type are variables of its width
    "enum_state_machine": (
        "module m(input clk, input rst, input go, input [1:0] d, output reg [1:0] o, output reg [2:0] p,\n"
        "    output [7:0] q);\n  typedef enum logic [1:0] {IDLE, RUN, DONE} state_t;\n  state_t st, nxt;\n"
        "  typedef enum bit [2:0] {A = 3'd5, B = 3'd1, C, D = 3'd7} code_t;\n  code_t c;\n"
        "  enum {X, Y = 4, Z} e;\n  enum logic [3:0] {P0 = 4'hA, P1} f;\n"
        "  always @* begin\n    nxt = st;\n    case (st)\n      IDLE: if (go) nxt = RUN;\n"
        "      RUN: if (d[0]) nxt = DONE;\n      default: nxt = IDLE;\n    endcase\n  end\n"
        "  always @(posedge clk) begin\n    if (rst) begin st <= IDLE; c <= A; e <= X; f <= P0; end\n"
        "    else begin\n      st <= nxt;\n"
        "      case (c)\n        A: c <= d[1] ? B : C;\n        B: c <= D;\n        C: c <= A;\n        default: c <= B;\n"
        "      endcase\n      e <= (e == X) ? Y : (e == Y ? Z : X);\n      f <= go ? P1 : P0;\n    end\n  end\n"
        "  always @* begin\n    o = st;\n    p = c;\n  end\n  assign q = {e[1:0], f[1:0], 4'd0} | Z | (D << 1);\nendmodule\n",
        [("go", 1), ("d", 2)], [("o", 2), ("p", 3), ("q", 8)], "clk", "rst"),
    # ---- values in generate branches the parameters turn off: no tool elaborates them
    "values_in_branches_turned_off": (
        "module s #(parameter integer N = 1)(input [3:0] a, output [3:0] y);\n"
        "  assign y = a ^ {N{1'b1}};\nendmodule\n"
        "module m #(parameter USE_S = 0, B = 0, TARGET = \"GENERIC\")(input [3:0] a, output [3:0] y, z, w, v);\n"
        "  if (USE_S) begin : with_s\n    s #(.N(-1)) u(.a(a), .y(y));\n  end else begin : without_s\n"
        "    s #(.N(2)) u(.a(a), .y(y));\n  end\n"
        "  if (B > 0) begin : pad\n    assign z = {B{1'b0}};\n  end else begin : no_pad\n    assign z = a;\n  end\n"
        "  case (TARGET == \"XILINX\")\n    1: begin : x\n      localparam [1:0] L = 7;\n      assign w = a >> -L;\n    end\n"
        "    default: begin : g\n      assign w = ~a;\n    end\n  endcase\n"
        "  genvar k;\n  for (k = 0; k < 4; k = k + 1) begin : bits\n"
        "    if (k < 2) begin : low\n      assign v[k] = a[k];\n    end else begin : high\n"
        "      assign v[k] = a[k - 2];\n    end\n    if (k > 3) begin : never\n      assign v[k] = a >> (k - 9);\n"
        "    end\n  end\nendmodule\n",
        [("a", 4)], [("y", 4), ("z", 4), ("w", 4), ("v", 4)], None, None),
    # A localparam a branch turned off declares does not take part in the one of the branch on.
    "localparam_of_a_branch_turned_off": (
        "module m #(parameter W = 4)(input [7:0] a, output [3:0] y);\n"
        "  if (W > 8) begin : wide\n    localparam L = W - 9;\n    assign y = {L{1'b0}};\n"
        "  end else begin : narrow\n    localparam L = 8 - W;\n    assign y = {L{1'b1}} ^ a[7:4];\n  end\nendmodule\n",
        [("a", 8)], [("y", 4)], None, None),
    "event_list_without_a_loop_variable": (
        "module m(input [3:0] a, input [1:0] k, output reg [3:0] y, output reg [3:0] z);\n  integer i;\n"
        "  always @(a) begin\n    y = 0;\n    for (i = 0; i < 4; i = i + 1) y = y ^ (a >> i);\n  end\n"
        "  always @(a or k) for (i = 0; i < 4; i = i + 1) z[i] = a[3 - i] ^ k[0];\nendmodule\n",
        [("a", 4), ("k", 2)], [("y", 4), ("z", 4)], None, None),
    # ---- prose after "synthesis" in a comment: neither tool acts on it
    "prose_after_synthesis": (
        "// Synthesis implementation of a 4-bit adder\nmodule m(input [3:0] a, b, output [4:0] y);\n"
        "  /* synthesis: the sum maps to one carry chain */\n  // synopsys full adder, then the carry\n"
        "  assign y = a + b;\nendmodule\n",
        [("a", 4), ("b", 4)], [("y", 5)], None, None),
    # ---- ordinary code of other styles
    # Ports declared in the body (Verilog 1995/2001): the body's declaration sizes the selector.
    "ports_declared_in_the_body": (
        "module m(s, a, y, z);\n  input [1:0] s;\n  input [3:0] a;\n  output y;\n  output [1:0] z;\n"
        "  reg y;\n  reg [1:0] z;\n  always @* begin\n    case (s)\n      2'd0: y = a[0];\n      2'd1: y = a[1];\n"
        "      2'd2: y = a[2];\n      default: y = a[3];\n    endcase\n    case (a[3:2])\n      2'b00: z = s;\n"
        "      2'b11: z = ~s;\n      default: z = 2'b01;\n    endcase\n  end\nendmodule\n",
        [("s", 2), ("a", 4)], [("y", 1), ("z", 2)], None, None),
    # A one-hot case with an inverted item as wide as the selector.
    "one_hot_case_with_inverted_items": (
        "module m(input [3:0] C, input [3:0] A, output reg Z1);\n  always @* begin\n    Z1 = 1'b0;\n"
        "    case (1'b1)\n      C[0]: Z1 = A[0];\n      ~C[1]: Z1 = A[1];\n      C[2]: Z1 = A[2];\n"
        "      default: Z1 = A[3];\n    endcase\n  end\nendmodule\n",
        [("C", 4), ("A", 4)], [("Z1", 1)], None, None),
    "inverted_item_of_a_wider_selector": (
        "module m(input [1:0] s, input [1:0] c, output reg y);\n  always @*\n    case (s)\n"
        "      ~c: y = 1'b1;\n      2'b00: y = 1'b0;\n      default: y = c[0];\n    endcase\nendmodule\n",
        [("s", 2), ("c", 2)], [("y", 1)], None, None),
    # Ranges over parameters an instance sets: a parameter's own range, a memory's depth.
    "parameter_ranged_by_a_parameter": (
        "module s #(parameter TW = 4, parameter [(TW-1):0] INIT = 0)(input [TW-1:0] d, output [TW-1:0] q);\n"
        "  assign q = d ^ INIT;\nendmodule\nmodule m(input [5:0] d, output [5:0] q, output [3:0] r);\n"
        "  s #(.TW(6), .INIT(6'h2b)) u(.d(d), .q(q));\n  s v(.d(d[3:0]), .q(r));\nendmodule\n",
        [("d", 6)], [("q", 6), ("r", 4)], None, None),
    "memory_deep_by_a_parameter": (
        "module s #(parameter W = 4, parameter ADDR_WIDTH = 2)(input clk, input we, input [ADDR_WIDTH-1:0] a,\n"
        "    input [W-1:0] d, output [W-1:0] q);\n  reg [W-1:0] mem [(1<<ADDR_WIDTH)-1:0];\n"
        "  always @(posedge clk) if (we) mem[a] <= d;\n  assign q = mem[a];\nendmodule\n"
        "module m(input clk, input we, input [2:0] a, input [3:0] d, output [3:0] q);\n"
        "  s #(.W(4), .ADDR_WIDTH(3)) u(.clk(clk), .we(we), .a(a), .d(d), .q(q));\nendmodule\n",
        [("we", 1), ("a", 3), ("d", 4)], [("q", 4)], "clk", None),
    # A RAM read with = into a temporary of its clocked block.
    "ram_read_into_a_blocking_temporary": (
        "module m(input clk, input we, input [1:0] addr, input [3:0] d, output reg [3:0] q);\n"
        "  reg [3:0] ram [0:3];\n  reg [3:0] ram_read_q;\n  always @(posedge clk) begin\n"
        "    if (we) ram[addr] <= d;\n    ram_read_q = ram[addr];\n    q <= ram_read_q;\n  end\nendmodule\n",
        [("we", 1), ("addr", 2), ("d", 4)], [("q", 4)], "clk", None),
    # Strings longer than twelve characters compared whole, to long and short ones.
    # (Instances that give one such parameter different strings are not followed yet.)
    "long_string_parameters": (
        "module s #(parameter BUS_IF_TYPE = \"B3_READ_BURSTING\")(input [3:0] a, output [3:0] y);\n"
        "  if (BUS_IF_TYPE == \"B3_READ_BURSTING\") begin : g\n    assign y = a + 1;\n"
        "  end else begin : k\n    assign y = a;\n  end\nendmodule\n"
        "module t #(parameter BUS_IF_TYPE = \"B3_READ_BURSTING_X\")(input [3:0] a, output [3:0] y);\n"
        "  if (BUS_IF_TYPE == \"B3_READ_BURSTING\" || BUS_IF_TYPE == \"CLASSIC\") begin : g\n    assign y = a + 1;\n"
        "  end else begin : k\n    assign y = ~a;\n  end\nendmodule\n"
        "module m(input [3:0] a, output [3:0] x, y, z);\n  s u(.a(a), .y(x));\n"
        "  t #(.BUS_IF_TYPE(\"B3_READ_BURSTING_X\")) v(.a(a), .y(y));\n"
        "  t w(.a(a), .y(z));\nendmodule\n",
        [("a", 4)], [("x", 4), ("y", 4), ("z", 4)], None, None),
    "end_labels": (
        "module s(input [3:0] a, output [3:0] y);\n  assign y = ~a;\nendmodule : s\n"
        "module m(input [3:0] a, output [3:0] y);\n  s u(.a(a), .y(y));\nendmodule : m\n",
        [("a", 4)], [("y", 4)], None, None),
    # A negative value only in the arm a constant condition never takes.
    "negative_value_in_the_arm_not_taken": (
        "module s #(parameter DIV = 0)(input [15:0] a, output [15:0] y);\n"
        "  localparam [15:0] D = (DIV == 0) ? 16'd10000 : DIV - 1;\n  assign y = a + D;\nendmodule\n"
        "module t #(parameter DIV = 7)(input [15:0] a, output [15:0] y);\n"
        "  localparam [15:0] D = (DIV == 0) ? 16'd10000 : DIV - 1;\n  assign y = a - D;\nendmodule\n"
        "module m(input [15:0] a, output [15:0] y, z);\n  s u(.a(a), .y(y));\n  t v(.a(a), .y(z));\nendmodule\n",
        [("a", 16)], [("y", 16), ("z", 16)], None, None),
    "reduction_in_a_casez_selector": (
        "module m(input reboot, input [15:0] insn, input [3:0] st0, output reg [2:0] y);\n  always @*\n"
        "    casez ({reboot, insn[15:13], insn[7], |st0})\n      6'b1?????: y = 3'd0;\n      6'b0000??: y = 3'd1;\n"
        "      6'b0001?1: y = 3'd2;\n      default: y = {^insn[2:0], ~&st0, 1'b1};\n    endcase\nendmodule\n",
        [("reboot", 1), ("insn", 16), ("st0", 4)], [("y", 3)], None, None),
    "compound_shift_assignments": (
        "module m(input [7:0] a, input [2:0] n, output reg [7:0] y, output reg signed [7:0] z);\n"
        "  always @* begin\n    y = a;\n    y <<= 1;\n    y >>= n;\n    z = a;\n    z >>>= n[1:0];\n"
        "    z <<<= 2;\n  end\nendmodule\n",
        [("a", 8), ("n", 3)], [("y", 8), ("z", 8)], None, None),
}


@pytest.mark.parametrize("name", ADMITTED)
def test_an_admitted_form_reads_alike_to_icarus_and_yosys(tmp_path, name):
    text, inputs, outputs, clock, reset = ADMITTED[name]
    assert gp.check_text(text, str(tmp_path), gate=True) is None
    assert differences(tmp_path / "sim", text, inputs, outputs, clock, reset) == []


# name: (gate text, the refusal's start)
REFUSED = {
    # The width of an indexed part select is a constant above zero.
    "part_select_width_a_signal": (
        "module m(input [15:0] x, input [3:0] w, output [7:0] y);\n  assign y = x[0 +: w];\nendmodule\n",
        "a constant that may lose bits or that the rules cannot work out (w)"),
    "part_select_width_zero": (
        "module m(input [15:0] x, output [7:0] y);\n  assign y = x[4 -: 0];\nendmodule\n",
        "a constant that"),
    "part_select_written_width_a_signal": (
        "module m(input clk, input [1:0] i, input [7:0] d, output reg [31:0] q);\n"
        "  always @(posedge clk) q[i -: i] <= d;\nendmodule\n",
        "a constant that may lose bits or that the rules cannot work out (i)"),
    # A shift amount over a loop variable whose values are not worked out.
    "shift_by_a_loop_variable_the_body_writes": (
        "module m(input [7:0] a, output reg [7:0] y);\n  integer i;\n  always @* begin\n    y = 0;\n"
        "    for (i = 0; i < 4; i = i + 1) begin\n      y = y ^ (a >> (i + 1));\n      i = i + 1;\n    end\n"
        "  end\nendmodule\n", "a constant shift amount that is negative, 2**31 or more, or unknown"),
    "shift_by_a_loop_variable_declared_twice": (
        "module m(input [7:0] a, output reg [7:0] y);\n  reg [2:0] j;\n  always @* begin\n    y = 0;\n"
        "    for (j = 0; j < 7; j = j + 1) y = y ^ (a >> (j + 1));\n  end\n"
        "  function f(input [39:0] j);\n    f = j[0];\n  endfunction\nendmodule\n",
        "a constant shift amount that is negative, 2**31 or more, or unknown"),
    "shift_by_a_loop_variable_after_its_loop": (
        "module m(input [7:0] a, output reg [7:0] y);\n  integer i;\n  always @* begin\n    y = 0;\n"
        "    for (i = 0; i < 4; i = i + 1) y = y ^ a;\n    y = y >> (i - 3);\n  end\nendmodule\n",
        "a constant shift amount that is negative, 2**31 or more, or unknown"),
    "shift_by_a_loop_variable_past_2_31": (
        "module m(input [7:0] a, output reg [7:0] y);\n  integer i;\n  always @* begin\n    y = 0;\n"
        "    for (i = 0; i < 3; i = i + 1) y = y ^ (a >> (i * 32'sh4000_0000));\n  end\nendmodule\n",
        "a constant shift amount that is negative, 2**31 or more, or unknown"),
    # An enum item whose value does not fit the base type, and items of a shape not read.
    "enum_item_past_its_type": (
        "module m(input [1:0] a, output [1:0] y);\n  typedef enum logic [1:0] {A, B = 2'd3, C} t_e;\n"
        "  assign y = a ^ C;\nendmodule\n", "a constant that loses bits at its width (C"),
    "enum_item_range": (
        "module m(input [1:0] a, output [1:0] y);\n  typedef enum logic [1:0] {S[3]} t_e;\n"
        "  assign y = a;\nendmodule\n", "a syntax error (yosys: syntax error"),
    # A branch an instance turns on meets the constant rules, though the defaults turn it off.
    "values_in_a_branch_an_instance_turns_on": (
        "module s #(parameter USE = 0)(input [3:0] a, output [3:0] y);\n"
        "  if (USE) begin : g\n    assign y = {a, {-1{1'b0}}};\n  end else begin : h\n    assign y = a;\n  end\n"
        "endmodule\nmodule m(input [3:0] a, output [3:0] y);\n  s #(.USE(1)) u(.a(a), .y(y));\nendmodule\n",
        "a constant that may lose bits or that the rules cannot work out (-1)"),
    # B turns the inner item on, though its label is no label of the outer case.
    "values_in_a_case_inside_a_case_item": (
        "module m #(parameter A = 0, B = 1)(input [3:0] a, output [3:0] y);\n  case (A)\n"
        "    0: case (B) 0: assign y = a; 1: assign y = a >> -1; endcase\n    1: assign y = a;\n  endcase\nendmodule\n",
        "a constant shift amount that is negative, 2**31 or more, or unknown"),
    "text_no_tool_reads_in_a_branch_turned_off": (
        "module m #(parameter USE = 0)(input [3:0] a, output [3:0] y);\n"
        "  if (USE) begin : g\n    assign y = a +;\n  end else begin : h\n    assign y = a;\n  end\nendmodule\n",
        "a syntax error (yosys: syntax error"),
    "a_file_read_in_a_branch_turned_off": (
        "module m #(parameter USE = 0)(input [3:0] a, output [3:0] y);\n  reg [3:0] mem [0:3];\n"
        "  if (USE) begin : g\n    initial $readmemh(\"../x.hex\", mem);\n  end\n  assign y = a;\nendmodule\n",
        "$readmemh"),
    # A replication counted zero is an item beside another that has bits, never all there is.
    "zero_replication_alone": (
        "module m(input [3:0] a, output [3:0] y);\n  assign y = {0{a}};\nendmodule\n",
        "a constant that may lose bits or that the rules cannot work out (0)"),
    "zero_replications_only": (
        "module m(input [3:0] a, output [3:0] y);\n  assign y = {{0{a}}, {0{1'b1}}};\nendmodule\n",
        "a constant that may lose bits or that the rules cannot work out ({0{a}})"),
    "zero_replication_as_an_operand": (
        "module m(input [3:0] a, output [3:0] y);\n  assign y = {{0{a}} + 1'b1, a};\nendmodule\n",
        "a constant that may lose bits or that the rules cannot work out (0)"),
    # t is left out of the list and read on a path where the block has not written it.
    "event_list_without_a_temporary_written_on_one_path": (
        "module m(input [3:0] a, input s, output reg [3:0] y);\n  reg [3:0] t;\n"
        "  always @(a or s) begin\n    if (s) t = a;\n    y = t;\n  end\nendmodule\n",
        "an event list that does not name every signal its block reads"),
    "event_list_without_a_loop_bound": (
        "module m(input [3:0] a, n, output reg [3:0] y);\n  integer i;\n"
        "  always @(a) begin\n    y = 0;\n    for (i = 0; i < n; i = i + 1) y = y ^ a;\n  end\nendmodule\n",
        "an event list that does not name every signal its block reads"),
    # Instances give DIV both 0 and 7: the values are followed as one interval, so the negative
    # arm may be taken as far as the rules can tell.
    "negative_value_in_an_arm_an_instance_may_take": (
        "module s #(parameter DIV = 0)(input [15:0] a, output [15:0] y);\n"
        "  localparam [15:0] D = (DIV == 0) ? 16'd10000 : DIV - 1;\n  assign y = a + D;\nendmodule\n"
        "module m(input [15:0] a, output [15:0] y, z);\n  s u(.a(a), .y(y));\n  s #(.DIV(7)) v(.a(a), .y(z));\nendmodule\n",
        "a constant that loses bits at its width ((DIV == 0)"),
    "event_list_without_a_part_written_temporary": (
        "module m(input [3:0] a, output reg [3:0] y);\n  reg [3:0] t;\n"
        "  always @(a) begin\n    t[1:0] = a[1:0];\n    y = t;\n  end\nendmodule\n",
        "an event list that does not name every signal its block reads"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_a_form_outside_the_admission_stays_refused(tmp_path, name):
    text, start = REFUSED[name]
    got = gp.check_text(text, str(tmp_path), gate=True)
    assert got is not None and got.startswith(start), got


# name: (gate text, the refusal's start, inputs, outputs): forms that read apart, refused.
READ_APART = {
    # yosys leaves out the region between translate_off and translate_on; Icarus reads it.
    "translate_off": (
        "module m(input [1:0] a, output [1:0] y);\n  assign y[0] = a[0];\n  // synthesis translate_off\n"
        "  assign y[1] = a[1];\n  // synthesis translate_on\nendmodule\n",
        "a tool directive in a comment (synthesis)", [("a", 2)], [("y", 2)]),
    # A loop that gives its amount a negative value: yosys shifts the other way, Icarus reads the
    # amount unsigned and shifts every bit out.
    "shift_by_a_negative_loop_value": (
        "module m(input [3:0] a, output reg [3:0] y);\n  integer i;\n  always @* begin\n    y = 0;\n"
        "    for (i = 0; i < 2; i = i + 1) y = y | (a >> (i - 1));\n  end\nendmodule\n",
        "a constant shift amount that is negative, 2**31 or more, or unknown", [("a", 4)], [("y", 4)]),
    # yosys works out a call with only constant arguments while reading: an out-of-range select in
    # the function is 0 to it (x to Icarus), a select of a signed argument signed (unsigned to
    # Icarus). With a signal argument both read the call alike.
    "call_with_constant_arguments_selecting_out_of_range": (
        "module m(input [3:0] a, output [1:0] y);\n  function [1:0] f(input [3:0] p);\n"
        "    f = p[p[3:2] * 2 +: 2];\n  endfunction\n  assign y = f(4'b1100) ^ a[1:0];\nendmodule\n",
        "a call with only constant arguments (f(4'b1100))", [("a", 4)], [("y", 2)]),
    "call_with_constant_arguments_selecting_a_signed_one": (
        "module m(input [3:0] a, output [1:0] y);\n  function [1:0] f(input signed [1:0] p);\n"
        "    f = p[0] + p;\n  endfunction\n  assign y = f(2'sb11) ^ a[1:0];\nendmodule\n",
        "a call with only constant arguments (f(2'sb11))", [("a", 4)], [("y", 2)]),
    # The list leaves out t, read before the block writes it: Icarus reads t's old value.
    "event_list_without_a_variable_read_first": (
        "module m(input [1:0] a, b, output reg [2:0] y);\n  reg [1:0] t;\n"
        "  always @(a or b) begin\n    y = t + b;\n    t = a;\n  end\nendmodule\n",
        "an event list that does not name every signal its block reads", [("a", 2), ("b", 2)], [("y", 3)]),
    # yosys takes the case as full (no latch, an uncovered value is don't-care); Icarus keeps y.
    "full_case": (
        "module m(input [1:0] a, output reg y);\n  always @* begin\n    y = 1'b1;\n"
        "    case (a) // synopsys full_case\n      2'd0: y = 1'b0;\n      2'd1: y = 1'b0;\n    endcase\n  end\nendmodule\n",
        "a tool directive in a comment (synopsys)", [("a", 2)], [("y", 1)]),
}


@pytest.mark.parametrize("name", READ_APART)
def test_a_form_the_tools_read_apart_stays_refused(tmp_path, name):
    text, start, inputs, outputs = READ_APART[name]
    got = gp.check_text(text, str(tmp_path), gate=True)
    assert got is not None and got.startswith(start), got
    assert differences(tmp_path / "sim", text, inputs, outputs) != []


def test_a_200_line_gate_of_these_forms_is_checked_within_10_ms(tmp_path):
    modules = []
    while sum(m.count("\n") for m in modules) < 200:
        k = len(modules)
        text = ADMITTED[list(ADMITTED)[k % len(ADMITTED)]][0]
        for old, new in (("module m", f"module m{k}"), ("module s ", f"module s{k} "), ("  s u(", f"  s{k} u("),
                         ("  s #(", f"  s{k} #(")):
            text = text.replace(old, new)
        modules.append(text)
    gate = "".join(modules)
    assert gp.check_text(gate, str(tmp_path), gate=True) is None
    best = min(_timed(gp.check_text, gate, str(tmp_path)) for _ in range(20))
    assert best < 0.010, best


def _timed(check, gate, bundle):
    start = time.perf_counter()
    check(gate, bundle, gate=True)
    return time.perf_counter() - start


# Texts that make the admissions' own work large: each is checked well within the bound the
# other hostile texts meet, so no step is quadratic.
HOSTILE = {
    "loop_shifts": "module m(input [7:0] a, output reg [7:0] y);\ninteger i;\nalways @* begin\ny = 0;\n"
                   "for (i = 0; i < 4; i = i + 1) begin\n" + "y = y ^ (a >> (i + 1));\n" * 20000 + "end\nend\nendmodule\n",
    "long_enum": "module m(input [1:0] a, output [15:0] y);\ntypedef enum logic [15:0] {"
                 + ", ".join(f"E{k}" for k in range(20000)) + "} t;\nassign y = E19999 ^ a;\nendmodule\n",
    "generate_case": "module m #(parameter P = 0)(input [7:0] a, output [7:0] y);\ncase (P)\n"
                     + "".join(f"{k}: begin : g{k} assign y = a >> -1; end\n" for k in range(1, 5000))
                     + "default: assign y = a;\nendcase\nendmodule\n",
    "temporaries": "module m(input [3:0] a, output reg [3:0] y);\nreg [3:0] t;\nalways @(a) begin\nt = a;\n"
                   + "t = t + 1;\n" * 20000 + "y = t;\nend\nendmodule\n",
}


@pytest.mark.parametrize("name", HOSTILE)
def test_large_texts_of_the_admitted_forms_are_checked_quickly(tmp_path, name):
    assert _timed(gp.check_text, HOSTILE[name], str(tmp_path)) < 2.0
