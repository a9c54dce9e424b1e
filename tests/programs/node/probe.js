// A script for the JavaScript runtime, run plain and packed beside it:
//   argv            print the arguments after the script as JSON
//   write FILE TEXT write TEXT to FILE
//   exit N          end with status N
//   throw           end on an uncaught error
//   wait READY      create READY, then run until stopped
const fs = require("fs");
const [mode, ...rest] = process.argv.slice(2);
if (mode === "argv") {
  console.log(JSON.stringify(rest));
} else if (mode === "write") {
  fs.writeFileSync(rest[0], rest[1]);
  console.log("wrote " + Buffer.byteLength(rest[1]) + " bytes");
} else if (mode === "exit") {
  process.exit(Number(rest[0]));
} else if (mode === "throw") {
  throw new Error("thrown on purpose");
} else if (mode === "wait") {
  fs.writeFileSync(rest[0], "");
  setInterval(() => {}, 1000);
}
