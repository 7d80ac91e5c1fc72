// Example gold design: an enabled up-counter of width W with a wrap flag.
`include "counter_defs.vh"

module counter_top #(
    parameter W = 4
) (
    input              clk,
    input              rst,
    input              en,
    output reg [W-1:0] count,
    output             at_max
);
    always @(posedge clk) begin
        if (rst)
            count <= {W{1'b0}};
        else if (en)
            count <= count + `COUNTER_STEP;
    end

    limit_detect u_limit (
        .value({{(32 - W){1'b0}}, count}),
        .limit((32'd1 << W) - 32'd1),
        .hit(at_max)
    );
endmodule
