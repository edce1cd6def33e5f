#pragma once
// Compiling an experiment's program: the compiler knows program texts only.
class SCompiler;
class SExperiment;

// Compiles the experiment's program text into its program; the number of
// errors, 0 for success (see SCompiler::Compile).
int CompileExperiment(SCompiler& compiler, SExperiment& experiment);
