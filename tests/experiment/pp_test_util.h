#pragma once
// Helpers shared by the pulse-program language tests.
#include <string>
#include <vector>

#include "experiment/compiler.h"
#include "experiment/pp_compile_state.h"
#include "experiment/virt_mashine_program.h"

struct SPPParsed {
  int result = 0;
  int errors = 0;  // result + both counters, as the compiler sums them
  std::vector<std::string> messages;
  SVirtMashineProgram program;
};

// Parses text as the compiler does (with the predefined "triggers" entry).
inline SPPParsed ParseText(const std::string& text,
                           const std::vector<SPulseCommandEntry>* commands = nullptr) {
  SPPParsed out;
  SPPCompileState st(commands);
  out.errors = CompileProgramText(st, text);
  out.result = out.errors - st.errorCount - st.syntaxErrors;
  out.messages = st.messages;
  out.program.LoadFromCompiler(st);
  return out;
}

inline std::vector<std::string> CodeListing(const SVirtMashineProgram& p) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < p.code.size();) lines.push_back(p.ListInstruction(pos));
  return lines;
}
