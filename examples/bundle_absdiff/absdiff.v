// Example gold design (combinational): the absolute difference of two bytes.
module absdiff (
    input  [7:0] a,
    input  [7:0] b,
    output [7:0] y
);
    assign y = (a > b) ? a - b : b - a;
endmodule
