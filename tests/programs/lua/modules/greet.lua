-- A module packed beside the interpreter; its data file lies beside it.
local M = {}

function M.greeting()
  local folder = debug.getinfo(1, "S").source:match("^@(.*)[\\/]")
  local f = assert(io.open(folder .. "\\greeting.bin", "rb"))
  local data = f:read("a")
  f:close()
  return data
end

return M
