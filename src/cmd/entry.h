#pragma once

namespace vorta::cmd {

// Process entry: bare start means "run"; creates the root context, starts the signal task,
// dispatches the command and returns its exit code.
int Main(int argc, char** argv);

}  // namespace vorta::cmd
