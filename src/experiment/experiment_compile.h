#pragma once
// Compiling an experiment's program: the compiler knows program texts only.
#include <string>
#include <vector>

class SCompiler;
class SExperiment;

// Compiles the experiment's program text into its program; the number of
// errors, 0 for success, and this compile's messages (see SCompiler::Compile).
int CompileExperiment(SCompiler& compiler, SExperiment& experiment,
                      std::vector<std::string>* messages = nullptr);
