// Flags when a value reaches its limit; a dependency of counter_top.
module limit_detect (
    input  [31:0] value,
    input  [31:0] limit,
    output        hit
);
    assign hit = (value == limit);
endmodule
