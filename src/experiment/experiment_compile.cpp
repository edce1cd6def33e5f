/*
 * Hands the experiment's own text and program to the compiler and returns its error count.
 */
#include "experiment/experiment_compile.h"

#include "experiment/compiler.h"
#include "experiment/experiment.h"

int CompileExperiment(SCompiler& compiler, SExperiment& experiment,
                      std::vector<std::string>* messages) {
  return compiler.Compile(experiment.programText, experiment.program, messages);
}
