// Shared constants of the counter example.
`ifndef COUNTER_DEFS_VH
`define COUNTER_DEFS_VH
`define COUNTER_STEP 1'b1
`endif
