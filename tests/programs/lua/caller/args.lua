-- Prints each argument's bytes in hex, one a line.
for i = 1, #arg do
  io.write(i, "=", (arg[i]:gsub(".", function(c) return string.format("%02x", c:byte()) end)), "\n")
end
