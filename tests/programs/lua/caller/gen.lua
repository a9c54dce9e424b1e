-- Writes two files below the folder named by arg[1], relative to the
-- caller's current directory: one in binary mode, one in text mode.
local folder = arg[1]
local binary = assert(io.open(folder .. "/binary.bin", "wb"))
for i = 0, 255 do binary:write(string.char(i)) end
binary:write(string.pack("<i4 i8 d s4 z", -2, 1 << 40, 0.1, "packed", "zero"))
for i = 1, 64 do binary:write(string.format("%d %x %.3f\n", i, i * 977, i / 8)) end
binary:close()
local text = assert(io.open(folder .. "/text.txt", "w"))
for i = 1, 20 do text:write(string.format("line %d: %s\n", i, string.rep("ab", i))) end
text:close()
print("written")
